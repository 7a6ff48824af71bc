#pragma once
#include <string_view>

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
// first. Blocking; throws when a folder could not be indexed completely because
// of a database or file-system error.
void scan(App& app);

// Whether the request's session may use the area: always for a library-password
// session, for a device session only with a grant; every failure reads as no.
// Blocking (it may run one SQL statement).
bool allowed(App& app, const core::http::Request& request, std::string_view kind);

}  // namespace archive
