#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "core/http/message.hpp"
#include "core/read_pool.hpp"

struct App;

// The track list, search and favourites, and the Track record every music reply uses.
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

// In ascending key order (the track list) or in declaration order (album detail).
nlohmann::json to_json(const Track& track);
nlohmann::ordered_json to_ordered_json(const Track& track);

// How many tracks the list holds without a search or filter (the visible
// tracks), read through `db` and kept per library state like the list's counts.
std::uint64_t visible_count(core::db::ReadPool::Lease& db);

}  // namespace tracks
