#pragma once
// The rows of `tracks` as other folders and the music calls read them one by one.
// Blocking and free of HTTP; what takes App locks App::db. Every call throws
// core::db::Error when the database fails.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/read_pool.hpp"

struct App;
namespace core::db {
class Statement;
}

namespace tracks {

// One library track as served to clients.
struct Track {
  std::string id;
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  std::uint32_t track_no = 0;
  std::uint32_t disc = 0;
  double duration = 0;
  std::string format;
  std::uint64_t size = 0;
  bool favorite = false;
  std::int64_t modified = 0;
  std::string metadata_source;
};

// The thirteen columns a Track is read from, in this order.
inline constexpr const char* kTrackColumns =
    "id,title,artist,album,album_artist,track_no,disc,duration,format,size,favorite,modified,"
    "metadata_source";

// Reads a Track from the current row of `row`. A value that does not fit its
// field (a negative size, a track number beyond 32 bits) throws core::db::Error.
Track read_track(const core::db::Statement& row);

// The track list's query: a LIKE pattern over title, artist and album, the
// favourite filter and the offset of a page of 200.
struct TrackSearch {
  std::string pattern;
  bool favorite = false;
  std::int64_t offset = 0;
};
struct TrackPage {
  std::uint64_t total = 0;
  std::vector<Track> tracks;
};
// The visible tracks matching the search, counted, and one page of them in the
// list's order. Reads beside the writer, the count and the page in one read.
TrackPage find_tracks(App& app, const TrackSearch& search);

// How many tracks the list holds without a search or filter (the visible
// tracks), read through `db` and kept per library state like the list's counts.
std::uint64_t visible_count(core::db::ReadPool::Lease& db);

// Marks the track a favourite or not; false when there is no such track.
bool mark_favorite(App& app, const std::string& id, bool favorite);

// How many of `ids` are tracks of the library.
std::size_t count_known(App& app, const std::set<std::string>& ids);

// The stored duration in seconds; nothing when there is no such track or its
// duration is not a number.
std::optional<double> stored_duration(App& app, std::string_view id);

// Where a track's file was found: its path and its music folder.
struct StoredFile {
  std::string path;
  std::string root;
};
// Read beside the writer.
std::optional<StoredFile> stored_file(App& app, std::string_view id);

// Where a track belongs: its music folder and its album.
struct AlbumPlace {
  std::string root;
  std::string album;
  std::string album_artist;
};
std::optional<AlbumPlace> album_place(App& app, const std::string& id);

// Up to 12 other tracks of the same folder and album, in album order; a row that
// cannot be read is left out.
std::vector<std::string> album_mates(App& app, const AlbumPlace& place, const std::string& id);

}  // namespace tracks
