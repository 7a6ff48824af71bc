/*
 * Sends in-process requests to the track listing and favourite handlers and checks status, body
 * text and order. Each test fills a fresh library with rows, some of them damaged afterwards by
 * direct SQL, and calls the handler without going through a router. The favourite test changes
 * marks through one handler and reads the effect back through the other, so the two must agree on
 * the same stored mark.
 */
#include "music/tracks.hpp"
#include "music/handlers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/secrets.hpp"
#include "support/music.hpp"

namespace {

using music_test::Library;
using music_test::Row;
using Json = nlohmann::json;

// Keeps the order of the answer, so callers can check sorting as well as content. The parsed
// answer must hold a "tracks" array whose entries have a text title.
std::vector<std::string> titles(const Json& answer) {
  std::vector<std::string> out;
  for (const auto& track : answer["tracks"]) out.push_back(track["title"].get<std::string>());
  return out;
}

// The query is sent as written, so callers percent-encode it themselves. An empty optional means a
// request without a query, which lists everything.
music_test::Answer list(Library& library, std::optional<std::string> query) {
  auto request = music_test::request("/api/tracks", std::move(query));
  return music_test::call(tracks::list, library.app(), request);
}

TEST(TrackList, SearchMatchesLiterallyAndOnlyTitleArtistAlbum) {
  Library library;
  // The first six rows form three pairs, each with a twin that would also match if the special
  // character were treated as a wildcard or dropped. For example, "0%25" decodes to "0%", which as
  // a pattern would also find the "0" in "1000 Pure".
  library.add({.path = "a.mp3", .title = "100% Pure"});
  library.add({.path = "b.mp3", .title = "1000 Pure"});
  library.add({.path = "c.mp3", .title = "snake_case"});
  library.add({.path = "d.mp3", .title = "snakeXcase"});
  library.add({.path = "e.mp3", .title = "back\\slash"});
  library.add({.path = "f.mp3", .title = "backslash"});
  library.add({.path = "g.mp3", .title = "Blue Song", .artist = "Someone"});
  // The searched words stand only in the album artist, so an empty result shows that this field is
  // left out of the search.
  library.add({.path = "h.mp3", .title = "Hidden", .album_artist = "Only Here"});
  library.add({.path = "i.mp3", .title = "Other", .album = "Blue Album"});

  struct Case {
    const char* name;
    const char* query;
    std::vector<std::string> expected;
  };
  // In "not trimmed" the query decodes to " Blue" with a leading space. No row has a space before
  // "Blue", so trimming would show up as two unexpected matches.
  const Case cases[] = {
      {"percent is literal", "q=0%25", {"100% Pure"}},
      {"underscore is literal", "q=e_c", {"snake_case"}},
      {"backslash is literal", "q=k%5Cs", {"back\\slash"}},
      {"ASCII case folds", "q=BLUE", {"Other", "Blue Song"}},
      {"not trimmed", "q=%20Blue", {}},
      {"album artist is not searched", "q=Only%20Here", {}},
      {"empty matches all",
       "q=",
       {"100% Pure", "1000 Pure", "snake_case", "snakeXcase", "back\\slash", "backslash",
        "Blue Song", "Hidden", "Other"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto answer = list(library, test.query);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    const Json body = Json::parse(answer.body);
    auto found = titles(body);
    auto expected = test.expected;
    // Only membership matters here, so both sides are sorted. The order of the answer has its own
    // test.
    std::sort(found.begin(), found.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    // The total must follow the search and not count the whole library.
    EXPECT_EQ(body["total"], expected.size());
  }
}

TEST(TrackList, TenKilobytesOfSearchTextIsJustText) {
  Library library;
  library.add({.path = "a.mp3", .title = "a"});
  std::string query = "q=";
  // Each round adds 8 encoded characters that decode to 4. With the 5000 letters added next, the
  // decoded text is 10,000 bytes long, and it must simply match nothing instead of causing an
  // error.
  for (int i = 0; i < 1250; ++i) query += "a%25_%5C";  // "a%_\" 1250 times: 5 KB decoded
  for (int i = 0; i < 5000; ++i) query += "b";
  const auto answer = list(library, query);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(Json::parse(answer.body)["total"], 0);
}

TEST(TrackList, OrderPagingAndFavouriteFilter) {
  Library library;
  // Inserted out of order; expected order: artist, album (ASCII case ignored),
  // disc, track number, title.
  library.add({.path = "5.mp3", .title = "t5", .artist = "b", .album = "x", .track_no = 1});
  library.add(
      {.path = "4.mp3", .title = "t4", .artist = "A", .album = "y", .disc = 2, .track_no = 1});
  library.add(
      {.path = "3.mp3", .title = "t3", .artist = "a", .album = "Y", .disc = 1, .track_no = 2});
  library.add(
      {.path = "2.mp3", .title = "T2", .artist = "a", .album = "y", .disc = 1, .track_no = 1});
  library.add(
      {.path = "1.mp3", .title = "t1", .artist = "A", .album = "Y", .disc = 1, .track_no = 1});
  // Album "X" sorts before "Y", so this row leads the artist "a" group although it was added last.
  library.add({.path = "0.mp3", .title = "t0", .artist = "a", .album = "X", .favorite = 1});
  Json body = Json::parse(list(library, std::nullopt).body);
  // "t1" and "T2" tie on artist, album, disc and track number, so the title decides. By byte value
  // "T2" would come first, so case is ignored there too. "t4" follows "t3" because disc 2 outranks
  // its lower track number.
  EXPECT_EQ(titles(body), (std::vector<std::string>{"t0", "t1", "T2", "t3", "t4", "t5"}));

  body = Json::parse(list(library, "favorite=true").body);
  EXPECT_EQ(titles(body), std::vector<std::string>{"t0"});
  EXPECT_EQ(body["total"], 1);

  // Together with the six rows above this makes 250, enough for one full page of 200 and a rest of
  // 50.
  for (int i = 0; i < 244; ++i)
    library.add({.path = "more/" + std::to_string(i) + ".mp3", .artist = "z"});
  struct Case {
    const char* query;
    std::size_t page;
  };
  // An offset past the end is not an error: the page is empty and the total stays 250. The last
  // offset is the largest 32-bit unsigned value, and one more is refused as malformed.
  for (const Case& test : {Case{"offset=0", 200}, Case{"offset=200", 50}, Case{"offset=400", 0},
                           Case{"offset=4294967295", 0}}) {
    SCOPED_TRACE(test.query);
    body = Json::parse(list(library, test.query).body);
    EXPECT_EQ(body["total"], 250);
    EXPECT_EQ(body["tracks"].size(), test.page);
  }
}

TEST(TrackList, HiddenCompanionFilesAreNeitherListedNorCounted) {
  Library library;
  library.add({.path = "Album/song.mp3", .title = "Visible"});
  // A row is hidden when its file name starts with "._" or when a whole folder name is "__MACOSX",
  // with either slash as separator. "not__MACOSX" only contains that name, so it stays visible and
  // the total is 2.
  const std::string hidden = library.add({.path = "Album/._song.mp3", .title = "Visible"});
  library.add({.path = "__MACOSX/Album/song.mp3", .title = "Visible"});
  library.add({.path = "C:\\x\\__MACOSX\\song.mp3", .title = "Visible"});
  library.add({.path = "C:\\x\\._song.mp3", .title = "Visible"});
  library.add({.path = "Album/not__MACOSX/song.mp3", .title = "Visible"});
  const Json body = Json::parse(list(library, "q=Visible").body);
  EXPECT_EQ(body["total"], 2);
  // The same without a search text, where the count is read from the indexes.
  const Json all = Json::parse(list(library, std::nullopt).body);
  EXPECT_EQ(all["total"], 2);
  EXPECT_EQ(all["tracks"].size(), 2u);
  // Its favourite mark can still be set by id.
  auto mark = music_test::post("/api/tracks/x/favorite", R"({"favorite":true})", {{"id", hidden}});
  EXPECT_EQ(music_test::call(tracks::favorite, library.app(), mark).body, R"({"ok":true})");
}

TEST(TrackList, ExactShapeWithSortedKeys) {
  Library library;
  library.add({.path = "a.mp3",
               .title = "T",
               .artist = "Ar",
               .album = "Al",
               .album_artist = "AA",
               .disc = 2,
               .track_no = 3,
               .duration = 12.5,
               .format = "FLAC",
               .size = 4096,
               .modified = 1700000001,
               .favorite = 1});
  // The id is the digest of the full path, which depends on where this library's folder lies, so
  // it is computed here and not written out.
  const std::string id = core::digest((library.music() / "a.mp3").string());
  // The raw text is compared, not parsed JSON, so key order, spacing and number forms such as 12.5
  // all count. A new or renamed field fails this test.
  EXPECT_EQ(list(library, std::nullopt).body,
            R"({"total":1,"tracks":[{"album":"Al","album_artist":"AA","artist":"Ar","disc":2,)"
            R"("duration":12.5,"favorite":true,"format":"FLAC","id":")" +
                id +
                R"(","metadata_source":"tags","modified":1700000001,"size":4096,"title":"T",)"
                R"("track_no":3}]})");
}

TEST(TrackList, MalformedQueriesAreRefusedByTheFramework) {
  Library library;
  // The offset must fit 32 unsigned bits, and 4294967296 is one too many. Only lower-case words
  // are taken as booleans, an empty value is not read as zero, and a repeated key is refused.
  const char* queries[] = {"offset=-1",  "offset=4294967296", "offset=abc",       "offset=",
                           "favorite=1", "favorite=TRUE",     "offset=1&offset=2"};
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    const auto answer = list(library, query);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_TRUE(answer.body.starts_with("Failed to deserialize query string")) << answer.body;
  }
}

TEST(TrackList, StoredValuesThatDoNotFitAreAServerError) {
  for (const char* update :
       {"UPDATE tracks SET size=-1", "UPDATE tracks SET track_no=4294967296"}) {
    SCOPED_TRACE(update);
    // A new library for each update leaves exactly one bad value in the table, so each failure can
    // be traced to it.
    Library library;
    library.add({.path = "a.mp3"});
    library.exec(update);
    const auto answer = list(library, std::nullopt);
    EXPECT_EQ(answer.status, 500u);
    // The client gets the same general text for both values and does not learn which column was
    // wrong.
    EXPECT_EQ(answer.body, R"({"error":"Operation failed; see the server log."})");
  }
}

TEST(Favorite, SetsTheMarkAndRefusesUnknownIdsAndBadBodies) {
  Library library;
  const std::string id = library.add({.path = "a.mp3"});
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    // When false, the content type header is removed before the request is sent.
    bool json_type;
    unsigned status;
    std::string answer_start;
  };
  // The statuses separate three kinds of bad body: 415 for a missing content type, 400 for text
  // that is not JSON, and 422 for JSON of the wrong shape. Setting a mark twice succeeds, and an
  // extra member such as "other" is ignored.
  const Case cases[] = {
      {"set", id, R"({"favorite":true})", true, 200, R"({"ok":true})"},
      {"set again", id, R"({"favorite":true,"other":1})", true, 200, R"({"ok":true})"},
      {"unknown id", std::string(64, 'a'), R"({"favorite":true})", true, 404,
       R"({"error":"Track not found."})"},
      {"no JSON type", id, R"({"favorite":true})", false, 415, "Expected request with"},
      {"malformed", id, R"({"favorite":)", true, 400, "Failed to parse the request body as JSON"},
      {"not boolean", id, R"({"favorite":1})", true, 422, "Failed to deserialize the JSON body"},
      {"missing", id, R"({})", true, 422, "Failed to deserialize the JSON body"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The handler is called directly, so the id comes from the parameter pair at the end and not
    // from the "x" in the path.
    auto request = music_test::post("/api/tracks/x/favorite", test.body, {{"id", test.id}});
    if (!test.json_type) request.headers.erase(boost::beast::http::field::content_type);
    const auto answer = music_test::call(tracks::favorite, library.app(), request);
    EXPECT_EQ(answer.status, test.status);
    EXPECT_TRUE(answer.body.starts_with(test.answer_start)) << answer.body;
  }
  // The two successful calls leave a single favourite, and the refused requests after them have
  // not disturbed it.
  EXPECT_EQ(Json::parse(list(library, "favorite=true").body)["total"], 1);
  auto clear = music_test::post("/api/tracks/x/favorite", R"({"favorite":false})", {{"id", id}});
  music_test::call(tracks::favorite, library.app(), clear);
  EXPECT_EQ(Json::parse(list(library, "favorite=true").body)["total"], 0);
}

}  // namespace
