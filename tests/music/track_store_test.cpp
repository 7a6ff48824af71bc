// The track rows other folders read, against a temporary database file.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "music/track_store.hpp"
#include "support/music.hpp"

namespace {

// The rows cover the three states a stored duration can have: a real number, zero, and a value
// that is not a number.
TEST(TrackStore, CountsKnownIdsAndReadsDurations) {
  music_test::Library library;
  App& app = *library.app();
  const std::string first = library.add({.path = "a.mp3", .duration = 61.5});
  const std::string second = library.add({.path = "b.mp3"});
  const std::string zero = library.add({.path = "c.mp3", .duration = 0});
  // SQLite keeps text that cannot be converted to a number as text, so this row has a duration
  // that is present yet unusable.
  library.exec("UPDATE tracks SET duration='long' WHERE id='" + second + "'");
  struct Case {
    const char* name;
    std::set<std::string> ids;
    std::size_t known;
  };
  // The last case passes three ids and counts one: the quoted text is compared as an id and
  // matches nothing, and the duration checks below still find the rows.
  const Case cases[] = {
      {"none", {}, 0},
      {"all", {first, second, zero}, 3},
      {"unknown ids ignored", {first, "f00d", "'); DROP TABLE tracks; --"}, 1},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(tracks::count_known(app, item.ids), item.known);
  }
  EXPECT_EQ(tracks::stored_duration(app, first), 61.5);
  // Zero is a stored value and must come back as 0.0, distinct from the empty result for a bad
  // value or an unknown id.
  EXPECT_EQ(tracks::stored_duration(app, zero), 0.0);
  EXPECT_EQ(tracks::stored_duration(app, second), std::nullopt);  // text, not a number
  EXPECT_EQ(tracks::stored_duration(app, "f00d"), std::nullopt);
}

TEST(TrackStore, FindsTheAlbumAndItsMatesInAlbumOrder) {
  music_test::Library library;
  App& app = *library.app();
  const std::string opener =
      library.add({.path = "1.mp3", .album = "Blue", .album_artist = "Band", .track_no = 1});
  // Track 3 goes in before track 2, so insertion order alone would give the wrong answer.
  const std::string third =
      library.add({.path = "3.mp3", .album = "Blue", .album_artist = "Band", .track_no = 3});
  const std::string second =
      library.add({.path = "2.mp3", .album = "Blue", .album_artist = "Band", .track_no = 2});
  // Track 1 of disc 2 must come after track 3 of disc 1, which shows that the disc is compared
  // first.
  const std::string closer = library.add(
      {.path = "4.mp3", .album = "Blue", .album_artist = "Band", .disc = 2, .track_no = 1});
  // The next two rows share the title "Blue" but differ in album artist or root, and either
  // difference keeps them out.
  library.add({.path = "other.mp3", .album = "Blue", .album_artist = "Other"});
  library.add({.path = "elsewhere.mp3", .album = "Blue", .album_artist = "Band", .root = "/x"});
  for (int i = 0; i < 20; ++i) {
    library.add({.path = "many" + std::to_string(i) + ".mp3", .album = "Many"});
  }

  const auto place = tracks::album_place(app, opener);
  ASSERT_TRUE(place);
  EXPECT_EQ(place->root, library.music().string());
  EXPECT_EQ(place->album, "Blue");
  EXPECT_EQ(place->album_artist, "Band");
  EXPECT_EQ(tracks::album_place(app, "f00d"), std::nullopt);

  // The track asked about is not among its own mates.
  EXPECT_EQ(tracks::album_mates(app, *place, opener),
            (std::vector<std::string>{second, third, closer}));
  const std::string many = library.add({.path = "many.mp3", .album = "Many"});
  const auto many_place = tracks::album_place(app, many);
  ASSERT_TRUE(many_place);
  // The album has 21 tracks, so 20 mates qualify, but at most 12 are returned.
  EXPECT_EQ(tracks::album_mates(app, *many_place, many).size(), 12u);
}

}  // namespace
