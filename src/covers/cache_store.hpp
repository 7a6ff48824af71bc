#pragma once
// The pictures found online, and the misses, by lookup key (`cover_cache`): at
// most 2000 rows and about 128 MiB, the oldest checked going first. Blocking and
// free of HTTP; best effort: a failed read is no entry, a failed write or trim
// is let go.
#include <optional>
#include <string>

struct App;
namespace core::db {
class Connection;
}

namespace covers {

// Creates the table cover_cache.
void schema(core::db::Connection& connection);

// Outer nothing: not cached (or the read failed). Inner nothing: a remembered
// miss, kept for a day.
std::optional<std::optional<std::string>> read_cache(App& app, const std::string& key);
// Stores the picture or the miss of `kind` ("music" or the movie kind) and trims.
void write_cache(App& app, const std::string& key, const std::optional<std::string>& image,
                 const std::string& kind);

}  // namespace covers
