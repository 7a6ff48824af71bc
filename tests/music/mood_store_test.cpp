// The mood labels of tracks against a temporary database file.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "music/mood_store.hpp"
#include "support/music.hpp"

namespace {

TEST(MoodStore, StoresLabelsOnlyForTracksOfTheLibrary) {
  music_test::Library library;
  App& app = *library.app();
  const std::string first = library.add({.path = "a.mp3"});
  const std::string second = library.add({.path = "b.mp3"});

  EXPECT_EQ(moods::labels_of(app, first), "[]");
  EXPECT_EQ(moods::labels_of(app, "f00d"), std::nullopt);
  EXPECT_TRUE(moods::store_labels(app, first, R"(["Calm"])"));
  EXPECT_TRUE(moods::store_labels(app, first, R"(["Focus","Warm"])"));
  EXPECT_TRUE(moods::store_labels(app, second, R"([])"));
  EXPECT_FALSE(moods::store_labels(app, "f00d", R"(["Calm"])"));
  EXPECT_EQ(moods::labels_of(app, first), R"(["Focus","Warm"])");

  // A track that leaves the library takes its labels out of the list.
  library.exec("DELETE FROM tracks WHERE id='" + second + "'");
  using Items = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(moods::stored_labels(app), (Items{{first, R"(["Focus","Warm"])"}}));
}

}  // namespace
