#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/descriptor.hpp"
#include "core/http/message.hpp"

struct App;

// Streaming of library tracks: the original file with byte ranges, or a cached
// 192 kbit/s AAC transcode made by ffmpeg.
namespace tracks {

// A track's audio file, opened once beneath its music folder's directory handle:
// `path` is the canonical path of the opened file, `folder` that music folder.
using TrackFile = core::OpenedFile;

// Turns a track id into its opened audio file. Blocking (database and file
// system): call it on the blocking pool. Throws core::ApiError:
//   404 "Track not found."                          no row (or a database error)
//   404 "This music folder is no longer selected."  the row's folder is not configured
//   404 "Drive or track is offline."                the file cannot be reached
//   403 "Track is outside the music folder."        the file resolves outside its folder
//   400 the metadata-file message                   an AppleDouble or __MACOSX entry
TrackFile open_track(App& app, std::string_view id);

// The same file, awaited: from the recently opened files when the track was
// opened and checked a moment ago and its folder is still selected, otherwise
// opened by open_track on the blocking pool (and kept for the next request).
// Shared with the recently opened files: answers send from its descriptor at
// explicit offsets and never close it themselves. `app` outlives the awaited call.
using SharedTrackFile = std::shared_ptr<const TrackFile>;
boost::asio::awaitable<SharedTrackFile> opened_track(App& app, std::string id);

// Answers an opened file as the static-file responder does: 200 with the whole
// file, 206 with one range, or 416; the content type from the file extension.
core::http::Response serve_file(TrackFile file, std::optional<std::string_view> range_header);
core::http::Response serve_file(SharedTrackFile file, std::optional<std::string_view> range_header);

// The canonical path of a track's audio file, with the checks of open_track.
// Blocking, like open_track.
std::filesystem::path track_path(App& app, std::string_view id);

// How the mobile transcodes are made; the defaults are the server's.
struct Transcoder {
  std::filesystem::path ffmpeg;
  std::chrono::steady_clock::duration slot_wait = std::chrono::seconds(120);
  std::chrono::steady_clock::duration conversion_limit = std::chrono::seconds(120);
  std::uint64_t cache_limit = std::uint64_t{1} << 31;  // 2 GiB
};

// The 192 kbit/s AAC transcode of `source` from the cache in STATE/transcodes,
// made first (one at a time, through App::transcode_slot) when missing. The
// result is opened for reading; its path is the cache file.
boost::asio::awaitable<TrackFile> mobile_file(std::shared_ptr<App> app, std::string id,
                                              TrackFile source, Transcoder transcoder);

// Deletes the oldest entries of `folder` until their sizes add up to less than
// `limit`. Entries without a readable time go first; failed deletions are skipped.
void trim_cache(const std::filesystem::path& folder, std::uint64_t limit);

}  // namespace tracks
