/*
 * Builds an App whose library rows come straight from SQL, so tests can call handlers without
 * scanning real audio. Rows go in through add_track, which derives the id from the path. A request
 * built by request() or post() then goes to call(), which runs the handler inside the HTTP layer's
 * guard and gathers the result into a plain Answer. The fixture and the handlers share one App, so
 * rows and roots changed between calls are seen by the next one.
 */
#include "support/music.hpp"

#include <boost/asio/use_awaitable.hpp>

#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "core/http/router.hpp"
#include "core/secrets.hpp"
#include "support/app.hpp"

namespace music_test {
namespace fs = std::filesystem;

Library::Library() {
  // Canonical before the folder name is added, because the path text itself is stored and
  // digested: a symlink in the temporary path would otherwise give other ids.
  music_ = fs::canonical(temp_.path()) / "music";
  fs::create_directories(music_);
  Config config = Config::fresh();
  config.roots = {music_};
  app_ = test::make_app(fs::canonical(temp_.path()) / "state", std::move(config));
}

std::string add_track(App& app, const fs::path& folder, const Row& row) {
  const fs::path full = fs::path(row.path).is_absolute() ? fs::path(row.path) : folder / row.path;
  // The id depends on the full path alone, so two rows with the same path get the same id whatever
  // their tags say.
  const std::string id = core::digest(full.string());
  auto db = app.db.lock();
  // The database stays locked until the function returns. Values are bound by position, and
  // track_no comes before disc here although Row declares them the other way round.
  db->prepare(
        "INSERT INTO tracks(id,path,root,title,artist,album,album_artist,track_no,disc,duration,"
        "format,size,modified,favorite,metadata_revision,metadata_source) "
        "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,1,'tags')")
      .bind_all(id, full.string(), row.root.value_or(folder.string()), row.title, row.artist,
                row.album, row.album_artist, row.track_no, row.disc, row.duration, row.format,
                row.size, row.modified, row.favorite)
      .run();
  return id;
}

std::string Library::add(const Row& row) {
  return add_track(*app_, music_, row);
}

void Library::exec(const std::string& sql) {
  app_->db.lock()->exec(sql);
}

void Library::set_roots(std::vector<fs::path> roots) {
  // Only the configuration changes; rows already inserted keep the root they were written with.
  app_->config.with([&](Config& config) { config.roots = std::move(roots); });
}

core::http::Request request(std::string path, std::optional<std::string> query,
                            std::vector<std::pair<std::string, std::string>> params) {
  core::http::Request result;
  result.method = boost::beast::http::verb::get;
  result.method_text = "GET";
  result.path = std::move(path);
  result.query = std::move(query);
  // A query that is present but empty still adds the question mark: "/a" with "" gives "/a?", and
  // without a query "/a".
  result.target = result.path + (result.query ? "?" + *result.query : "");
  for (auto& [name, value] : params) result.params.emplace(name, value);
  return result;
}

core::http::Request post(std::string path, std::string body,
                         std::vector<std::pair<std::string, std::string>> params) {
  core::http::Request result = request(std::move(path), std::nullopt, std::move(params));
  result.method = boost::beast::http::verb::post;
  result.method_text = "POST";
  result.headers.set(boost::beast::http::field::content_type, "application/json");
  result.body = std::move(body);
  return result;
}

namespace {

// Handler and app are taken by value so that the coroutine frame owns them; the request is only
// pointed to and must outlive the task.
boost::asio::awaitable<Answer> call_task(AppHandler handler, std::shared_ptr<App> app,
                                         core::http::Request* request) {
  core::http::Handler bound = [handler, app](core::http::Request& inner) {
    return handler(app, inner);
  };
  Answer answer;
  answer.response = co_await core::http::guarded(bound, *request);
  answer.status = answer.response.status;
  if (auto type = answer.response.headers.find(boost::beast::http::field::content_type);
      type != answer.response.headers.end()) {
    answer.content_type = std::string(type->value());
  }
  answer.body = answer.response.body;
  // Chunks are appended after any fixed body until next() yields nothing, then the spent stream is
  // dropped.
  if (answer.response.stream) {
    while (true) {
      std::optional<std::string> chunk = co_await answer.response.stream->next();
      if (!chunk) break;
      answer.body += *chunk;
    }
    answer.response.stream.reset();
  }
  co_return answer;
}

}  // namespace

Answer call(AppHandler handler, std::shared_ptr<App> app, core::http::Request& request) {
  return test::run_task(call_task(handler, std::move(app), &request));
}

}  // namespace music_test
