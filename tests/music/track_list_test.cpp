// The track list kept in memory answers byte for byte what the SQL page answers,
// and a write to the library replaces it.
#include "music/track_list.hpp"
#include "music/handlers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/secrets.hpp"
#include "music/track_store.hpp"
#include "music/tracks.hpp"
#include "support/music.hpp"

namespace {

using music_test::Library;

music_test::Answer list(Library& library, const std::string& query) {
  auto request = music_test::request("/api/tracks", query);
  return music_test::call(tracks::list, library.app(), request);
}

// The page as the SQL reads it, rendered as the list always rendered it.
std::string sql_body(Library& library, bool favorite, std::int64_t offset) {
  tracks::TrackSearch search;
  search.pattern = "%%";
  search.favorite = favorite;
  search.offset = offset;
  const tracks::TrackPage page = tracks::find_tracks(*library.app(), search);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& track : page.tracks) rows.push_back(tracks::to_json(track));
  nlohmann::json answer;
  answer["total"] = page.total;
  answer["tracks"] = std::move(rows);
  return answer.dump();
}

// 450 tracks with every kind of tie the order has: artists and albums equal but
// for letter case, equal disc and track numbers, titles equal but for case and
// fully equal rows; favourites, a favourite flag other than 1, and companion
// files the list hides.
void fill(Library& library) {
  library.exec("BEGIN");
  for (int i = 0; i < 450; ++i) {
    music_test::Row row;
    row.path = "f" + std::to_string(i) + (i % 53 == 0 ? "/._hidden.mp3" : ".mp3");
    row.artist = i % 3 == 0 ? "artist " + std::to_string(i % 7) : "Artist " + std::to_string(i % 7);
    row.album = (i % 2 ? "Album " : "ALBUM ") + std::to_string(i % 5);
    row.disc = i % 2;
    row.track_no = i % 4;
    row.title = i % 11 == 0 ? "same" : (i % 2 ? "Title " : "title ") + std::to_string(i % 9);
    row.duration = i % 13 == 0 ? 0.0 : 60.5 + i;
    row.favorite = i % 17 == 0 ? 1 : (i % 61 == 0 ? 2 : 0);
    row.size = 1000 + i;
    library.add(row);
  }
  library.exec("COMMIT");
}

void expect_same_answers(Library& library) {
  for (const bool favorite : {false, true}) {
    for (const std::int64_t offset :
         {0LL, 1LL, 199LL, 200LL, 201LL, 399LL, 441LL, 442LL, 443LL, 1000LL, 4294967295LL}) {
      SCOPED_TRACE((favorite ? "favourites from " : "all from ") + std::to_string(offset));
      const std::string query =
          "offset=" + std::to_string(offset) + (favorite ? "&favorite=true" : "");
      // The first answer may compute the list; the second is read from memory.
      for (int round = 0; round < 2; ++round) {
        const auto answer = list(library, query);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(core::digest(answer.body), core::digest(sql_body(library, favorite, offset)));
      }
    }
  }
}

TEST(TrackListInMemory, AnswersByteForByteAsTheSqlPage) {
  Library library;
  fill(library);
  expect_same_answers(library);
  EXPECT_GT(tracks::kept_list_bytes(), 0u);
}

TEST(TrackListInMemory, AWriteToTheLibraryReplacesTheList) {
  Library library;
  fill(library);
  expect_same_answers(library);

  // A favourite marked through the list's own route, then rows added and
  // removed: each answer is that of the new state.
  const std::string first = nlohmann::json::parse(list(library, "").body)["tracks"][0]["id"];
  auto mark = music_test::post("/api/tracks/" + first + "/favorite", R"({"favorite":true})",
                               {{"id", first}});
  ASSERT_EQ(music_test::call(tracks::favorite, library.app(), mark).status, 200u);
  expect_same_answers(library);
  library.add({.path = "new.mp3", .title = "New", .artist = "aaa first"});
  expect_same_answers(library);
  library.exec("DELETE FROM tracks WHERE artist='Artist 3'");
  expect_same_answers(library);
}

TEST(TrackListInMemory, ARowThatCannotBeRenderedFailsOnlyThePagesHoldingIt) {
  Library library;
  fill(library);
  // Not UTF-8: the list was always refused (500) on the page holding it.
  library.add({.path = "bad.mp3", .title = "bad \xff title", .artist = "zzz last"});
  const auto first = list(library, "");
  EXPECT_EQ(first.status, 200u);
  EXPECT_EQ(core::digest(first.body), core::digest(sql_body(library, false, 0)));
  EXPECT_EQ(list(library, "offset=400").status, 500u);
  EXPECT_EQ(list(library, "offset=400").status, 500u);
}

}  // namespace
