/*
 * Creates the tables for an archive index and for each device's area grants, while the operations
 * on them stay closed: scanning does nothing, the access check refuses every request, and each
 * handler throws the same unavailable error.
 */
#include "archive.hpp"

#include "app.hpp"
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

bool allowed(App&, const core::http::Request&, std::string_view) { return false; }

// The co_return is never reached, but it makes the body a coroutine, so the exception surfaces
// through the returned Handler and not from the call itself.
#define VORLIN_UNBUILT(name)                                   \
  Handler name(std::shared_ptr<App>, core::http::Request&) {   \
    throw core::unavailable("Photos and files");               \
    co_return core::http::Response{};                          \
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
