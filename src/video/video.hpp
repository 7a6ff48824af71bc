#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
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
// folder, each blocking step awaited on the blocking pool. Throws on a database
// error or a failed walk; rows written stay. A stop (`stop`, or the coroutine's
// cancellation, which also kills a running probe) ends it at its next step,
// with no row of a folder it did not finish removed.
boost::asio::awaitable<std::vector<std::string>> scan(std::shared_ptr<App> app,
                                                      std::stop_token stop = {});
// The same with a given ffprobe, or with none (placeholder metadata).
boost::asio::awaitable<std::vector<std::string>> scan_with_probe(
    std::shared_ptr<App> app, std::optional<std::filesystem::path> ffprobe,
    std::stop_token stop = {});

}  // namespace video
