/*
 * Handles the requests that add, replace or remove library folders and start scans, and keeps the
 * database in step with the configured folders. A folder change claims the app's scanning flag, so
 * no scan runs meanwhile, then edits a copy of the configuration and makes it current only after
 * the file and the database have both accepted it. Adding a folder does not claim the flag; it
 * just asks for a scan afterwards. Where both locks are held together, the configuration's is
 * taken before the database's.
 */
#include "main/folders.hpp"

#include <algorithm>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "archive/handlers.hpp"
#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "main/scan_task.hpp"
#include "platform/platform.hpp"

namespace {

namespace fs = std::filesystem;
using core::http::Request;
using core::http::Response;

std::string roots_json(const std::vector<fs::path>& folders) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& folder : folders) list.push_back(folder.string());
  // Throws when a path is not valid UTF-8: such a folder cannot be matched.
  return list.dump();
}

// A folder list that POST {"path"} adds to, with its call's texts.
struct RootList {
  // A pointer to member, so one add_root() serves both lists and picks the vector in whichever
  // Config it is given.
  std::vector<fs::path> Config::*list;
  const char* unavailable;  // for a path that does not resolve
  const char* refusal;      // without the owner's key; nullptr: the owner check's own
};

constexpr RootList kMusicRoots{&Config::roots, "Choose a readable music folder.",
                               "Add music folders from the home Mac app."};
constexpr RootList kMovieRoots{&Config::video_roots, "Choose an available movie folder.", nullptr};

Reply add_root(std::shared_ptr<App> app, Request& request, RootList kind) {
  const nlohmann::json body = core::http::json_body(request);
  const std::string path = core::http::JsonFields(body, "Root").string("path");
  // The music list has its own refusal text and so tests the key itself; the movie list leaves
  // both the check and the error to auth::admin().
  if (kind.refusal == nullptr) {
    auth::admin(*app, request);
  } else if (!auth::holds_admin_key(*app, request)) {
    throw core::ApiError(kind.refusal, 403);
  }
  // Captures by value, so the work on the blocking pool does not depend on the request.
  auto add = [app, path, kind] {
    add_library_folder(app->config, app->state_dir, kind.list, path, kind.unavailable);
  };
  co_await core::blocking(add);
  // Also for a folder already configured: a running scan picks new folders up itself.
  start_scan(app);
  co_return core::http::json({{"ok", true}});
}

// Component-wise prefix test; a path lies inside itself.
bool inside(const fs::path& path, const fs::path& folder) {
  // Comparing components rather than characters keeps "/a/musical" outside "/a/music", while
  // "/a/music/x" is inside it.
  auto part = path.begin();
  for (const auto& component : folder) {
    // A trailing slash yields an empty last component, which must not count: "/a/b/" and "/a/b"
    // are the same folder here.
    if (component.empty()) continue;
    while (part != path.end() && part->empty()) ++part;
    if (part == path.end() || *part != component) return false;
    ++part;
  }
  return true;
}

std::vector<fs::path>* list_of(Config& config, std::string_view kind) {
  if (kind == "music") return &config.roots;
  if (kind == "movies") return &config.video_roots;
  if (kind == "photos") return &config.photo_roots;
  if (kind == "files") return &config.file_roots;
  // Null tells apply_change() that the kind is unknown.
  return nullptr;
}

void delete_rows(core::db::Connection& db, std::string_view kind, const std::string& path) {
  if (kind == "music") {
    // Must run before the tracks are deleted, since the subquery reads their ids from those rows.
    db.prepare("DELETE FROM track_moods WHERE track IN (SELECT id FROM tracks WHERE root=?1)")
        .bind_all(path)
        .run();
    db.prepare("DELETE FROM tracks WHERE root=?1").bind_all(path).run();
  } else if (kind == "movies") {
    db.prepare("DELETE FROM videos WHERE root=?1").bind_all(path).run();
  } else {
    // Any other kind lands here, which is sound because apply_change() has already refused kinds
    // that list_of() does not know.
    db.prepare("DELETE FROM archive WHERE kind=?1 AND root=?2").bind_all(kind, path).run();
  }
}

struct FolderChange {
  std::string kind;
  std::string path;
  std::optional<std::string> replacement;
};

enum class ChangeResult { kChanged, kUnchanged };

// The blocking part of a folder change, run while the caller holds App::scanning.
ChangeResult apply_change(App& app, const FolderChange& change) {
  std::optional<fs::path> replacement;
  if (change.replacement) {
    std::error_code error;
    // Resolves symbolic links and "..", and fails when the path does not exist, so the checks
    // below see the real location.
    fs::path canonical = fs::canonical(fs::path(*change.replacement), error);
    if (error) throw core::bad("Choose an available replacement folder.");
    // A root directory such as "/" has no relative path. An error from is_directory() yields false
    // and is refused here too.
    if (!fs::is_directory(canonical, error) || !canonical.has_relative_path() ||
        canonical == fs::path("/Volumes")) {
      throw core::bad("Choose a content folder, rather than an entire drive.");
    }
    const fs::path state = fs::canonical(app.state_dir, error);
    if (error) throw core::internal("state directory: " + error.message());
    // Tested both ways: with the state in "/u/app/state", both "/u/app/state/x" and "/u/app" are
    // refused, as a scan of either could reach the state files.
    if (inside(canonical, state) || inside(state, canonical)) {
      throw core::bad("Choose a folder outside Tamorix’ private application data.");
    }
    replacement = std::move(canonical);
  }

  auto config = app.config.lock();
  // Edits go to a copy, so an exception anywhere below leaves the live configuration as it was.
  // The lock is held to the end, so the list cannot change between the checks and the store.
  Config edited = *config;
  std::vector<fs::path>* list = list_of(edited, change.kind);
  if (list == nullptr) throw core::bad("Choose Music, Movies or Photos.");
  const fs::path current(change.path);
  const auto found = std::find_if(list->begin(), list->end(), [&](const fs::path& entry) {
    return platform::same_path(entry, current);
  });
  if (found == list->end()) {
    throw core::bad("That folder is no longer selected. Refresh Library settings.");
  }
  if (replacement) {
    // Naming the same folder again is no error, but it must return before the duplicate check,
    // which would find the entry itself.
    if (platform::same_path(*replacement, current)) return ChangeResult::kUnchanged;
    for (const fs::path& entry : *list) {
      if (platform::same_path(entry, *replacement)) {
        throw core::bad("That folder is already in this library.");
      }
    }
    *found = *replacement;
  } else {
    list->erase(found);
  }

  auto db = app.db.lock();
  {
    // The order matters: rows are deleted inside the transaction, the file is saved, then the
    // commit follows. If saving throws, the commit is not reached and the live configuration keeps
    // its old lists.
    core::db::Transaction transaction(*db);
    delete_rows(*db, change.kind, change.path);
    save_config(app.state_dir, edited);
    try {
      transaction.commit();
    } catch (const std::exception&) {
      // The file already holds the edited lists: write the unchanged ones back.
      save_config(app.state_dir, *config);
      throw;
    }
  }
  *config = std::move(edited);
  return ChangeResult::kChanged;
}

// Clears App::scanning when a folder change ends, however it ends.
class ScanningHold {
 public:
  // Does not set the flag: the caller must already have claimed it, or the destructor would clear
  // one that belongs to a running scan.
  explicit ScanningHold(App& app) : app_(app) {}
  ~ScanningHold() {
    if (held_) app_.scanning.store(false);
  }
  ScanningHold(const ScanningHold&) = delete;
  ScanningHold& operator=(const ScanningHold&) = delete;
  // Gives the flag up early. Clearing held_ keeps the destructor from resetting a flag that a new
  // scan may have claimed since.
  void release() {
    app_.scanning.store(false);
    held_ = false;
  }

 private:
  App& app_;
  bool held_ = true;
};

}  // namespace

void reconcile(App& app) {
  // Works on a copy, so the configuration is not locked while the deletes run.
  Config config = app.config.with([](Config& value) { return value; });
  auto db = app.db.lock();
  core::db::Transaction transaction(*db);
  // With no folders left this is "[]", and NOT IN an empty set is true for every row, so all
  // tracks and their moods go.
  const std::string roots = roots_json(config.roots);
  db->prepare(
        "DELETE FROM track_moods WHERE track IN (SELECT id FROM tracks WHERE root NOT IN "
        "(SELECT value FROM json_each(?1)))")
      .bind_all(roots)
      .run();
  db->prepare("DELETE FROM tracks WHERE root NOT IN (SELECT value FROM json_each(?1))")
      .bind_all(roots)
      .run();
  db->prepare("DELETE FROM videos WHERE root NOT IN (SELECT value FROM json_each(?1))")
      .bind_all(roots_json(config.video_roots))
      .run();
  const std::pair<const char*, const std::vector<fs::path>*> areas[] = {
      {"photos", &config.photo_roots}, {"files", &config.file_roots}};
  for (const auto& [kind, folders] : areas) {
    db->prepare(
          "DELETE FROM archive WHERE kind=?1 AND root NOT IN (SELECT value FROM json_each(?2))")
        .bind_all(kind, roots_json(*folders))
        .run();
  }
  transaction.commit();
}

Reply rescan(std::shared_ptr<App> app, Request&) {
  // False means that no new scan began because one was already running.
  const bool started = start_scan(app);
  co_return core::http::json({{"started", started}});
}

Reply add_music_root(std::shared_ptr<App> app, Request& request) {
  // Not a coroutine itself: it passes on the one that add_root() returns.
  return add_root(std::move(app), request, kMusicRoots);
}

Reply add_movie_root(std::shared_ptr<App> app, Request& request) {
  return add_root(std::move(app), request, kMovieRoots);
}

Reply add_archive_root(std::shared_ptr<App> app, Request& request) {
  Response response = co_await archive::add_root(app, request);
  // Also for a folder already listed; a scan that runs is not started twice.
  start_scan(app);
  co_return response;
}

Reply change_folder(std::shared_ptr<App> app, Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "FolderChange");
  FolderChange change{fields.string("kind"), fields.string("path"),
                      fields.optional_string("replacement")};

  auth::admin(*app, request);
  bool expected = false;
  // Claims the flag in one step, so a scan cannot slip in between the test and the set. Unlike
  // rescan(), a busy flag is an error here, since the change cannot be left to the running scan.
  if (!app->scanning.compare_exchange_strong(expected, true)) {
    throw core::ApiError("A scan is running. Wait for it to finish, then change folders.", 409);
  }
  // Created directly after the claim, so that an exception from apply_change() still frees the
  // flag.
  ScanningHold hold(*app);
  auto apply = [app, change] { return apply_change(*app, change); };
  const ChangeResult result = co_await core::blocking(apply);
  // Nothing was changed, so the revision stays and no scan starts; the hold's destructor clears
  // the flag.
  if (result == ChangeResult::kUnchanged) {
    co_return core::http::json({{"ok", true}, {"unchanged", true}});
  }
  // Must come before start_scan(), which could not claim a flag that is still held here.
  hold.release();
  app->scan_revision.fetch_add(1);
  // A removal needs no scan, because apply_change() has already deleted the folder's rows.
  if (change.replacement) start_scan(app);
  co_return core::http::json({{"ok", true}, {"originalsUnchanged", true}});
}
