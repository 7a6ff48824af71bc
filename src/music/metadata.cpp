/*
 * Works out a track's title, artist, album and numbers from its tags, its file name and its
 * folders. resolve drives the work: it takes a track number off the file name, reads disc, album
 * and artist folders from the innermost outwards, then settles each field by a fixed order of
 * preference. Text candidates pass through clean, directly or by way of usable_artist and folder,
 * so a placeholder gives way to the next source. Many helpers return views into their argument,
 * which must outlive the result. schema stands apart and prepares the table columns.
 */
#include "music/metadata.hpp"

#include "core/text.hpp"

#include <array>
#include <charconv>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace metadata {
namespace {

namespace fs = std::filesystem;

// Entries must be lower case, since they are compared with lowered text. The fallbacks for artist
// and album are listed too, so a tag that merely holds one of them does not count as a real value.
constexpr std::array<std::string_view, 8> kPlaceholders = {
    "-", "n/a", "null", "unknown", "<unknown>", "(unknown)", "unknown album", "unknown artist"};
constexpr std::array<std::string_view, 6> kGenericFolders = {"music",  "audio",   "songs",
                                                             "tracks", "library", "downloads"};
constexpr std::array<std::string_view, 3> kDiscPrefixes = {"disc", "disk", "cd"};
constexpr std::array<std::string_view, 3> kVariousArtists = {"va", "various", "various artists"};

constexpr const char* kUntitled = "Untitled track";
constexpr const char* kUnknownArtist = "Unknown artist";
constexpr const char* kUnknownAlbum = "Unknown album";

// The code point at `offset`, advancing it; invalid bytes read as U+FFFD.
UChar32 next_code_point(std::string_view text, std::size_t& offset) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  auto index = static_cast<std::int32_t>(offset);
  UChar32 code_point = 0;
  // U8_NEXT moves past at least one byte even on a malformed sequence, so loops built on this
  // function reach their end. It reports such a sequence as a negative code point.
  U8_NEXT(bytes, index, length, code_point);
  offset = static_cast<std::size_t>(index);
  return code_point < 0 ? 0xFFFD : code_point;
}

using core::valid_utf8;

// Invalid byte sequences become U+FFFD, as paths are stored.
std::string lossy(std::string_view text) {
  if (valid_utf8(text)) return std::string(text);
  std::string out;
  // The spare room is for growth: U+FFFD takes three bytes and may replace a single bad one.
  out.reserve(text.size() + 8);
  for (std::size_t offset = 0; offset < text.size();) {
    const UChar32 code_point = next_code_point(text, offset);
    char buffer[4];
    std::int32_t written = 0;
    U8_APPEND_UNSAFE(reinterpret_cast<std::uint8_t*>(buffer), written, code_point);
    out.append(buffer, static_cast<std::size_t>(written));
  }
  return out;
}

bool is_white_space(UChar32 code_point) {
  return u_hasBinaryProperty(code_point, UCHAR_WHITE_SPACE);
}

std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t after = start;
    if (!is_white_space(next_code_point(text, after))) break;
    start = after;
  }
  std::size_t end = text.size();
  while (end > start) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    auto index = static_cast<std::int32_t>(end);
    UChar32 code_point = 0;
    // Steps back over one whole character, never before start. A malformed sequence ends the
    // trimming and stays in the text.
    U8_PREV(bytes, static_cast<std::int32_t>(start), index, code_point);
    if (code_point < 0 || !is_white_space(code_point)) break;
    end = static_cast<std::size_t>(index);
  }
  return text.substr(start, end - start);
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString wide = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
  wide.toLower(icu::Locale::getRoot());
  std::string out;
  wide.toUTF8String(out);
  return out;
}

bool ascii_digit(char c) {
  return c >= '0' && c <= '9';
}

// Also true for an empty text, so callers rule that out first.
bool all_ascii_digits(std::string_view text) {
  for (char c : text) {
    if (!ascii_digit(c)) return false;
  }
  return true;
}

// The value of a text of ASCII digits, nothing when it overflows 32 bits.
std::optional<std::uint32_t> parse_number(std::string_view digits) {
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Every character must have been consumed: "007" gives 7, while an empty text or "4294967296"
  // gives nothing.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
  for (std::string_view name : names) {
    if (text == name) return true;
  }
  return false;
}

// A path as its components, so that "a/b/" and "a//b" compare equal to "a/b".
using Components = std::vector<std::string>;

Components components(const fs::path& path) {
  Components out;
  for (const auto& part : path) {
    const std::string& text = part.native();
    // A trailing slash yields an empty part, dropped here along with "."; a ".." is kept and not
    // resolved.
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// Comparing whole components keeps /music-old/a outside /music, which a plain text prefix would
// not. A folder counts as inside itself.
bool inside(const Components& path, const Components& root) {
  if (path.size() < root.size()) return false;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (path[i] != root[i]) return false;
  }
  return true;
}

// The folder's own name when it is valid UTF-8; the file-system root has none.
std::optional<std::string_view> utf8_name(const Components& folder) {
  if (folder.empty() || folder.back() == "/") return std::nullopt;
  if (!valid_utf8(folder.back())) return std::nullopt;
  return std::string_view(folder.back());
}

// "CD 02" is lowered, loses its prefix and the space, and gives 2. "Discovery" leaves "overy" and
// gives nothing, as does "CD100", which is above 99. No prefix begins another, so the first one
// that matches can decide.
std::optional<std::uint32_t> disc_number(std::string_view name) {
  const std::string lowered = core::ascii_lower(name);
  for (std::string_view prefix : kDiscPrefixes) {
    if (!lowered.starts_with(prefix) || lowered.size() <= prefix.size()) continue;
    std::string_view rest = std::string_view(lowered).substr(prefix.size());
    const auto trimmable = [](char c) { return c == ' ' || c == '-' || c == '_'; };
    while (!rest.empty() && trimmable(rest.front())) rest.remove_prefix(1);
    while (!rest.empty() && trimmable(rest.back())) rest.remove_suffix(1);
    if (rest.empty() || !all_ascii_digits(rest)) return std::nullopt;
    const auto value = parse_number(rest);
    if (!value || *value < 1 || *value > 99) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

bool is_separator(UChar32 code_point) {
  return code_point == '-' || code_point == '.' || code_point == '_' || is_white_space(code_point);
}

struct NumberedStem {
  std::optional<std::uint32_t> track;
  std::string_view rest;
};

// "07 - Song" gives track 7 and "Song". The stem stays whole when the number has four or more
// digits ("1999 Song"), when no separator follows it ("3am"), or when nothing would be left for a
// title ("12" or "01 -").
NumberedStem split_track_number(std::string_view stem) {
  std::size_t digits = 0;
  while (digits < stem.size() && ascii_digit(stem[digits])) ++digits;
  if (digits < 1 || digits > 3 || digits == stem.size()) return {std::nullopt, stem};
  std::size_t offset = digits;
  if (!is_separator(next_code_point(stem, offset))) return {std::nullopt, stem};
  std::size_t rest = offset;
  while (rest < stem.size()) {
    std::size_t after = rest;
    if (!is_separator(next_code_point(stem, after))) break;
    rest = after;
  }
  if (rest == stem.size()) return {std::nullopt, stem};
  return {parse_number(stem.substr(0, digits)), stem.substr(rest)};
}

// Yields one piece more than there are separators, so at least one. The spaces belong to the
// separator, which leaves hyphenated names in one piece.
std::vector<std::string_view> split_name(std::string_view text) {
  constexpr std::string_view kSeparator = " - ";
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    const std::size_t found = text.find(kSeparator, start);
    if (found == std::string_view::npos) break;
    pieces.push_back(text.substr(start, found - start));
    start = found + kSeparator.size();
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace

std::optional<std::string> clean(std::string_view text) {
  // Trimming comes first, so a tab or line break at either end is merely dropped, while one inside
  // the text rejects it below.
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return std::nullopt;
  for (std::size_t offset = 0; offset < trimmed.size();) {
    const UChar32 code_point = next_code_point(trimmed, offset);
    if (code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)) return std::nullopt;
  }
  // Only the whole text counts as a placeholder: "Unknown" is refused but "Unknown Pleasures" is
  // kept.
  if (one_of(unicode_lower(trimmed), kPlaceholders)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> usable_artist(std::string_view candidate, std::string_view stem,
                                         std::optional<std::uint32_t> stem_track) {
  auto cleaned = clean(candidate);
  // Without a track number in the stem neither check below applies, so an artist equal to an
  // unnumbered file name is accepted.
  if (!cleaned || !stem_track) return cleaned;
  if (core::ascii_lower(*cleaned) == core::ascii_lower(stem)) return std::nullopt;
  // The leading zero is required: for a stem numbered 7 the artist "07" is refused, but "7" is
  // kept as a possible name.
  if (cleaned->front() == '0' && all_ascii_digits(*cleaned) &&
      parse_number(*cleaned) == stem_track) {
    return std::nullopt;
  }
  return cleaned;
}

std::optional<std::string> folder(std::string_view name) {
  auto cleaned = clean(name);
  if (cleaned && one_of(unicode_lower(*cleaned), kGenericFolders)) return std::nullopt;
  return cleaned;
}

Resolved resolve(const fs::path& file, const fs::path& root, const std::vector<Tag>& tags) {
  const Components file_parts = components(file);
  const Components root_parts = components(root);

  // The stem and its leading track number.
  const std::string stem =
      file_parts.empty() ? std::string() : lossy(fs::path(file_parts.back()).stem().native());
  // numbered.rest, and later name_title, point into stem, which therefore has to live until the
  // title is chosen.
  const NumberedStem numbered = split_track_number(stem);

  // Disc, album and artist folders between the file and the music folder.
  std::optional<std::uint32_t> disc_folder;
  std::optional<std::string> album_folder;
  std::optional<std::string> artist_folder;
  if (file_parts.size() >= 2) {
    Components holder(file_parts.begin(), file_parts.end() - 1);
    bool has_folders = inside(holder, root_parts);
    if (has_folders) {
      if (auto name = utf8_name(holder)) {
        // For Band/Album/CD 2 the disc folder is taken off, so that Album becomes the holder. The
        // check is repeated because the disc folder may itself be the music folder; its parent
        // then lies outside, and only the disc number is kept.
        if ((disc_folder = disc_number(*name))) {
          holder.pop_back();
          has_folders = !holder.empty() && inside(holder, root_parts);
        }
      }
    }
    if (has_folders) {
      // The music folder's own name is never used as an album, so files lying directly in it get
      // none from here.
      if (holder != root_parts) {
        if (auto name = utf8_name(holder)) album_folder = folder(*name);
      }
      // holder cannot be empty at this point, so end() - 1 is valid. Under the root /music, the
      // file /music/Band/Album/x.mp3 gives the artist Band, while for /music/Album/x.mp3 the
      // parent is the root and no artist is taken.
      Components grand(holder.begin(), holder.end() - 1);
      if (!grand.empty() && grand != root_parts && inside(grand, root_parts)) {
        if (auto name = utf8_name(grand)) artist_folder = folder(*name);
      }
    }
  }

  // "Artist - Title" in the rest of the name.
  std::optional<std::string> name_artist;
  std::string_view name_title = numbered.rest;
  // Exactly two pieces are needed, so "A - B - C" stays whole as a title.
  if (const auto pieces = split_name(numbered.rest); pieces.size() == 2) {
    // The title is shortened only when the first half is a usable artist: "Unknown - Song" keeps
    // its full text.
    if ((name_artist = usable_artist(pieces[0], stem, numbered.track))) name_title = pieces[1];
  }

  // The first usable value of each kind across the tags.
  std::optional<std::string> tag_title;
  std::optional<std::string> tag_artist;
  std::optional<std::string> tag_album;
  std::optional<std::string> tag_album_artist;
  std::uint32_t tag_track = 0;
  std::uint32_t tag_disc = 0;
  // Each field is filled on its own, so a placeholder title in the first tag lets a later tag
  // supply the title while the other values still come from the first.
  for (const Tag& tag : tags) {
    if (!tag_title && tag.title) tag_title = clean(*tag.title);
    if (!tag_artist && tag.artist) tag_artist = usable_artist(*tag.artist, stem, numbered.track);
    if (!tag_album && tag.album) tag_album = clean(*tag.album);
    if (!tag_album_artist && tag.album_artist) {
      tag_album_artist = usable_artist(*tag.album_artist, stem, numbered.track);
    }
    if (tag_track == 0) tag_track = tag.track_no;
    if (tag_disc == 0) tag_disc = tag.disc;
  }

  // Each field from the tags first, then the file name or the folders, then a fixed fallback.
  Resolved out;
  if (tag_title) {
    out.title = *tag_title;
  } else if (auto title = clean(name_title)) {
    out.title = std::move(*title);
  } else {
    out.title = kUntitled;
  }
  out.artist = tag_artist      ? *tag_artist
               : name_artist   ? *name_artist
               : artist_folder ? *artist_folder
                               : std::string(kUnknownArtist);
  out.album = tag_album ? *tag_album : album_folder ? *album_folder : std::string(kUnknownAlbum);
  // A folder such as "Various Artists" gives tracks by different artists one common album artist.
  // Any other artist folder is passed over here in favour of the track's own artist.
  if (tag_album_artist) {
    out.album_artist = *tag_album_artist;
  } else if (artist_folder && one_of(unicode_lower(*artist_folder), kVariousArtists)) {
    out.album_artist = *artist_folder;
  } else {
    out.album_artist = out.artist;
  }
  // Zero stands for a missing number in the tags, hence the tests against 0; a disc found nowhere
  // becomes 1.
  out.track_no = tag_track != 0 ? tag_track : numbered.track.value_or(0);
  out.disc = tag_disc != 0 ? tag_disc : disc_folder.value_or(1);
  // Only title, artist and album tags count here; an album artist or a number does not change the
  // source. "folder" is also chosen when the title came from the file name.
  if (tag_title && tag_artist && tag_album) {
    out.source = "tags";
  } else if (tag_title || tag_artist || tag_album) {
    out.source = "mixed";
  } else if (album_folder || artist_folder) {
    out.source = "folder";
  } else {
    out.source = "filename";
  }
  return out;
}

// SQLite's ADD COLUMN has no IF NOT EXISTS, so each column is looked up first and a repeated call
// changes nothing. The tracks table must already exist. Rows already present get revision 0, which
// differs from kRevision and so marks them for another reading.
void schema(core::db::Connection& connection) {
  static constexpr std::pair<const char*, const char*> kColumns[] = {
      {"metadata_revision", "INTEGER NOT NULL DEFAULT 0"},
      {"metadata_source", "TEXT NOT NULL DEFAULT 'stored'"},
  };
  for (const auto& [name, declaration] : kColumns) {
    auto exists = connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM pragma_table_info('tracks') WHERE name=?1)");
    exists.bind(1, name);
    exists.step();
    if (exists.integer(0) == 0) {
      connection.exec(std::string("ALTER TABLE tracks ADD COLUMN ") + name + " " + declaration);
    }
  }
}

}  // namespace metadata
