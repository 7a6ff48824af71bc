/*
 * Names, measures and trims the folders that hold converted movies. A key is derived from the
 * movie's id, size and modification time, so a changed file gets a new folder and the old one is
 * left to age out. make_space sums the cache with total_bytes, asks the shared job table which
 * keys are in use, and removes other folders from the oldest on until the total is below the
 * limit. playlist_seconds stands apart and works on text alone.
 */
#include "video/cache.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <set>
#include <vector>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
// Nanoseconds since 1970 outgrow 64 bits in the year 2554.
__extension__ typedef unsigned __int128 Wide;

// Thirty minutes. A job updated within this time keeps its folder, whatever its status.
constexpr auto kRecentUse = std::chrono::seconds(1800);

// std::to_string has no 128-bit overload, so the digits are taken lowest first and then reversed:
// 407 gives 7, 0, 4 and ends as "407".
std::string decimal(Wide value) {
  if (value == 0) return "0";
  std::string digits;
  while (value > 0) {
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

fs::path cache_folder(const App& app) {
  return app.state_dir / "video-cache";
}

std::string cache_key(const fs::path& file, std::string_view id) {
  struct stat status {};
  if (::stat(file.c_str(), &status) != 0) {
    throw core::internal(std::error_code(errno, std::generic_category()).message() + ": " +
                         core::lossy_utf8(file.native()));
  }
  Wide nanoseconds = 0;
  // A time before 1970 counts as 0, since a negative second would turn into a huge number in the
  // unsigned type.
  if (status.st_mtim.tv_sec >= 0) {
    nanoseconds = static_cast<Wide>(status.st_mtim.tv_sec) * 1000000000u +
                  static_cast<Wide>(status.st_mtim.tv_nsec);
  }
  // A file of 10 bytes modified 1.5 s after 1970 gives "v03:<id>:10:1500000000" as the text to
  // digest.
  return core::digest("v03:" + std::string(id) + ":" +
                      std::to_string(static_cast<std::uint64_t>(status.st_size)) + ":" +
                      decimal(nanoseconds));
}

std::uint64_t total_bytes(const fs::path& path) {
  std::uint64_t total = 0;
  std::error_code error;
  fs::recursive_directory_iterator entries(path, fs::directory_options::skip_permission_denied,
                                           error);
  if (error) return 0;
  // A step that fails ends the walk, and the bytes counted so far are returned.
  for (auto it = entries; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    std::error_code entry_error;
    // is_regular_file follows links, so the second test is what keeps linked files out of the sum.
    if (it->is_regular_file(entry_error) && !it->is_symlink(entry_error)) {
      const auto size = it->file_size(entry_error);
      if (!entry_error) total += size;
    }
  }
  return total;
}

double playlist_seconds(std::string_view text) {
  double sum = 0;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline is still handled; the empty rest then ends the loop.
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    constexpr std::string_view kPrefix = "#EXTINF:";
    if (line.substr(0, kPrefix.size()) != kPrefix) continue;
    line.remove_prefix(kPrefix.size());
    line = line.substr(0, line.find(','));
    double value = 0;
    auto [position, failure] = std::from_chars(line.data(), line.data() + line.size(), value);
    // The whole field up to the comma must be a number: "#EXTINF:4.5,x" adds 4.5, while "4.5s" or
    // a field with a leading space is skipped.
    if (failure != std::errc() || position != line.data() + line.size() || line.empty()) continue;
    // from_chars also accepts "inf" and "nan", either of which would spoil the sum.
    if (std::isfinite(value) && value > 0) sum += value;
  }
  return sum;
}

void make_space(App& app, std::uint64_t limit) {
  const fs::path folder = cache_folder(app);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) throw core::internal(error.message() + ": " + core::lossy_utf8(folder.native()));

  const auto now = Clock::now();
  std::set<std::string, std::less<>> spared;
  app.video_jobs.with([&](auto& jobs) {
    for (const auto& [id, job] : jobs) {
      // A job that is "preparing" is spared whatever its age, because ffmpeg may be writing to its
      // folder.
      if (job.status == "preparing" || now - job.updated < kRecentUse) spared.insert(job.key);
    }
  });

  struct Entry {
    fs::path path;
    bool folder = false;
    timespec modified{};
  };
  std::vector<Entry> entries;
  fs::directory_iterator listing(folder, error);
  if (error) throw core::internal(error.message() + ": " + core::lossy_utf8(folder.native()));
  for (auto it = listing; it != fs::directory_iterator(); it.increment(error)) {
    if (error) break;
    struct stat status {};
    // lstat does not follow links, so a link to a folder is not taken for a folder and stays in
    // place.
    if (::lstat(it->path().c_str(), &status) != 0) continue;
    entries.push_back({it->path(), S_ISDIR(status.st_mode), status.st_mtim});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& left, const Entry& right) {
    if (left.modified.tv_sec != right.modified.tv_sec) {
      return left.modified.tv_sec < right.modified.tv_sec;
    }
    return left.modified.tv_nsec < right.modified.tv_nsec;
  });

  std::uint64_t total = total_bytes(folder);
  for (const auto& entry : entries) {
    if (total < limit) break;
    const std::string name = entry.path.filename().native();
    if (!spared.empty() && core::valid_utf8(name) && spared.count(name) > 0) continue;
    // Only key folders are removed; a stray file keeps its place and its bytes count.
    if (!entry.folder) continue;
    const std::uint64_t size = total_bytes(entry.path);
    std::error_code remove_error;
    fs::remove_all(entry.path, remove_error);
    // The folder may have grown since the first sum; min keeps the unsigned total from wrapping
    // below zero. A failed removal leaves the total unchanged, so the loop goes on to the next
    // folder.
    if (!remove_error) total -= std::min(total, size);
  }
  if (total >= limit) {
    throw core::bad("Video cache is full. Stop playback and clear the cache on the home Mac.");
  }
}

}  // namespace video
