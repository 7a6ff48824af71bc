#pragma once
#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "core/http/message.hpp"

struct App;

// The photos and files areas. The tables and the area permission exist; the
// archive routes answer 501 until the archive is built, and its scan pass does nothing.
namespace archive {

// Creates the tables archive and archive_grants and the index archive_kind.
void schema(core::db::Connection& connection);

// The personal-folder pass of the library scan.
void scan(App& app);

// Whether the request's session may use the area ("photos" or "files"): always for
// a library-password session, for a device session only with a grant.
bool allowed(App& app, const core::http::Request& request, std::string_view kind);

}  // namespace archive
