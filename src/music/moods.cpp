#include "music/moods.hpp"
#include "music/handlers.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"

namespace moods {
namespace {

// The labels, exactly as written; nothing else is accepted.
constexpr std::array<std::string_view, 9> kLabels = {"Calm",      "Warm",       "Focus",
                                                     "Upbeat",    "Dreamy",     "Energetic",
                                                     "Rainy day", "Melancholy", "Late night"};
constexpr std::string_view kBadLabels = "Choose one of the available mood labels.";
constexpr std::string_view kNotFound = "Track not found.";

constexpr const char* kListSql =
    "SELECT track,labels FROM track_moods JOIN tracks ON tracks.id=track ORDER BY track LIMIT "
    "100000";
constexpr const char* kExistsSql = "SELECT EXISTS(SELECT 1 FROM tracks WHERE id=?1)";
constexpr const char* kLabelsSql = "SELECT labels FROM track_moods WHERE track=?1";
constexpr const char* kSaveSql =
    "INSERT INTO track_moods(track,labels) VALUES(?1,?2) ON CONFLICT(track) DO UPDATE SET "
    "labels=excluded.labels";

bool track_exists(core::db::Connection& db, const std::string& id) {
  auto exists = db.cached(kExistsSql);
  exists.bind(1, id);
  exists.step();
  const bool found = exists.integer(0) != 0;
  return found;
}

// The labels sorted by bytes without duplicates; refuses unknown labels and more
// than nine entries (counted before duplicates are removed).
std::vector<std::string> checked_labels(std::vector<std::string> labels) {
  if (labels.size() > kLabels.size()) throw core::bad(kBadLabels);
  for (const auto& label : labels) {
    if (std::find(kLabels.begin(), kLabels.end(), label) == kLabels.end()) {
      throw core::bad(kBadLabels);
    }
  }
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

std::string list_text(App& app) {
  nlohmann::json items = nlohmann::json::object();
  {
    auto db = app.db.lock();
    auto rows = db->cached(kListSql);
    while (rows.step()) items[rows.text(0)] = nlohmann::json::parse(rows.text(1));
  }
  return nlohmann::json{{"items", std::move(items)}}.dump();
}

std::string get_text(App& app, const std::string& id) {
  nlohmann::json labels;
  {
    auto db = app.db.lock();
    if (!track_exists(*db, id)) throw core::ApiError(std::string(kNotFound), 404);
    auto row = db->cached(kLabelsSql);
    row.bind(1, id);
    const std::string text = row.step() ? row.text(0) : "[]";
    labels = nlohmann::json::parse(text).get<std::vector<std::string>>();
  }
  return nlohmann::json{{"moods", std::move(labels)}}.dump();
}

std::string save_text(App& app, const std::string& id, const std::vector<std::string>& labels) {
  const std::string stored = nlohmann::json(labels).dump();
  {
    auto db = app.db.lock();
    core::db::Transaction transaction(*db);
    if (!track_exists(*db, id)) throw core::ApiError(std::string(kNotFound), 404);
    db->cached(kSaveSql).bind_all(id, stored).run();
    transaction.commit();
  }
  return "{\"moods\":" + stored + "}";
}

}  // namespace

void schema(core::db::Connection& connection) {
  connection.exec(
      "CREATE TABLE IF NOT EXISTS track_moods(track TEXT PRIMARY KEY,labels TEXT NOT NULL);");
}

Reply list(std::shared_ptr<App> app, core::http::Request&) {
  auto list_labels = [app] { return list_text(*app); };
  std::string body = co_await core::blocking(list_labels);
  co_return core::http::json_text(std::move(body));
}

Reply get(std::shared_ptr<App> app, core::http::Request& request) {
  std::string id = request.param("id");
  auto find_labels = [app, id] { return get_text(*app, id); };
  std::string body = co_await core::blocking(find_labels);
  co_return core::http::json_text(std::move(body));
}

Reply save(std::shared_ptr<App> app, core::http::Request& request) {
  std::string id = request.param("id");
  const nlohmann::json body = core::http::json_body(request);
  std::vector<std::string> labels =
      checked_labels(core::http::JsonFields(body, "struct Moods").strings("moods"));
  auto save_labels = [app, id, labels = std::move(labels)] { return save_text(*app, id, labels); };
  std::string answer = co_await core::blocking(save_labels);
  co_return core::http::json_text(std::move(answer));
}

}  // namespace moods
