/*
 * Checks the handlers that save, get and list the mood labels of tracks, comparing their status
 * and exact JSON text. Labels are stored through save() and read back through get() or
 * moods::list, so the tests cover the whole way through the database. Rows are changed by SQL
 * where a handler could not bring about the state needed.
 */
#include "music/moods.hpp"
#include "music/handlers.hpp"

#include <gtest/gtest.h>

#include "support/music.hpp"

namespace {

using music_test::Library;

// The handler takes the track from the id parameter; the x in the address stands for no track.
music_test::Answer save(Library& library, const std::string& id, const std::string& body) {
  auto request = music_test::post("/api/tracks/x/moods", body, {{"id", id}});
  return music_test::call(moods::save, library.app(), request);
}

music_test::Answer get(Library& library, const std::string& id) {
  auto request = music_test::request("/api/tracks/x/moods", std::nullopt, {{"id", id}});
  return music_test::call(moods::get, library.app(), request);
}

TEST(Moods, SaveValidatesSortsAndDeduplicates) {
  Library library;
  const std::string id = library.add({.path = "a.mp3"});
  const std::string bad = R"({"error":"Choose one of the available mood labels."})";
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // Ten entries are refused although they would shrink to one label, so the limit applies to the
  // list as sent, before repeats are dropped. An empty answer means that the body is not compared.
  const Case cases[] = {
      {"sorted without repeats", id, R"({"moods":["Focus","Calm","Focus"]})", 200,
       R"({"moods":["Calm","Focus"]})"},
      {"labels with blanks", id, R"({"moods":["Rainy day","Late night"]})", 200,
       R"({"moods":["Late night","Rainy day"]})"},
      {"ten repeated entries", id,
       R"({"moods":["Calm","Calm","Calm","Calm","Calm","Calm","Calm","Calm","Calm","Calm"]})", 400,
       bad},
      {"other letter case", id, R"({"moods":["calm"]})", 400, bad},
      {"unknown label", id, R"({"moods":["Angry"]})", 400, bad},
      {"unknown track", std::string(64, 'f'), R"({"moods":["Calm"]})", 404,
       R"({"error":"Track not found."})"},
      {"not a list", id, R"({"moods":"Calm"})", 422, ""},
      {"empty list", id, R"({"moods":[]})", 200, R"({"moods":[]})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto answer = save(library, test.id, test.body);
    EXPECT_EQ(answer.status, test.status) << answer.body;
    if (!test.answer.empty()) {
      EXPECT_EQ(answer.body, test.answer);
    }
  }
  // The refused saves changed nothing; the empty list is stored as such.
  EXPECT_EQ(get(library, id).body, R"({"moods":[]})");
}

TEST(Moods, GetAndListOnlyExistingTracks) {
  Library library;
  const std::string kept = library.add({.path = "a.mp3"});
  const std::string gone = library.add({.path = "b.mp3"});
  const std::string unlabelled = library.add({.path = "c.mp3"});
  save(library, kept, R"({"moods":["Warm"]})");
  save(library, gone, R"({"moods":["Calm"]})");
  // Removes the track behind the handlers' back; its saved labels must then show up neither in get
  // nor in the list.
  library.exec("DELETE FROM tracks WHERE id='" + gone + "'");

  EXPECT_EQ(get(library, kept).body, R"({"moods":["Warm"]})");
  EXPECT_EQ(get(library, unlabelled).body, R"({"moods":[]})");
  const auto missing = get(library, gone);
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error":"Track not found."})");

  auto request = music_test::request("/api/moods");
  EXPECT_EQ(music_test::call(moods::list, library.app(), request).body,
            R"({"items":{")" + kept + R"(":["Warm"]}})");

  // Stored text that is not JSON fails the whole list with 500 instead of leaving out the entry.
  library.exec("UPDATE track_moods SET labels='not json'");
  const auto broken = music_test::call(moods::list, library.app(), request);
  EXPECT_EQ(broken.status, 500u);
}

}  // namespace
