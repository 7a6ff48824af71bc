// Opening an entry: from its id to an open file that cannot lie outside the
// entry's configured folder.
#include <sys/stat.h>

#include <cerrno>
#include <optional>

#include "app/app.hpp"
#include "archive/area.hpp"
#include "archive/index_store.hpp"
#include "core/error.hpp"
#include "platform/platform.hpp"

namespace archive {
namespace {

std::optional<StoredEntry> find_row(App& app, std::string_view kind, std::string_view id) {
  try {
    return stored_entry(app, kind, id);
  } catch (const core::db::Error&) {
    return std::nullopt;  // answered as a missing entry, like the Part's row lookup
  }
}

}  // namespace

Entry open(App& app, std::string_view kind, std::string_view id) {
  if (!known_kind(kind)) throw core::bad("Unknown library area.");
  const std::optional<StoredEntry> row = find_row(app, kind, id);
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
