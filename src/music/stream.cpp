#include "music/stream.hpp"
#include "music/handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/http/file_body.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "music/scan.hpp"
#include "music/track_store.hpp"
#include "platform/platform.hpp"

namespace tracks {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotFound = "Track not found.";
constexpr std::string_view kFolderGone = "This music folder is no longer selected.";
constexpr std::string_view kOffline = "Drive or track is offline.";
constexpr std::string_view kOutside = "Track is outside the music folder.";
constexpr std::string_view kSidecar =
    "This item is a macOS metadata file, not playable audio. Rescan the home library to remove "
    "its old entry.";

core::ApiError refusal(std::string_view message, std::uint16_t status) {
  return core::ApiError(std::string(message), status);
}

// An open that failed for want of descriptors says nothing about the drive: the
// server is out of them for a moment.
bool out_of_descriptors() {
  return errno == EMFILE || errno == ENFILE;
}
constexpr std::string_view kOutOfDescriptors = "The home Mac is busy. Try again shortly.";

// What the kernel holds as the path of an open descriptor.
std::optional<fs::path> descriptor_path(int descriptor) {
  std::error_code error;
  auto target = fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error);
  if (error) return std::nullopt;
  return target;
}

// Every request for a track asks this while holding the configuration lock, so
// the same text (a kept track's root is a copy of its folder's) answers without
// splitting either path.
bool selected_folder(App& app, const fs::path& root) {
  return app.config.with([&root](Config& config) {
    for (const auto& folder : config.roots) {
      if (folder.native() == root.native()) return true;
    }
    for (const auto& folder : config.roots) {
      if (platform::same_path(folder, root)) return true;
    }
    return false;
  });
}

// Opening beneath the folder refuses every absolute symbolic link, also one
// that points back inside the folder. Such a path is resolved and, when it
// stays inside, its resolved form is opened beneath the folder once more: a link
// swapped in meanwhile still cannot lead out.
core::FileDescriptor open_resolved(int folder, const fs::path& path, const fs::path& root,
                                   struct stat& status) {
  std::error_code error;
  const fs::path resolved = fs::canonical(path, error);
  const auto inside = error ? std::nullopt : platform::relative_path(resolved, root);
  if (!inside) {
    errno = EXDEV;
    return core::FileDescriptor();
  }
  return platform::open_file_beneath(folder, *inside, status);
}

}  // namespace

TrackFile open_track(App& app, std::string_view id) {
  // A missing row is a missing track; a failing database is a fault of ours.
  const std::optional<StoredFile> stored = stored_file(app, id);
  if (!stored) throw refusal(kNotFound, 404);
  const std::string& stored_path = stored->path;

  const fs::path root(stored->root);
  if (!selected_folder(app, root)) throw refusal(kFolderGone, 404);

  // The folder handle must be the folder the row names: a root that is itself a
  // link (or was swapped for one) would put every track outside its stored root.
  core::FileDescriptor folder(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!folder && out_of_descriptors()) throw refusal(kOutOfDescriptors, 503);
  if (!folder) throw refusal(kOffline, 404);
  const auto folder_path = descriptor_path(folder.get());
  if (!folder_path) throw refusal(kOffline, 404);
  if (!platform::same_path(*folder_path, root)) throw refusal(kOutside, 403);

  const fs::path path(stored_path);
  const auto relative = platform::relative_path(path, root);
  if (!relative) throw refusal(kOutside, 403);

  // A FIFO put in a track's place cannot stall the open, and a path that tries
  // to leave the folder is refused by the kernel (EXDEV).
  struct stat status {};
  TrackFile track;
  track.file = platform::open_file_beneath(folder.get(), *relative, status);
  if (!track.file && errno == EXDEV) track.file = open_resolved(folder.get(), path, root, status);
  if (!track.file && out_of_descriptors()) throw refusal(kOutOfDescriptors, 503);
  if (!track.file) throw refusal(errno == EXDEV ? kOutside : kOffline, errno == EXDEV ? 403 : 404);

  auto canonical = descriptor_path(track.file.get());
  if (!canonical) throw refusal(kOffline, 404);
  if (!platform::is_within(*canonical, root)) throw refusal(kOutside, 403);
  // The scan never indexes side files, so a row for one is left over from an older scan.
  if (library::metadata_sidecar(path) || library::metadata_sidecar(*canonical))
    throw refusal(kSidecar, 400);

  track.path = std::move(*canonical);
  track.folder = root;
  track.size = static_cast<std::uint64_t>(status.st_size);
  track.modified = status.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(status.st_mtim.tv_sec) : 0;
  return track;
}

boost::asio::awaitable<SharedTrackFile> opened_track(App& app, std::string id) {
  std::optional<RecentKey> key = recent_key(app, {"track/", id});
  if (key) {
    SharedTrackFile kept = recent_files(app).find(key->key, key->stamp);
    if (kept && selected_folder(app, kept->folder)) co_return kept;
  }
  const auto checked = core::RecentFiles::Clock::now();
  auto job = [&app, &id] { return std::make_shared<const TrackFile>(open_track(app, id)); };
  SharedTrackFile track = co_await core::blocking(job);
  if (key) recent_files(app).keep(key->key, key->stamp, track, checked);
  co_return track;
}

std::filesystem::path track_path(App& app, std::string_view id) {
  return open_track(app, id).path;
}

void trim_cache(const std::filesystem::path& folder, std::uint64_t limit) {
  struct Entry {
    fs::path path;
    std::uint64_t length = 0;
    std::optional<fs::file_time_type> modified;
  };
  std::vector<Entry> entries;
  for (const auto& item : fs::directory_iterator(folder)) {  // throws when unlistable
    struct stat status {};
    if (::lstat(item.path().c_str(), &status) != 0) continue;
    Entry entry{item.path(), static_cast<std::uint64_t>(status.st_size), std::nullopt};
    std::error_code error;
    const auto modified = fs::last_write_time(item.path(), error);
    if (!error) entry.modified = modified;
    entries.push_back(std::move(entry));
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& left, const Entry& right) {
    return left.modified < right.modified;  // nothing sorts before any time
  });
  std::uint64_t total = 0;
  for (const auto& entry : entries) total += entry.length;
  for (const auto& entry : entries) {
    if (total < limit) break;
    std::error_code error;
    if (fs::remove(entry.path, error) && !error) total -= std::min(total, entry.length);
  }
}

namespace {

constexpr std::string_view kNoFfmpeg = "Install FFmpeg on the home Mac to enable 192 kbps AAC.";
constexpr std::string_view kBusy = "Transcoder busy. Try again shortly.";
constexpr std::string_view kConversionFailed = "Could not convert this track. Try original audio.";

// ffmpeg reads the descriptor that was checked (passed as its descriptor 3), not
// the path, so a file swapped after the check is never converted.
std::vector<std::string> ffmpeg_arguments(const fs::path& part) {
  return {"-nostdin", "-v",   "error", "-y",   "-i",   "/dev/fd/3", "-map",       "0:a:0",
          "-vn",      "-c:a", "aac",   "-b:a", "192k", "-movflags", "+faststart", part.string()};
}

// Opens a finished transcode; nothing when there is none.
std::optional<TrackFile> open_cached(const fs::path& target) {
  return platform::open_regular(target, O_NOFOLLOW);
}

}  // namespace

// Answers an opened file as the static-file responder does: 200 with the whole
// file, 206 with one range, or 416.
core::http::Response serve_file(TrackFile file, std::optional<std::string_view> range_header) {
  const std::string_view type = core::http::content_type(file.path);
  return core::http::file_response(std::move(file.file), file.size, range_header, type);
}

core::http::Response serve_file(SharedTrackFile file,
                                std::optional<std::string_view> range_header) {
  const std::string_view type = core::http::content_type(file->path);
  const std::uint64_t size = file->size;
  // The body holds the whole record alive through an aliasing reference, taken
  // over from `file` (the record is shared by every request for the track).
  const core::FileDescriptor* const kept = &file->file;
  std::shared_ptr<const core::FileDescriptor> descriptor(std::move(file), kept);
  return core::http::file_response(std::move(descriptor), size, range_header, type);
}

boost::asio::awaitable<TrackFile> mobile_file(std::shared_ptr<App> app, std::string id,
                                              TrackFile source, Transcoder transcoder) {
  const fs::path folder = app->state_dir / "transcodes";
  const std::string name =
      id + "-" + std::to_string(source.size) + "-" + std::to_string(source.modified);
  const fs::path target = folder / (name + ".m4a");
  const fs::path part = folder / (name + ".part.m4a");
  auto make_folder_and_look = [folder, target] {
    fs::create_directories(folder);
    return open_cached(target);
  };
  std::optional<TrackFile> cached = co_await core::blocking(make_folder_and_look);
  if (cached) co_return std::move(*cached);

  std::optional<core::Permit> permit =
      co_await app->transcode_slot.acquire_for(transcoder.slot_wait);
  if (!permit) throw core::bad(kBusy);
  // The request that held the slot before may have made this very file; when it
  // did not, the cache is trimmed before this one is made.
  auto look_again_or_trim = [folder, target,
                             limit = transcoder.cache_limit]() -> std::optional<TrackFile> {
    if (auto made = open_cached(target)) return made;
    trim_cache(folder, limit);
    return std::nullopt;
  };
  cached = co_await core::blocking(look_again_or_trim);
  if (cached) co_return std::move(*cached);

  // Named, not temporaries inside the co_await (see core::blocking).
  std::vector<int> passed{source.file.get()};
  std::vector<std::string> arguments = ffmpeg_arguments(part);
  const core::process::Result result = co_await core::process::run(
      transcoder.ffmpeg, std::move(arguments), transcoder.conversion_limit, std::move(passed));
  if (!result.succeeded()) {
    auto discard_part = [part] {
      std::error_code ignored;
      fs::remove(part, ignored);
    };
    co_await core::blocking(discard_part);
    throw core::bad(kConversionFailed);
  }
  auto publish_and_open = [part, target] {
    platform::replace(part, target);
    return open_cached(target);
  };
  std::optional<TrackFile> finished = co_await core::blocking(publish_and_open);
  permit->release();
  if (!finished) throw core::internal("the finished transcode " + target.string() + " vanished");
  co_return std::move(*finished);
}

namespace {

// The mobile copy of a track, converted first when it is not cached yet.
boost::asio::awaitable<core::http::Response> stream_mobile(std::shared_ptr<App> app,
                                                           const std::string& id,
                                                           SharedTrackFile track,
                                                           const core::http::Request& request) {
  auto find_ffmpeg = [] { return platform::tool("ffmpeg"); };
  const auto ffmpeg = co_await core::blocking(find_ffmpeg);
  if (!ffmpeg) throw core::bad(kNoFfmpeg);
  Transcoder transcoder;
  transcoder.ffmpeg = *ffmpeg;
  // The conversion passes a descriptor of its own to ffmpeg.
  std::optional<TrackFile> source = track->duplicate();
  if (!source) throw refusal(kOutOfDescriptors, 503);
  TrackFile transcode = co_await mobile_file(app, id, std::move(*source), std::move(transcoder));
  co_return serve_file(std::move(transcode), request.header("range"));
}

}  // namespace

// The original file is the common case: its frame stays small (see
// stream_mobile for the conversion).
boost::asio::awaitable<core::http::Response> stream(std::shared_ptr<App> app,
                                                    core::http::Request& request) {
  const std::string& id = request.param("id");
  std::optional<std::string> quality;
  {
    const core::http::Query query(request);
    quality = query.optional_string("quality");
  }
  SharedTrackFile track = co_await opened_track(*app, id);
  if (!quality || *quality == "original") {
    co_return serve_file(std::move(track), request.header("range"));
  }
  if (*quality != "mobile") throw core::bad("Unknown playback quality.");
  co_return co_await stream_mobile(std::move(app), id, std::move(track), request);
}

}  // namespace tracks
