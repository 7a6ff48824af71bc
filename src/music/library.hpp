#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "core/http/message.hpp"

struct App;

// Music folders, the library scan task and the start-up reconciliation.
namespace library {

// Starts the library scan task unless one runs; says whether it started one.
bool start_scan(std::shared_ptr<App> app);

// Deletes, in one transaction, the rows of tracks (with their moods), movies and
// personal-folder entries whose folder is no longer configured.
void reconcile(App& app);

using Handler = boost::asio::awaitable<core::http::Response>;
Handler rescan(std::shared_ptr<App> app, core::http::Request& request);
Handler add_root(std::shared_ptr<App> app, core::http::Request& request);
Handler change_folder(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace library
