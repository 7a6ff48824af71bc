#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"

struct App;

// Movies: what the spine calls of the movie subsystem.
namespace video {

// Creates the movie table and its index, and removes rows that point into
// resource-fork files or archive-metadata folders.
void schema(core::db::Connection& connection);

// The movie pass of the library scan: one summary text per configured movie
// folder. Throws on a database error or a failed walk; rows written stay.
boost::asio::awaitable<std::vector<std::string>> scan(std::shared_ptr<App> app);
// The same with a given ffprobe, or with none (placeholder metadata).
boost::asio::awaitable<std::vector<std::string>> scan_with_probe(
    std::shared_ptr<App> app, std::optional<std::filesystem::path> ffprobe);

}  // namespace video
