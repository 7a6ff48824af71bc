#include "archive/archive.hpp"

#include <algorithm>
#include <array>

#include "app/app.hpp"
#include "archive/area.hpp"
#include "auth/auth.hpp"
#include "core/secrets.hpp"

namespace archive {

namespace {

// The table without its indexes. The id is unique by the index archive_id rather
// than by being the table's key, so that the first scan of an empty archive can
// add its rows with the index set aside and build it once at the end (see
// set_indexes_aside).
constexpr const char* kTable =
    "(id TEXT NOT NULL,kind TEXT NOT NULL,path TEXT NOT NULL,root TEXT NOT NULL,name TEXT NOT "
    "NULL,folder TEXT NOT NULL,extension TEXT NOT NULL,size INTEGER NOT NULL,modified INTEGER NOT "
    "NULL,path_bytes BLOB)";
// The listing counts, pages and groups the rows of one area and folder from
// archive_listing alone, in the listing's order.
constexpr const char* kListingIndex =
    "CREATE INDEX IF NOT EXISTS archive_listing ON archive(kind,root,folder COLLATE NOCASE,"
    "name COLLATE NOCASE);";
constexpr const char* kColumns =
    "rowid,id,kind,path,root,name,folder,extension,size,modified,path_bytes";

// A table of the older form, with the id as its primary key, gets the new form
// with every row, its row id included, in one transaction.
void rekey(core::db::Connection& connection) {
  auto keyed = connection.prepare("SELECT pk FROM pragma_table_info('archive') WHERE name='id'");
  const bool primary = keyed.step() && keyed.integer(0) != 0;
  keyed.reset();
  if (!primary) return;
  core::db::Transaction transaction(connection);
  connection.exec(std::string("CREATE TABLE archive_rekeyed") + kTable + ";" +
                  "INSERT INTO archive_rekeyed(" + kColumns + ") SELECT " + kColumns +
                  " FROM archive;"
                  "DROP TABLE archive;"
                  "ALTER TABLE archive_rekeyed RENAME TO archive;");
  transaction.commit();
}

}  // namespace

void schema(core::db::Connection& connection) {
  connection.exec(std::string("CREATE TABLE IF NOT EXISTS archive") + kTable + ";");
  auth::grants_schema(connection);
  // A path that is not valid UTF-8 is stored in `path`, `name` and `folder` in
  // readable form (invalid bytes as U+FFFD), which cannot open the file again; its
  // own bytes are kept beside it. NULL for every other path. (Older tables lack
  // the column.)
  auto has_bytes = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('archive') WHERE name='path_bytes')");
  const bool added = has_bytes.step() && has_bytes.integer(0) != 0;
  has_bytes.reset();
  if (!added) connection.exec("ALTER TABLE archive ADD COLUMN path_bytes BLOB");
  rekey(connection);
  // archive_kind (kind, folder, name) served no query once archive_listing came,
  // and cost every scan a third index to keep in order.
  connection.exec("DROP INDEX IF EXISTS archive_kind;");
  build_indexes(connection);
}

void build_indexes(core::db::Connection& connection) {
  // A first scan wrote each id once, unless two folders of an area hold each
  // other: the row written first stays, as an update of it would have left it.
  try {
    connection.exec("CREATE UNIQUE INDEX IF NOT EXISTS archive_id ON archive(id);");
  } catch (const core::db::Error&) {
    core::db::Transaction transaction(connection);
    connection.exec(
        "DELETE FROM archive WHERE rowid NOT IN (SELECT min(rowid) FROM archive GROUP BY id);"
        "CREATE UNIQUE INDEX IF NOT EXISTS archive_id ON archive(id);");
    transaction.commit();
  }
  connection.exec(kListingIndex);
}

bool set_indexes_aside(core::db::Connection& connection) {
  core::db::Transaction transaction(connection);
  auto rows = connection.prepare("SELECT EXISTS(SELECT 1 FROM archive)");
  const bool empty = rows.step() && rows.integer(0) == 0;
  rows.reset();
  if (!empty) {
    transaction.commit();
    // A scan that ended before it could build them finds them missing.
    build_indexes(connection);
    return false;
  }
  // The listing's index stays (and is made again, should an earlier first scan
  // have set it aside and never ended): a walk adds the rows of one folder after
  // another, so each batch lands in a few places of it. Ids are random, and
  // would land all over theirs.
  connection.exec(std::string("DROP INDEX IF EXISTS archive_id;") + kListingIndex);
  transaction.commit();
  return true;
}

bool known_kind(std::string_view kind) {
  return kind == kPhotos || kind == kFiles;
}

std::vector<std::filesystem::path> roots(App& app, std::string_view kind) {
  return app.config.with([kind](Config& config) {
    if (kind == kPhotos) return config.photo_roots;
    if (kind == kFiles) return config.file_roots;
    return std::vector<std::filesystem::path>();
  });
}

std::string entry_id(std::string_view kind, std::string_view path) {
  std::string text;
  text.reserve(kind.size() + 1 + path.size());
  text.append(kind).append(":").append(path);
  return core::digest(text);
}

bool image_preview(std::string_view extension) {
  static constexpr std::array<std::string_view, 8> kExtensions = {"jpg", "png",  "tif",  "gif",
                                                                  "bmp", "jpeg", "webp", "tiff"};
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

bool text_preview(std::string_view extension) {
  static constexpr std::array<std::string_view, 14> kExtensions = {
      "md",  "rs",  "js",  "txt",  "csv",  "log",  "yml",
      "xml", "css", "svg", "json", "toml", "yaml", "html"};
  return std::find(kExtensions.begin(), kExtensions.end(), extension) != kExtensions.end();
}

}  // namespace archive
