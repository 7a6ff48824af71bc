#pragma once
#include <memory>
#include <stop_token>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"

struct App;
namespace core::http {
struct Request;
}

// The file archive: the photos and files areas, read-only for every device the
// owner approved for them.
namespace archive {

// Creates the table archive and its indexes, and auth's table of the devices'
// grants to the areas.
void schema(core::db::Connection& connection);

// Brings the index in line with the configured folders of both areas, photos
// first, each folder's walk awaited on the blocking pool. Throws when a folder
// could not be indexed completely because of a database or file-system error.
// A stop (`stop`, or the coroutine's cancellation) ends it at the next entry,
// with the rows written so far kept and none forgotten.
boost::asio::awaitable<void> scan(std::shared_ptr<App> app, std::stop_token stop = {});

// Whether the request's session may use the area: always for a library-password
// session, for a device session only with a grant; every failure reads as no.
// Blocking (it may run one SQL statement).
bool allowed(App& app, const core::http::Request& request, std::string_view kind);

}  // namespace archive
