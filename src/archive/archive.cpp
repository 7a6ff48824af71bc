#include "archive/archive.hpp"

#include <algorithm>
#include <array>

#include "app/app.hpp"
#include "archive/area.hpp"
#include "auth/auth.hpp"
#include "core/secrets.hpp"

namespace archive {

void schema(core::db::Connection& connection) {
  connection.exec(
      "CREATE TABLE IF NOT EXISTS archive(id TEXT PRIMARY KEY,kind TEXT NOT NULL,path TEXT NOT "
      "NULL,root TEXT NOT NULL,name TEXT NOT NULL,folder TEXT NOT NULL,extension TEXT NOT NULL,"
      "size INTEGER NOT NULL,modified INTEGER NOT NULL);"
      "CREATE INDEX IF NOT EXISTS archive_kind ON archive(kind,folder,name);");
  auth::grants_schema(connection);
  // A path that is not valid UTF-8 is stored in `path`, `name` and `folder` in
  // readable form (invalid bytes as U+FFFD), which cannot open the file again; its
  // own bytes are kept beside it. NULL for every other path.
  auto has_bytes = connection.prepare(
      "SELECT EXISTS(SELECT 1 FROM pragma_table_info('archive') WHERE name='path_bytes')");
  const bool added = has_bytes.step() && has_bytes.integer(0) != 0;
  has_bytes.reset();
  if (!added) connection.exec("ALTER TABLE archive ADD COLUMN path_bytes BLOB");
  // The listing counts, pages and groups the rows of one area and folder from this
  // index alone, in the listing's order.
  connection.exec(
      "CREATE INDEX IF NOT EXISTS archive_listing ON archive(kind,root,folder COLLATE NOCASE,"
      "name COLLATE NOCASE);");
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
