// The owner's calls that add, remove and list the folders of the two areas.
#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "archive/area.hpp"
#include "archive/handlers.hpp"
#include "archive/index_store.hpp"
#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "platform/platform.hpp"

namespace archive {
namespace fs = std::filesystem;
namespace {

// Every kind but "photos" selects the files list, so callers test known_kind first. The reference
// points into the configuration and is good only while its lock is held.
std::vector<fs::path>& area_list(Config& config, std::string_view kind) {
  return kind == kPhotos ? config.photo_roots : config.file_roots;
}

// Checks the folder and appends its canonical path to the area when it is new.
void add_folder(App& app, const std::string& kind, const std::string& path) {
  std::error_code error;
  // Resolves links and fails for a missing path, so the checks below and the stored entry use the
  // folder's real location.
  const fs::path canonical = fs::canonical(fs::path(path), error);
  if (error) throw core::bad("Choose an available folder on the host.");
  // A filesystem root such as "/" has no relative part and is refused here, as is a path that is
  // not a directory.
  if (!fs::is_directory(canonical, error) || !canonical.has_relative_path()) {
    throw core::bad("Select a content folder, rather than an entire drive.");
  }
  const fs::path state = fs::canonical(app.state_dir, error);
  if (error) throw core::internal("state directory: " + error.message());
  // Tested both ways: with the state directory at /srv/app, both /srv and /srv/app/covers are
  // refused, since either would bring private data into the area.
  if (platform::is_within(canonical, state) || platform::is_within(state, canonical)) {
    throw core::bad("Choose a content folder outside Tamorix’ private application data.");
  }
  // Taken after the file-system checks and held through the save, so that two calls adding the
  // same folder cannot both find it unlisted.
  auto config = app.config.lock();
  auto& folders = area_list(*config, kind);
  const bool listed = std::any_of(folders.begin(), folders.end(), [&](const fs::path& folder) {
    return platform::same_path(folder, canonical);
  });
  // A folder already listed counts as success, and nothing is written.
  if (listed) return;
  folders.push_back(canonical);
  // On failure the running configuration keeps the folder; the next save writes it.
  save_config(app.state_dir, *config);
}

// Removes every entry equal to the path from the area, then forgets its rows.
void remove_rows(App& app, const std::string& kind, const std::string& path) {
  {
    auto config = app.config.lock();
    auto& folders = area_list(*config, kind);
    // The path is compared as sent, without fs::canonical, which would fail for a folder that is
    // gone from the disk.
    const auto kept = std::remove_if(folders.begin(), folders.end(), [&](const fs::path& folder) {
      return platform::same_path(folder, fs::path(path));
    });
    // Nothing matched, so this throws before the list, the file or the index changes.
    if (kept == folders.end()) throw core::bad("This folder is not selected.");
    folders.erase(kept, folders.end());
    // On failure the running configuration keeps the removal and no row is deleted.
    save_config(app.state_dir, *config);
  }
  // The configuration lock is released by now; forget_root takes App::db, and the two are not held
  // together.
  forget_root(app, kind, path);
}

}  // namespace

Reply add_root(std::shared_ptr<App> app, core::http::Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const std::string path = core::http::JsonFields(body, "AddRoot").string("path");
  // The owner check comes before the kind test, so a caller it refuses learns nothing about the
  // area name.
  auth::admin(*app, request);
  const std::string kind = request.param("kind");
  if (!known_kind(kind)) throw core::bad("Unknown library area.");
  // Captures copies and the shared App, because the job runs on the blocking pool and should not
  // reach into the request.
  auto add = [app, kind, path] { add_folder(*app, kind, path); };
  co_await core::blocking(add);
  co_return core::http::json({{"ok", true}});
}

Reply remove_folder(std::shared_ptr<App> app, core::http::Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "RemoveFolder");
  const std::string kind = fields.string("kind");
  const std::string path = fields.string("path");
  auth::admin(*app, request);
  if (!known_kind(kind)) throw core::bad("Unknown library area.");
  auto remove = [app, kind, path] { remove_rows(*app, kind, path); };
  co_await core::blocking(remove);
  // Only the configuration and the index rows were changed; the files in the folder stay on disk.
  co_return core::http::json({{"ok", true}, {"originals_untouched", true}});
}

Reply managed_folders(std::shared_ptr<App> app, core::http::Request& request) {
  auth::admin(*app, request);
  nlohmann::json folders = nlohmann::json::array();
  for (const std::string_view kind : {kPhotos, kFiles}) {
    // roots returns a copy under a brief lock, once per area, so a change between the two passes
    // can show in the files half alone.
    for (const auto& folder : roots(*app, kind)) {
      folders.push_back({{"kind", std::string(kind)}, {"path", folder.string()}});
    }
  }
  co_return core::http::json({{"folders", std::move(folders)}});
}

}  // namespace archive
