/*
 * Answers requests to list the stored mood labels, get one track's and save them. A handler takes
 * what it needs from the request, runs one blocking job that calls the store and builds the JSON
 * text, then sends that text. New labels are checked before the job starts, so a refused set never
 * reaches the database. Between here and the store, labels travel as JSON array text.
 */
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

// The labels sorted by bytes without duplicates; refuses unknown labels and more
// than nine entries (counted before duplicates are removed).
std::vector<std::string> checked_labels(std::vector<std::string> labels) {
  if (labels.size() > kLabels.size()) throw core::bad(kBadLabels);
  for (const auto& label : labels) {
    if (std::find(kLabels.begin(), kLabels.end(), label) == kLabels.end()) {
      throw core::bad(kBadLabels);
    }
  }
  // unique drops only neighbouring repeats, so the sort must come first: Warm, Calm, Warm becomes
  // Calm, Warm, Warm and then Calm, Warm.
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
  return labels;
}

std::string list_text(App& app) {
  // An explicit object, so that with no stored labels the answer is {"items":{}} and not null.
  nlohmann::json items = nlohmann::json::object();
  for (auto& [track, labels] : stored_labels(app)) items[track] = nlohmann::json::parse(labels);
  return nlohmann::json{{"items", std::move(items)}}.dump();
}

std::string get_text(App& app, const std::string& id) {
  const std::optional<std::string> text = labels_of(app, id);
  // Only a missing track ends in 404; one without labels yields "[]" and answers an empty list.
  if (!text) throw core::ApiError(std::string(kNotFound), 404);
  const auto labels = nlohmann::json::parse(*text).get<std::vector<std::string>>();
  return nlohmann::json{{"moods", std::move(labels)}}.dump();
}

std::string save_text(App& app, const std::string& id, const std::vector<std::string>& labels) {
  const std::string stored = nlohmann::json(labels).dump();
  if (!store_labels(app, id, stored)) throw core::ApiError(std::string(kNotFound), 404);
  // The array text just stored is spliced in unchanged, so the client sees the sorted set without
  // repeats, such as {"moods":["Calm","Warm"]}.
  return "{\"moods\":" + stored + "}";
}

}  // namespace

Reply list(std::shared_ptr<App> app, core::http::Request&) {
  auto list_labels = [app] { return list_text(*app); };
  std::string body = co_await core::blocking(list_labels);
  co_return core::http::json_text(std::move(body));
}

Reply get(std::shared_ptr<App> app, core::http::Request& request) {
  std::string id = request.param("id");
  // The job owns a reference to the app and a copy of the id, so it needs nothing of the request.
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
