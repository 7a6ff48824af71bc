#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

struct App;

// The album catalogue, computed from the tracks table on every request.
namespace albums {

// One row of the catalog stage, with its album id computed.
struct CatalogAlbum {
  std::string id;
  std::string record_album;
  std::string record_artist;
  std::string unknown_track;  // the track id for an album without a usable title, else ""
  std::string artwork_track_id;
  std::uint64_t track_count = 0;
  double known_duration = 0;
  std::uint64_t unknown_duration_count = 0;
  bool album_unknown = false;
  bool artist_unknown = false;
};

// The configured music folders as one compact JSON array of strings. Throws
// std::runtime_error "path contains invalid UTF-8 characters".
std::string roots_json(const std::vector<std::filesystem::path>& roots);

// The eligible, normalized and identified stages as one WITH clause (without a
// trailing comma); ?1 is roots_json.
const std::string& identity_cte();

// The lowercase hex SHA-256 of "tamorix-album-v1" and, for the artist, the title
// and the unknown-track id, each as a 64-bit big-endian byte length and the text.
std::string album_id(std::string_view record_artist, std::string_view record_album,
                     std::string_view unknown_track);

// Maps a catalog row of the nine columns record_album, record_artist,
// unknown_track, artwork_track_id, track_count, known_duration,
// unknown_duration_count, album_unknown, artist_unknown.
CatalogAlbum read_album(const core::db::Statement& row);

}  // namespace albums
