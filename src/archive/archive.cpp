#include "archive/archive.hpp"
#include "archive/handlers.hpp"

#include "app/app.hpp"
#include "core/secrets.hpp"
#include "core/unavailable.hpp"

namespace archive {

void schema(core::db::Connection& connection) {
  connection.exec(
      "CREATE TABLE IF NOT EXISTS archive(id TEXT PRIMARY KEY,kind TEXT NOT NULL,path TEXT NOT "
      "NULL,root TEXT NOT NULL,name TEXT NOT NULL,folder TEXT NOT NULL,extension TEXT NOT NULL,"
      "size INTEGER NOT NULL,modified INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS archive_kind ON archive(kind,folder,name);"
      "CREATE TABLE IF NOT EXISTS archive_grants(device TEXT NOT NULL,kind TEXT NOT NULL,"
      "PRIMARY KEY(device,kind));");
}

void scan(App&) {}

// The session's expiry and idle time are the authorisation layer's; this decides
// only the area. The session lock is released before the database is taken.
bool allowed(App& app, const core::http::Request& request, std::string_view kind) {
  const auto token = core::session_id(request.header("cookie"));
  if (!token) return false;
  const std::string key = core::digest(*token);
  std::optional<std::string> device;
  {
    auto sessions = app.sessions.lock();
    auto found = sessions->find(key);
    if (found == sessions->end()) return false;
    if (!found->second.device) return true;  // a library-password session
    device = found->second.device;
  }
  try {
    auto db = app.db.lock();
    auto& statement =
        db->cached("SELECT EXISTS(SELECT 1 FROM archive_grants WHERE device=?1 AND kind=?2)");
    statement.bind_all(*device, kind);
    const bool granted = statement.step() && statement.integer(0) != 0;
    statement.reset();
    return granted;
  } catch (const std::exception&) {
    return false;
  }
}

#define VORLIN_UNBUILT(name)                                 \
  Handler name(std::shared_ptr<App>, core::http::Request&) { \
    throw core::unavailable("Photos and files");             \
    co_return core::http::Response{};                        \
  }
VORLIN_UNBUILT(list)
VORLIN_UNBUILT(add_root)
VORLIN_UNBUILT(image)
VORLIN_UNBUILT(text)
VORLIN_UNBUILT(download)
VORLIN_UNBUILT(permissions)
VORLIN_UNBUILT(managed_folders)
VORLIN_UNBUILT(remove_folder)
#undef VORLIN_UNBUILT

}  // namespace archive
