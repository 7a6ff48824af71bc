// Opening an entry: from its id to an open file that cannot lie outside the
// entry's configured folder.
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "app/app.hpp"
#include "archive/area.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"

namespace archive {
namespace {

constexpr const char* kFindEntry =
    "SELECT path,root,name,extension,path_bytes FROM archive WHERE id=?1 AND kind=?2";

struct Row {
  std::string path;  // the path's own bytes
  std::string root;
  std::string name;
  std::string extension;
};

std::optional<Row> find_row(App& app, std::string_view kind, std::string_view id) {
  try {
    auto db = app.db.lock();
    auto statement = db->cached(kFindEntry);
    statement.bind_all(id, kind);
    if (!statement.step()) return std::nullopt;
    Row row{statement.optional_text(4).value_or(statement.text(0)), statement.text(1),
            statement.text(2), statement.text(3)};
    return row;
  } catch (const core::db::Error&) {
    return std::nullopt;  // answered as a missing entry, like the Part's row lookup
  }
}

}  // namespace

Entry open(App& app, std::string_view kind, std::string_view id) {
  if (!known_kind(kind)) throw core::bad("Unknown library area.");
  const std::optional<Row> row = find_row(app, kind, id);
  if (!row) throw core::ApiError("Item not found.", 404);

  const std::filesystem::path root(row->root);
  bool selected = false;
  for (const auto& folder : roots(app, kind)) {
    if (platform::same_path(folder, root)) selected = true;
  }
  if (!selected) throw core::ApiError("Folder is no longer selected.", 403);

  const auto relative = platform::relative_path(std::filesystem::path(row->path), root);
  if (!relative) throw core::bad("Invalid folder entry.");

  core::FileDescriptor folder;
  try {
    folder.reset(platform::content_directory(root));
  } catch (const std::exception&) {
    // Missing, unreadable, moved or now a link: the reason stays inside.
    throw core::bad("The selected drive is offline.");
  }

  // Opened without blocking, so that a pipe or device put in the file's place
  // cannot stall the open; anything but a regular file is refused (EINVAL).
  Entry entry;
  struct stat status {};
  entry.file = platform::open_file_beneath(folder.get(), *relative, status);
  if (!entry.file && errno == EINVAL) throw core::bad("Not a regular file.");
  if (!entry.file) throw core::ApiError("File unavailable or outside the selected folder.", 404);

  entry.name = row->name;
  entry.extension = row->extension;
  entry.size = static_cast<std::uint64_t>(status.st_size);
  return entry;
}

}  // namespace archive
