// The calls a remote browser may make over its link: what the web client needs to
// browse and play the libraries, mark favourites and moods, look up artwork and
// drive movie conversions. Nothing else is run for it, whatever its session.
#include <algorithm>
#include <array>
#include <string_view>
#include <vector>

#include "direct/link/browser.hpp"

namespace direct::browser {
namespace {

enum Method : unsigned { kGet = 1, kHead = 2, kPost = 4 };
constexpr unsigned kRead = kGet | kHead;

// A row's segments after "api": a literal, any one segment, or an album id.
constexpr std::string_view kAny = "{x}";
constexpr std::string_view kAlbumId = "{album}";

struct Row {
  unsigned methods;
  std::string_view pattern;  // the segments after "api", joined by "/"
};

const std::array kRows = {
    Row{kRead, "status"},
    Row{kRead, "tracks"},
    Row{kRead, "albums"},
    Row{kRead, "videos"},
    Row{kRead, "moods"},
    Row{kRead, "auth/mode"},
    Row{kRead, "art/{x}"},
    Row{kRead, "stream/{x}"},
    Row{kRead, "archive/photos"},
    Row{kRead, "albums/{album}/tracks"},
    Row{kRead | kPost, "tracks/{x}/moods"},
    Row{kPost, "tracks/{x}/favorite"},
    Row{kPost, "art/{x}/lookup"},
    Row{kRead, "video/{x}/job"},
    Row{kRead, "video/{x}/poster"},
    Row{kRead, "video/{x}/original"},
    Row{kPost, "video/{x}/cancel"},
    Row{kPost, "video/{x}/progress"},
    Row{kPost, "video/{x}/prepare"},
    Row{kRead, "archive/photos/{x}/image"},
    Row{kRead, "archive/photos/{x}/download"},
    Row{kRead, "video/{x}/hls/{x}"},
    Row{kRead, "video/{x}/subtitle/{x}"},
};

unsigned method_bit(std::string_view method) {
  if (method == "GET") return kGet;
  if (method == "HEAD") return kHead;
  if (method == "POST") return kPost;
  return 0;
}

bool segment_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool album_id(std::string_view segment) {
  return segment.size() == 64 && std::all_of(segment.begin(), segment.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool matches(const Row& row, const std::vector<std::string_view>& segments) {
  // segments[0] is "api".
  std::size_t index = 1;
  std::string_view rest = row.pattern;
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view pattern = rest.substr(0, slash);
    if (index == segments.size()) return false;
    const std::string_view segment = segments[index++];
    if (pattern == kAlbumId) {
      if (!album_id(segment)) return false;
    } else if (pattern != kAny && pattern != segment) {
      return false;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return index == segments.size();
}

}  // namespace

bool permitted(std::string_view method, std::string_view target) {
  if (target.size() < 5 || target.size() > 8192) return false;
  if (!target.starts_with("/api/")) return false;
  // All four are ASCII, so a byte test is a test on whole UTF-8 characters.
  if (target.find_first_of("\n\r#\\") != std::string_view::npos) return false;
  std::string_view path = target.substr(0, target.find('?'));
  while (path.starts_with('/')) path.remove_prefix(1);

  std::vector<std::string_view> segments;
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  for (const std::string_view segment : segments) {
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (!std::all_of(segment.begin(), segment.end(), segment_character)) return false;
  }
  if (segments.size() < 2 || segments.size() > 5) return false;
  const unsigned bit = method_bit(method);
  if (bit == 0) return false;
  return std::any_of(kRows.begin(), kRows.end(), [&](const Row& row) {
    return (row.methods & bit) != 0 && matches(row, segments);
  });
}

}  // namespace direct::browser
