#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/db.hpp"

// Tag resolution with path fallbacks: turns a file's tags, its name and the
// folders between it and its music folder into the values the library shows.
namespace metadata {

// The revision of these rules; rows resolved under another one are read again.
inline constexpr std::int64_t kRevision = 1;

// The six values read from one tag; numbers are 0 when the tag has none.
struct Tag {
  std::optional<std::string> title;
  std::optional<std::string> artist;
  std::optional<std::string> album;
  std::optional<std::string> album_artist;
  std::uint32_t track_no = 0;
  std::uint32_t disc = 0;
};

struct Resolved {
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  std::string source;  // "tags", "mixed", "folder" or "filename"
  std::uint32_t track_no = 0;
  std::uint32_t disc = 1;
};

// Never fails. `tags` are in the scan's order: the primary tag first.
Resolved resolve(const std::filesystem::path& file, const std::filesystem::path& root,
                 const std::vector<Tag>& tags);

// The text trimmed of Unicode white space, or nothing when it is empty, holds a
// control character or is a placeholder such as "N/A".
std::optional<std::string> clean(std::string_view text);

// A cleaned artist candidate, refused when it merely repeats the numbered stem or
// its zero-padded track number.
std::optional<std::string> usable_artist(std::string_view candidate, std::string_view stem,
                                         std::optional<std::uint32_t> stem_track);

// A cleaned folder name, or nothing for generic names such as "Music".
std::optional<std::string> folder(std::string_view name);

// Adds the tracks columns metadata_revision and metadata_source when missing.
void schema(core::db::Connection& connection);

}  // namespace metadata
