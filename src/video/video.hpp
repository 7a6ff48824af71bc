#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "core/http/message.hpp"

struct App;

// Movies. The catalogue table exists; the movie routes answer 501 until the
// movie library is built, and its scan pass does nothing.
namespace video {

struct Job {};

// Creates the movie table and its index, and removes rows that point into
// resource-fork files or archive-metadata folders.
void schema(core::db::Connection& connection);

// The movie pass of the library scan.
void scan(App& app);

using Handler = boost::asio::awaitable<core::http::Response>;
Handler list(std::shared_ptr<App> app, core::http::Request& request);
Handler add_root(std::shared_ptr<App> app, core::http::Request& request);
Handler original(std::shared_ptr<App> app, core::http::Request& request);
Handler poster(std::shared_ptr<App> app, core::http::Request& request);
Handler prepare(std::shared_ptr<App> app, core::http::Request& request);
Handler job_status(std::shared_ptr<App> app, core::http::Request& request);
Handler cancel(std::shared_ptr<App> app, core::http::Request& request);
Handler hls_file(std::shared_ptr<App> app, core::http::Request& request);
Handler subtitle(std::shared_ptr<App> app, core::http::Request& request);
Handler progress(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace video
