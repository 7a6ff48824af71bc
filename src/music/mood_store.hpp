#pragma once
// The mood labels of tracks (`track_moods`). Blocking and free of HTTP; each call
// locks App::db and throws core::db::Error when the database fails.
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct App;
namespace core::db {
class Connection;
}

namespace moods {

// Creates the table track_moods.
void schema(core::db::Connection& connection);

// The stored labels (a JSON array text) of every track still in the library,
// by track id, at most 100000.
std::vector<std::pair<std::string, std::string>> stored_labels(App& app);
// The stored labels of the track, "[]" when it has none; nothing when there is
// no such track.
std::optional<std::string> labels_of(App& app, const std::string& id);
// Stores the labels (a JSON array text) of the track in one transaction; false,
// with nothing stored, when there is no such track.
bool store_labels(App& app, const std::string& id, const std::string& labels);

}  // namespace moods
