/*
 * Runs the background media scan and deletes database rows whose folder is no longer configured.
 * start_scan() claims the app's scanning flag, so that one scan runs at a time, and does its work
 * on the blocking pool; reconcile() makes its deletes in one transaction. The request handlers at
 * the end only throw an "unavailable" error.
 */
#include "library.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <nlohmann/json.hpp>

#include "app.hpp"
#include "archive.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/unavailable.hpp"
#include "video.hpp"

namespace library {
namespace {

std::string roots_json(const std::vector<std::filesystem::path>& folders) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& folder : folders) list.push_back(folder.string());
  // Throws when a path is not valid UTF-8: such a folder cannot be matched.
  return list.dump();
}

// One pass over music, movies and personal folders, repeated while the folder
// lists changed during the pass.
void scan_task(App& app) {
  // An exception here skips the archive pass too; start_scan() catches and logs it.
  video::scan(app);
  archive::scan(app);
}

}  // namespace

bool start_scan(std::shared_ptr<App> app) {
  // The exchange sets the flag and returns its old value in one step, so of two simultaneous
  // callers just one reads false and goes on.
  if (app->scanning.exchange(true)) return false;
  boost::asio::co_spawn(
      core::blocking_pool().get_executor(),
      [app]() -> boost::asio::awaitable<void> {
        try {
          scan_task(*app);
        } catch (const std::exception& error) {
          core::log_line(std::string("Library scan failed: ") + error.what());
        }
        // Raised after a failed scan as well, and before the flag is cleared, so whoever sees
        // scanning false also sees the new revision.
        app->scan_revision.fetch_add(1);
        app->scanning.store(false);
        co_return;
      },
      boost::asio::detached);
  return true;
}

void reconcile(App& app) {
  Config config = app.config.with([](Config& value) { return value; });
  auto db = app.db.lock();
  core::db::Transaction transaction(*db);
  const std::string roots = roots_json(config.roots);
  // Moods go first, because the subquery finds them through the track rows that the next statement
  // deletes.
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
  const std::pair<const char*, const std::vector<std::filesystem::path>*> areas[] = {
      {"photos", &config.photo_roots}, {"files", &config.file_roots}};
  for (const auto& [kind, folders] : areas) {
    db->prepare("DELETE FROM archive WHERE kind=?1 AND root NOT IN (SELECT value FROM json_each(?2))")
        .bind_all(kind, roots_json(*folders))
        .run();
  }
  transaction.commit();
}

Handler rescan(std::shared_ptr<App>, core::http::Request&) {
  // The co_return below is never reached, but it makes this function a coroutine.
  throw core::unavailable("Scanning");
  co_return core::http::Response{};
}

Handler add_root(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Adding music folders");
  co_return core::http::Response{};
}

Handler change_folder(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Changing folders");
  co_return core::http::Response{};
}

}  // namespace library
