#pragma once
// The security log (`security_events`): what happened to which device, newest
// 1000 rows kept. Blocking and free of HTTP.
#include <string>
#include <string_view>

struct App;
namespace core::db {
class Connection;
}

namespace auth {

// Appends a row to the security log and keeps the newest 1000. Never fails; it
// runs SQL, so call it on the blocking pool and without holding App::db.
void audit(App& app, std::string_view event, std::string_view device);
// The same inside a transaction the caller holds on App::db.
void audit(core::db::Connection& db, std::string_view event, std::string_view device);
// Appends a row that must be written with the caller's transaction: throws
// core::db::Error, and trims nothing.
void record_event(core::db::Connection& db, std::string_view event, std::string_view device);
// Whether the log says that `device` was revoked.
bool was_revoked(core::db::Connection& db, const std::string& device);

}  // namespace auth
