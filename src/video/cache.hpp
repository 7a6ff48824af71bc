#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

struct App;

// The conversion cache under <state>/video-cache: one folder per cache key.
namespace video {

inline constexpr std::uint64_t kCacheLimit = 6442450944;  // 6 GiB
// The marker a finished conversion leaves in its folder, and its content.
inline constexpr const char* kMarker = "complete";
inline constexpr std::string_view kMarkerText = "v03";

std::filesystem::path cache_folder(const App& app);

// SHA-256 hex of "v03:<id>:<size>:<modification nanoseconds>" of the movie file
// (links followed). Throws the internal error when the file cannot be read.
std::string cache_key(const std::filesystem::path& file, std::string_view id);

// The bytes of every regular file below `path` (links inside not followed);
// unreadable parts and a missing path count 0.
std::uint64_t total_bytes(const std::filesystem::path& path);

// The playing time a playlist lists: the sum of its finite positive "#EXTINF:" values.
double playlist_seconds(std::string_view text);

// Removes the oldest key folders, sparing those of running or recently used jobs,
// until the cache holds less than `limit` bytes. Blocking. Throws core::ApiError:
// 400 "Video cache is full. ..." when it cannot, the internal error when the cache
// folder cannot be made or listed. Only under the conversion permit.
void make_space(App& app, std::uint64_t limit = kCacheLimit);

}  // namespace video
