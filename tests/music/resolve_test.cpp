/*
 * Checks how a track's title, artist, album and numbers are settled from its tags, its file name
 * and the folders between it and the music folder. A table of cases feeds metadata::resolve() and
 * each field of the result is compared; a second, smaller table covers metadata::clean(), which
 * decides whether a single value is usable. The paths are plain text, so no such files have to
 * exist. A new rule is best added as a case with a name, since the name is what a failure reports.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "music/metadata.hpp"

namespace {

using metadata::Tag;

struct Expected {
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  // Tells where title, artist and album came from: tags when all three are from tags, mixed when
  // just some are, folder when none is but a folder gave the artist or album, and filename
  // otherwise. The album artist does not count: with the tags T, A and Hits the source is tags,
  // although VA comes from the folder.
  std::string source;
  // 0 means that neither a tag nor the file name gave a number.
  std::uint32_t track_no;
  // 1 when neither a tag nor a disc folder gives a number.
  std::uint32_t disc;
};

struct Case {
  const char* name;
  std::string file;
  std::string root;
  // In order of preference. Each value is taken from the first tag that has a usable one, so with
  // two tags the album can come from the first and the title from the second.
  std::vector<Tag> tags;
  Expected expected;
};

// Builds a tag from the values a case cares about. nullopt is a field the tag lacks, an empty
// string one that is there but unusable; a number of 0 counts as not given.
Tag tag(std::optional<std::string> title, std::optional<std::string> artist,
        std::optional<std::string> album, std::optional<std::string> album_artist = std::nullopt,
        std::uint32_t track_no = 0, std::uint32_t disc = 0) {
  return Tag{std::move(title),        std::move(artist), std::move(album),
             std::move(album_artist), track_no,          disc};
}

// The folder cases read upwards from the file. In /M/Album/CD 2/03 Song.flac the CD 2 folder gives
// disc 2 and is passed over, so Album is the album; that lies directly in /M, which leaves no
// folder for the artist. Disc 0, Disc 100 and a bare CD are no disc folders and become albums
// instead. Names such as Downloads or Songs are passed over in any letter case.
const std::vector<Case>& cases() {
  // In 07 - Band - Tune the number comes off first as track 7, then the two remaining pieces
  // become artist and title. 1999 has too many digits for a track number, so it becomes the artist
  // and the track stays 0. An artist tag that repeats a numbered stem, such as 01 SONG for 01
  // Song, or its padded number 01, is refused, while a plain 1, or song for the unnumbered stem
  // Song, is kept.
  static const std::vector<Case> table = {
      {"artist and album folders, numbered name",
       "/M/Artist/Album/01 - Song.mp3",
       "/M",
       {},
       {"Song", "Artist", "Album", "Artist", "folder", 1, 1}},
      {"disc folder under an album directly in the music folder",
       "/M/Album/CD 2/03 Song.flac",
       "/M",
       {},
       {"Song", "Unknown artist", "Album", "Unknown artist", "folder", 3, 2}},
      {"various artists folder and artist in the name",
       "/M/Various Artists/Hits/07 - Band - Tune.mp3",
       "/M",
       {},
       {"Tune", "Band", "Hits", "Various Artists", "folder", 7, 1}},
      {"file directly in the music folder",
       "/M/01 Song.mp3",
       "/M",
       {},
       {"Song", "Unknown artist", "Unknown album", "Unknown artist", "filename", 1, 1}},
      {"four digits are no track number",
       "/M/1999 - Title.mp3",
       "/M",
       {},
       {"Title", "1999", "Unknown album", "1999", "filename", 0, 1}},
      {"full tags",
       "/M/Artist/Album/01 x.mp3",
       "/M",
       {tag("T", "A", "Al")},
       {"T", "A", "Al", "A", "tags", 1, 1}},
      {"empty album tag takes the album folder",
       "/M/Artist/Album/01 x.mp3",
       "/M",
       {tag("T", "A", "")},
       {"T", "A", "Album", "A", "mixed", 1, 1}},
      {"placeholder artists and blank title",
       "/M/Artist/Album/02 Song.mp3",
       "/M",
       {tag("   ", "Unknown Artist", "N/A"), tag(std::nullopt, "n/a", "<UNKNOWN>")},
       {"Song", "Artist", "Album", "Artist", "folder", 2, 1}},
      {"a line break or a C1 control makes a value absent",
       "/M/Artist/Album/Song.mp3",
       "/M",
       {tag("Two\nLines", "Band\u0085Name", "Al")},
       {"Song", "Artist", "Al", "Artist", "mixed", 0, 1}},
      {"Unicode white space is trimmed",
       "/M/Song.mp3",
       "/M",
       {tag("\u00a0\u3000Hello\t", " Band ", "\u2003Al")},
       {"Hello", "Band", "Al", "Band", "tags", 0, 1}},
      {"generic folder names are not names",
       "/M/Downloads/Library/Song.mp3",
       "/M",
       {},
       {"Song", "Unknown artist", "Unknown album", "Unknown artist", "filename", 0, 1}},
      {"generic names ignore case",
       "/M/MUSIC/Songs/Song.mp3",
       "/M",
       {},
       {"Song", "Unknown artist", "Unknown album", "Unknown artist", "filename", 0, 1}},
      {"disc number over 99 is an album folder",
       "/M/Artist/Disc 100/01 x.mp3",
       "/M",
       {},
       {"x", "Artist", "Disc 100", "Artist", "folder", 1, 1}},
      {"a bare prefix is an album folder",
       "/M/Artist/CD/01 x.mp3",
       "/M",
       {},
       {"x", "Artist", "CD", "Artist", "folder", 1, 1}},
      {"disc 0 is an album folder",
       "/M/Artist/Disc 0/x.mp3",
       "/M",
       {},
       {"x", "Artist", "Disc 0", "Artist", "folder", 0, 1}},
      {"disc folder directly in the music folder",
       "/M/Disc 2/01 x.mp3",
       "/M",
       {},
       {"x", "Unknown artist", "Unknown album", "Unknown artist", "filename", 1, 2}},
      {"disc folder spellings",
       "/M/Artist/Album/disk_-04-/x.mp3",
       "/M",
       {},
       {"x", "Artist", "Album", "Artist", "folder", 0, 4}},
      {"tag artist equal to the numbered stem is refused",
       "/M/Artist/Album/01 Song.mp3",
       "/M",
       {tag(std::nullopt, "01 SONG", std::nullopt)},
       {"Song", "Artist", "Album", "Artist", "folder", 1, 1}},
      {"tag artist equal to an unnumbered stem is kept",
       "/M/Artist/Album/Song.mp3",
       "/M",
       {tag(std::nullopt, "song", std::nullopt)},
       {"Song", "song", "Album", "song", "mixed", 0, 1}},
      {"zero-padded track number as artist is refused",
       "/M/Artist/Album/01 Song.mp3",
       "/M",
       {tag(std::nullopt, "01", std::nullopt)},
       {"Song", "Artist", "Album", "Artist", "folder", 1, 1}},
      {"unpadded number as artist is kept",
       "/M/Artist/Album/01 Song.mp3",
       "/M",
       {tag(std::nullopt, "1", std::nullopt)},
       {"Song", "1", "Album", "1", "mixed", 1, 1}},
      {"zero tag numbers fall back to name and disc folder",
       "/M/A/Album/CD2/05 x.mp3",
       "/M",
       {tag("T", std::nullopt, std::nullopt, std::nullopt, 0, 0)},
       {"T", "A", "Album", "A", "mixed", 5, 2}},
      {"tag numbers win over name and folder",
       "/M/A/Album/CD2/05 x.mp3",
       "/M",
       {tag(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0, 0),
        tag(std::nullopt, std::nullopt, std::nullopt, std::nullopt, 9, 3)},
       {"x", "A", "Album", "A", "folder", 9, 3}},
      {"each value from the first tag that has a usable one",
       "/M/x.mp3",
       "/M",
       {tag(std::nullopt, "-", "Al1"), tag("T2", "A2", "Al2", "AA2")},
       {"T2", "A2", "Al1", "AA2", "tags", 0, 1}},
      {"tag album artist through the artist rules",
       "/M/VA/Hits/01 x.mp3",
       "/M",
       {tag("T", "A", "Hits", "unknown")},
       {"T", "A", "Hits", "VA", "tags", 1, 1}},
      {"digits without a separator",
       "/M/05Song.mp3",
       "/M",
       {},
       {"05Song", "Unknown artist", "Unknown album", "Unknown artist", "filename", 0, 1}},
      {"digits only",
       "/M/01.mp3",
       "/M",
       {},
       {"01", "Unknown artist", "Unknown album", "Unknown artist", "filename", 0, 1}},
      {"separators then nothing",
       "/M/01 - .mp3",
       "/M",
       {},
       {"Untitled track", "01", "Unknown album", "01", "filename", 0, 1}},
      {"underscore, dot and ideographic space separate",
       "/M/07._\u3000Song.mp3",
       "/M",
       {},
       {"Song", "Unknown artist", "Unknown album", "Unknown artist", "filename", 7, 1}},
      {"three pieces split no artist",
       "/M/a - b - c.mp3",
       "/M",
       {},
       {"a - b - c", "Unknown artist", "Unknown album", "Unknown artist", "filename", 0, 1}},
      {"only the last extension goes",
       "/M/Live.At.Home.flac",
       "/M",
       {},
       {"Live.At.Home", "Unknown artist", "Unknown album", "Unknown artist", "filename", 0, 1}},
      {"file outside the music folder",
       "/Other/A/B/x.mp3",
       "/M",
       {},
       {"x", "Unknown artist", "Unknown album", "Unknown artist", "filename", 0, 1}},
      {"music folder with a trailing slash",
       "/M/Artist/Album/x.mp3",
       "/M/",
       {},
       {"x", "Artist", "Album", "Artist", "folder", 0, 1}},
      {"artist folder name that is not UTF-8",
       "/M/\xff/Album/x.mp3",
       "/M",
       {},
       {"x", "Unknown artist", "Album", "Unknown artist", "folder", 0, 1}},
      {"stem that is not UTF-8 is decoded lossily",
       "/M/\xffSong.mp3",
       "/M",
       {},
       {"\uFFFDSong", "Unknown artist", "Unknown album", "Unknown artist", "filename", 0, 1}},
      {"relative file with no folder",
       "x.mp3",
       "/M",
       {},
       {"x", "Unknown artist", "Unknown album", "Unknown artist", "filename", 0, 1}},
  };
  return table;
}

TEST(MetadataResolve, CaseTable) {
  for (const Case& c : cases()) {
    // Puts the case name into each failure, as the checks below look the same for the whole table.
    SCOPED_TRACE(c.name);
    const metadata::Resolved got = metadata::resolve(c.file, c.root, c.tags);
    EXPECT_EQ(got.title, c.expected.title);
    EXPECT_EQ(got.artist, c.expected.artist);
    EXPECT_EQ(got.album, c.expected.album);
    EXPECT_EQ(got.album_artist, c.expected.album_artist);
    EXPECT_EQ(got.source, c.expected.source);
    EXPECT_EQ(got.track_no, c.expected.track_no);
    EXPECT_EQ(got.disc, c.expected.disc);
  }
}

// clean() trims the value and gives nullopt when nothing usable is left. A placeholder has to be
// the whole value, in any letter case: UNKNOWN is dropped, Unknowns is kept. A control character
// such as \x7f makes the value absent instead of being cut off, and letters beyond ASCII pass
// unchanged.
TEST(MetadataClean, Values) {
  const std::pair<std::string, std::optional<std::string>> table[] = {
      {"  Name ", "Name"},       {"", std::nullopt},          {" \t\n", std::nullopt},
      {"UNKNOWN", std::nullopt}, {"(Unknown)", std::nullopt}, {"Null", std::nullopt},
      {"a\x7f", std::nullopt},   {"Unknowns", "Unknowns"},    {"\u00c9mile", "\u00c9mile"},
  };
  for (const auto& [input, expected] : table) {
    SCOPED_TRACE(input);
    EXPECT_EQ(metadata::clean(input), expected);
  }
}

}  // namespace
