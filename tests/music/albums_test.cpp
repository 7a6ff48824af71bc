/*
 * Calls the album list and detail handlers with built requests and checks the status, the JSON and
 * the ids they answer with. Apart from the id test, each test fills its own Library with rows, and
 * the handlers read that state through library.app(). Order within a test matters: a write or a
 * change of folders has to come before the request that should show it. Expected detail ids come
 * either from albums::album_id or from an earlier list answer, which ties the list, the detail
 * route and the id recipe together.
 */
#include "music/albums.hpp"
#include "music/handlers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/music.hpp"

namespace {

using music_test::Library;
using music_test::Row;
using Json = nlohmann::json;

// A query of nullopt sends no query string at all, unlike an empty one. The status check does not
// stop the test, so an error body that is not JSON makes parse throw right after it.
Json album_list(Library& library, std::optional<std::string> query) {
  auto request = music_test::request("/api/albums", std::move(query));
  const auto answer = music_test::call(albums::list_route, library.app(), request);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  return Json::parse(answer.body);
}

// The path is fixed text; the id reaches the handler through the parameter pair. The whole answer
// is returned because callers also check refusals.
music_test::Answer album_detail(Library& library, const std::string& id) {
  auto request = music_test::request("/api/albums/x/tracks", std::nullopt, {{"id", id}});
  return music_test::call(albums::detail_route, library.app(), request);
}

// "album / album_artist" of each listed album, in order.
std::vector<std::string> names(const Json& page) {
  // The page is const, so operator[] cannot add a missing key: "albums" and both names must be
  // present.
  std::vector<std::string> out;
  for (const auto& album : page["albums"]) {
    out.push_back(album["album"].get<std::string>() + " / " +
                  album["album_artist"].get<std::string>());
  }
  return out;
}

// The expected values are written out, so a change in how the three parts are joined or encoded
// fails here. The second case adds non-ASCII text and a non-empty third part.
TEST(AlbumId, FollowsTheByteRecipe) {
  EXPECT_EQ(albums::album_id("Artist", "Album", ""),
            "39b190c72f86083496f634667a019354be562c6dbecee2b6e21bd8a836868d89");
  EXPECT_EQ(albums::album_id("Ünïcode", "Ålbum", "x"),
            "790111cfbd62506bbe4a9a520924aa9776dd55a0adba9ad9dc3fbe54c7906883");
}

TEST(AlbumCatalog, GroupingAndNormalisation) {
  Library library;
  library.add({.path = "1.mp3", .album = "Same", .album_artist = "AA"});
  library.add({.path = "2.mp3", .album = "same", .album_artist = "AA"});
  // Trailing tab and line feed are dropped before grouping, so this track joins 1.mp3. The
  // no-break space of the next row is kept and makes an album of its own.
  library.add({.path = "3.mp3", .album = "Same\t\n", .album_artist = "AA"});
  library.add({.path = "4.mp3", .album = "Same\u00a0", .album_artist = "AA"});
  // Three spellings of "no album". They get the same shown title but are not merged: each track
  // stays an album by itself.
  library.add({.path = "5.mp3", .album = "N/A", .album_artist = "AA"});
  library.add({.path = "6.mp3", .album = "", .album_artist = "AA"});
  library.add({.path = "7.mp3", .album = "(Unknown)", .album_artist = "AA"});
  // With no album artist the track artist is used, and "-" counts as unknown, which gives "Unknown
  // artist".
  library.add({.path = "8.mp3", .artist = "-", .album = "Orphan", .album_artist = ""});
  // Grouping goes by album artist, not track artist: One and Two share "Mix / Various", while "Mix
  // / Other" stays apart.
  library.add({.path = "9.mp3", .artist = "One", .album = "Mix", .album_artist = "Various"});
  library.add({.path = "10.mp3", .artist = "Two", .album = "Mix", .album_artist = "Various"});
  library.add({.path = "11.mp3", .artist = "One", .album = "Mix", .album_artist = "Other"});

  const Json page = album_list(library, std::nullopt);
  // Eleven tracks make nine albums, because 1 and 3 share one and 9 and 10 share another.
  EXPECT_EQ(page["total"], 9);
  // Titles compare without ASCII case first, so "Same" and "same" tie and the exact text puts the
  // capital first. The title with the no-break space is longer and follows both.
  EXPECT_EQ(names(page), (std::vector<std::string>{
                             "Mix / Other", "Mix / Various", "Orphan / Unknown artist", "Same / AA",
                             "same / AA", "Same\u00a0 / AA", "Unknown album / AA",
                             "Unknown album / AA", "Unknown album / AA"}))
      << page.dump();
  for (const auto& album : page["albums"]) {
    SCOPED_TRACE(album.dump());
    const std::string title = album["album"];
    if (title == "Unknown album") {
      EXPECT_EQ(album["track_count"], 1);
      EXPECT_TRUE(album["album_unknown"]);
    }
    if (title == "Same") {
      EXPECT_EQ(album["track_count"], 2);  // the tab and line feed are trimmed
    }
    if (title == "Orphan") {
      EXPECT_TRUE(album["album_artist_unknown"]);
    }
    if (album["album_artist"] == "Various") {
      EXPECT_EQ(album["track_count"], 2);
    }
  }
}

TEST(AlbumCatalog, ExactShapeInDeclarationOrder) {
  Library library;
  const std::string first =
      library.add({.path = "a.mp3", .album = "Album", .album_artist = "Artist", .duration = 10});
  const std::string second =
      library.add({.path = "b.mp3", .album = "Album", .album_artist = "Artist", .duration = 0});
  // The test does not know which id sorts first, so it works out the smaller string, which is the
  // one expected as artwork_track_id.
  const std::string smallest = std::min(first, second);
  auto request = music_test::request("/api/albums", "offset=0");
  const auto answer = music_test::call(albums::list_route, library.app(), request);
  // Compared as raw text because parsing into nlohmann::json would sort the keys and lose their
  // order. Durations 10 and 0 give a known_duration of 10.0 and one unknown, so 0 means no known
  // length.
  EXPECT_EQ(
      answer.body,
      R"({"albums":[{"id":"39b190c72f86083496f634667a019354be562c6dbecee2b6e21bd8a836868d89",)"
      R"("album":"Album","album_artist":"Artist","artwork_track_id":")" +
          smallest +
          R"(","track_count":2,"known_duration":10.0,"unknown_duration_count":1,)"
          R"("album_unknown":false,"album_artist_unknown":false}],"total":1,"offset":0,"limit":60})");
}

TEST(AlbumCatalog, SearchSortAndPaging) {
  Library library;
  library.add({.path = "1.mp3",
               .title = "Guest",
               .artist = "Featured",
               .album = "Compilation",
               .album_artist = "Various"});
  library.add({.path = "2.mp3",
               .title = "Song",
               .artist = "Main",
               .album = "Compilation",
               .album_artist = "Various"});
  library.add({.path = "3.mp3", .artist = "beta", .album = "b side", .album_artist = ""});
  library.add({.path = "4.mp3", .artist = "Beta", .album = "A side", .album_artist = ""});
  library.add({.path = "5.mp3", .artist = "alpha", .album = "Zed", .album_artist = ""});

  // "Featured" is only the artist of one track, neither the album's title nor its album artist.
  // The search therefore looks at the tracks too, and ignores ASCII case.
  Json page = album_list(library, "q=featured");
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(names(page), std::vector<std::string>{"Compilation / Various"});

  page = album_list(library, "q=%20%20");  // only blanks: trimmed away, matches every album
  EXPECT_EQ(page["total"], 4);
  page = album_list(library, "q=%C2%A0Zed%E3%80%80");  // Unicode white space is trimmed too
  EXPECT_EQ(page["total"], 1);

  // "Beta" and "beta" tie without case, so the title decides: "A side" before "b side".
  page = album_list(library, "sort=artist");
  EXPECT_EQ(names(page), (std::vector<std::string>{"Zed / alpha", "A side / Beta", "b side / beta",
                                                   "Compilation / Various"}));
  // Skipping three of four albums leaves the last one, while total still counts every match and
  // not just the page.
  page = album_list(library, "sort=title&offset=3");
  EXPECT_EQ(names(page), std::vector<std::string>{"Zed / alpha"});
  EXPECT_EQ(page["total"], 4);
  EXPECT_EQ(page["offset"], 3);

  // Sort names are case-sensitive and may not be empty. 4294967296 is one more than 32 unsigned
  // bits can hold; 4294967295 is accepted further down.
  for (const char* query : {"sort=Title", "sort=", "offset=-1", "offset=4294967296"}) {
    SCOPED_TRACE(query);
    auto request = music_test::request("/api/albums", query);
    const auto answer = music_test::call(albums::list_route, library.app(), request);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string")) << answer.body;
  }
}

TEST(AlbumCatalog, OnlyConfiguredFoldersAndVisibleFilesCount) {
  Library library;
  library.add({.path = "a.mp3", .album = "Kept"});
  // A file name that starts with "._" is left out, even inside a configured folder.
  library.add({.path = "._a.mp3", .album = "Hidden"});
  library.add({.path = "/elsewhere/b.mp3", .album = "Elsewhere", .root = "/elsewhere"});
  const Json page = album_list(library, std::nullopt);
  EXPECT_EQ(names(page), std::vector<std::string>{"Kept / Artist"});
  const std::string kept = page["albums"][0]["id"];

  // The rows stay in the library; only the folder list is emptied. The id that was valid a moment
  // ago must then be refused by the detail route as well.
  library.set_roots({});
  EXPECT_EQ(album_list(library, std::nullopt)["total"], 0);
  const auto gone = album_detail(library, kept);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, R"({"error":"Album not found."})");
}

TEST(AlbumDetail, TracksInDiscTrackTitleOrder) {
  Library library;
  // Disc goes before track number, so "b" on disc 2 comes last despite being track 1. "a" and "B"
  // tie on disc 1, track 5, and the title decides without case; by bytes "B" would come first.
  library.add({.path = "1.mp3", .title = "b", .album = "X", .disc = 2, .track_no = 1});
  library.add({.path = "2.mp3", .title = "B", .album = "X", .disc = 1, .track_no = 5});
  library.add({.path = "3.mp3", .title = "a", .album = "X", .disc = 1, .track_no = 5});
  library.add({.path = "4.mp3", .title = "c", .album = "X", .disc = 1, .track_no = 2});
  library.add({.path = "5.mp3", .title = "z", .album = "Other"});
  const std::string id = albums::album_id("Artist", "X", "");
  const auto answer = album_detail(library, id);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // ordered_json keeps the keys as they were sent, which the key checks below depend on.
  const auto body = nlohmann::ordered_json::parse(answer.body);
  std::vector<std::string> order;
  for (const auto& track : body["tracks"]) order.push_back(track["title"]);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "B", "b"}));
  EXPECT_EQ(body["album"]["id"], id);
  // Tracks in declaration order, the album record first.
  EXPECT_EQ(body.begin().key(), "album");
  std::vector<std::string> keys;
  for (auto it = body["tracks"][0].begin(); it != body["tracks"][0].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "artist", "album", "album_artist",
                                            "track_no", "disc", "duration", "format", "size",
                                            "favorite", "modified", "metadata_source"}));

  // Wrong case, wrong length, other text and a well-formed id that no album has all get the same
  // 404 and body, so a caller cannot tell malformed from absent.
  for (const std::string& bad :
       {std::string(64, 'A'), std::string(63, 'a'), std::string("nope"), std::string(64, 'a')}) {
    SCOPED_TRACE(bad);
    const auto refused = album_detail(library, bad);
    EXPECT_EQ(refused.status, 404u);
    EXPECT_EQ(refused.body, R"({"error":"Album not found."})");
  }
}

TEST(AlbumDetail, UnknownAlbumIdFollowsItsTrack) {
  Library library;
  const std::string track = library.add({.path = "a.mp3", .album = "unknown"});
  const Json page = album_list(library, std::nullopt);
  // For an unknown album the id is built from the shown title, not the stored "unknown", and takes
  // the track id as its third part. This keeps such albums apart.
  EXPECT_EQ(page["albums"][0]["id"], albums::album_id("Artist", "Unknown album", track));
}

// The list without a search text is cut from the catalogue kept in memory once
// it is current; a write or a change of folders is seen by the next answer.
TEST(AlbumListInMemory, AnswersAsTheCatalogueAndSeesEveryWrite) {
  Library library;
  // One transaction around the 150 inserts saves a commit for each row.
  library.exec("BEGIN");
  // Every row is its own album. Tracks i and i + 75 share a title but never an artist: 0 gives
  // "ALBUM 0 / Artist 0" and 75 gives "ALBUM 0 / artist 5".
  for (int i = 0; i < 150; ++i) {
    library.add({.path = std::to_string(i) + ".mp3",
                 .artist = (i % 2 ? "artist " : "Artist ") + std::to_string(i % 7),
                 .album = (i % 3 ? "Album " : "ALBUM ") + std::to_string(i % 75)});
  }
  library.exec("COMMIT");
  int hidden = 0;
  // The offsets sit around the page size of 60, on the last of the 150 albums and at the largest
  // accepted value. The blank search is trimmed to none.
  for (const char* query : {"", "offset=59", "offset=60", "sort=artist&offset=61", "offset=149",
                            "q=%20&offset=120", "offset=4294967295"}) {
    SCOPED_TRACE(query);
    // A write the list does not show: the first answer computes the catalogue
    // on the pool, the second is cut from memory.
    library.add({.path = "._" + std::to_string(++hidden) + ".mp3"});
    auto request = music_test::request("/api/albums", query);
    const auto computed = music_test::call(albums::list_route, library.app(), request);
    const auto kept = music_test::call(albums::list_route, library.app(), request);
    // Without this check two equal error bodies would pass the comparison below.
    ASSERT_EQ(computed.status, 200u) << computed.body;
    EXPECT_EQ(kept.body, computed.body);
  }
  EXPECT_EQ(album_list(library, std::nullopt)["total"], 150);

  // Each write is seen at once: a rename, an added album, a removal, the folders.
  library.exec("UPDATE tracks SET album='Aardvark' WHERE album='Album 1'");
  EXPECT_EQ(names(album_list(library, std::nullopt))[0], "Aardvark / artist 1");
  library.add({.path = "new.mp3", .artist = "New", .album = "0 first"});
  EXPECT_EQ(names(album_list(library, std::nullopt))[0], "0 first / New");
  EXPECT_EQ(album_list(library, std::nullopt)["total"], 151);
  library.exec("DELETE FROM tracks WHERE path LIKE '%new.mp3'");
  EXPECT_EQ(album_list(library, std::nullopt)["total"], 150);
  library.set_roots({});
  EXPECT_EQ(album_list(library, "offset=60")["total"], 0);
}

}  // namespace
