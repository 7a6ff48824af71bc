/*
 * Sends original movies, the HLS playlists and segments of a conversion, and single files chosen
 * by a caller. An HLS request has its name classified first; then a segment may come from the
 * recently opened files, the master playlist is put together from the two rungs, and other known
 * names are opened in the movie's cache folder. Disk work runs on the blocking pool, and an HLS
 * request that gets its answer also renews the time stamp of the movie's job, if it has one.
 */
#include "video/handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

#include <boost/beast/http/field.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/descriptor.hpp"
#include "core/error.hpp"
#include "core/http/file_body.hpp"
#include "core/runtime.hpp"
#include "platform/platform.hpp"
#include "video/cache.hpp"
#include "video/catalog.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;
using core::http::Request;
using core::http::Response;

constexpr const char* kUnknownSegment = "Unknown video segment.";

// The responder's answer for a file that is not there: 404 without a body.
Response missing() {
  Response response;
  response.status = 404;
  return response;
}

// Only the descriptor is moved out of the movie, so its size and path can still be read in the
// same call.
Response answer(MovieFile file, const Request& request) {
  return core::http::file_response(std::move(file.file), file.size, request.header("range"),
                                   core::http::content_type(file.path));
}

// A recently opened file, answered from the kept descriptor itself.
Response answer(const std::shared_ptr<const MovieFile>& file, const Request& request) {
  // Points at the descriptor but shares ownership of the whole MovieFile, so the file stays open
  // until the last response using it ends, even if the recent files drop it meanwhile.
  std::shared_ptr<const core::FileDescriptor> descriptor(file, &file->file);
  return core::http::file_response(std::move(descriptor), file->size, request.header("range"),
                                   core::http::content_type(file->path));
}

// True for an empty text too; the caller passes exactly six characters.
bool digits(std::string_view text) {
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

HlsName hls_name(std::string_view file) {
  if (file == "master.m3u8") return HlsName::kMaster;
  if (file == "360.m3u8" || file == "720.m3u8") return HlsName::kFile;
  // Thirteen is four for the prefix, six digits and three for the ending: "720-000042.ts" passes
  // and "720-42.ts" does not. The size is tested first, so substr stays within the name. A name
  // with a slash matches none of these forms and never gets joined to the folder.
  if (file.size() == 13 && (file.starts_with("360-") || file.starts_with("720-")) &&
      digits(file.substr(4, 6)) && file.ends_with(".ts")) {
    return HlsName::kFile;
  }
  return HlsName::kUnknown;
}

// Takes the stream description from each rung's own master and writes the rung's playlist name
// beneath it, in place of the address found there. Both rungs must be present: one missing variant
// fails the whole request.
std::string master_playlist(const fs::path& folder) {
  std::string text = "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (const char* height : {"360", "720"}) {
    const fs::path rung = folder / ("master-" + std::string(height) + ".m3u8");
    // Asked for before ffmpeg wrote this rung's master: an ordinary race of a
    // client that polls early, answered like a master without its variant yet.
    std::error_code missing;
    // An error while asking is not the same as an absent file: it goes on to the open below, where
    // a failure is reported as internal instead of as not ready.
    if (!fs::exists(rung, missing) && !missing) {
      throw core::bad("The stream manifest is not ready yet.");
    }
    std::ifstream in(rung, std::ios::binary);
    if (!in) throw core::internal("could not open " + rung.string());
    std::stringstream content;
    content << in.rdbuf();
    // An empty file is no read error; it leaves no lines to search and ends as not ready.
    if (in.bad()) throw core::internal("could not read " + rung.string());
    std::string_view rest = content.view();
    // A view into the buffer of content, valid only while that stream lives unchanged, which is
    // why the line is copied into text within this round.
    std::optional<std::string_view> variant;
    while (!rest.empty() && !variant) {
      const auto end = rest.find('\n');
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.starts_with("#EXT-X-STREAM-INF:")) variant = line;
    }
    if (!variant) throw core::bad("The stream manifest is not ready yet.");
    text.append(*variant);
    text += "\n" + std::string(height) + ".m3u8\n";
  }
  return text;
}

Reply original(std::shared_ptr<App> app, Request& request) {
  const std::string id = request.param("id");
  auto open_movie = [app, id] { return open_checked(*app, id); };
  MovieFile movie = co_await core::blocking(open_movie);
  co_return answer(std::move(movie), request);
}

Reply hls_file(std::shared_ptr<App> app, Request& request) {
  const std::string id = request.param("id");
  const std::string file = request.param("file");
  const HlsName name = hls_name(file);
  // Captures by reference, unlike the lambdas for the pool: it runs only inside this coroutine,
  // whose frame keeps app and id alive across each co_await.
  auto touch = [&app, &id] {
    app->video_jobs.with([&](auto& jobs) {
      auto found = jobs.find(id);
      if (found != jobs.end()) found->second.updated = std::chrono::steady_clock::now();
    });
  };
  // ffmpeg writes a segment aside and moves it into place whole, so a segment's
  // file never changes under its name: the requests a player repeats for one
  // are answered from the recently opened files.
  std::optional<RecentKey> key;
  if (name == HlsName::kFile && file.ends_with(".ts")) {
    // May give no key; the segment is then opened from disk and not kept. Playlists never get one,
    // as their content can change under the same name.
    key = recent_key(*app, {"segment/", id, "/", file});
    std::shared_ptr<const MovieFile> kept;
    if (key) kept = recent_files(*app).find(key->key, key->stamp);
    if (kept) {
      touch();
      co_return answer(kept, request);
    }
  }
  auto find_folder = [app, id] {
    const fs::path movie = path(*app, id);
    return cache_folder(*app) / cache_key(movie, id);
  };
  switch (name) {
    case HlsName::kMaster: {
      auto build = [find_folder] { return master_playlist(find_folder()); };
      std::string text = co_await core::blocking(build);
      touch();
      co_return core::http::text(std::move(text), 200, "application/vnd.apple.mpegurl");
    }
    case HlsName::kFile: {
      // Taken before the file is opened, so the kept entry never counts as checked later than it
      // really was.
      const auto checked = core::RecentFiles::Clock::now();
      auto find_and_open = [find_folder, file] {
        return platform::open_regular(find_folder() / file);
      };
      std::optional<MovieFile> opened = co_await core::blocking(find_and_open);
      // Comes before the test for a missing file, so a player asking for a segment not yet written
      // still renews the job.
      touch();
      if (!opened) co_return missing();
      // One open file serves both this response and the recent files, so it is shared, not moved.
      auto shared = std::make_shared<const MovieFile>(std::move(*opened));
      if (key) recent_files(*app).keep(key->key, key->stamp, shared, checked);
      co_return answer(shared, request);
    }
    case HlsName::kUnknown:
      break;
  }
  // Run only for the exception an unknown movie raises; the folder itself is not used.
  auto check_movie = [find_folder] { static_cast<void>(find_folder()); };
  co_await core::blocking(check_movie);  // an unknown movie is not found before a bad name
  throw core::ApiError(kUnknownSegment, 404);
}

// The path is the coroutine's own copy, but the request is a reference and must outlive the wait
// for the pool, since its range header is read afterwards.
Reply serve(std::filesystem::path file, Request& request) {
  auto open_file = [file] { return platform::open_regular(file); };
  std::optional<MovieFile> opened = co_await core::blocking(open_file);
  if (!opened) co_return missing();
  co_return answer(std::move(*opened), request);
}

}  // namespace video
