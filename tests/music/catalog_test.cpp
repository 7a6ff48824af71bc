// The album catalogue kept in memory answers exactly what the catalogue's SQL
// answers, and a new state of the library or of the folder list replaces it.
#include "music/catalog.hpp"
#include "music/handlers.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/music.hpp"

namespace {

using music_test::Library;
using Json = nlohmann::json;

// The query is always sent, even when empty, and success is expected; refusals are checked by
// calling the handler directly.
Json album_list(Library& library, const std::string& query) {
  auto request = music_test::request("/api/albums", query);
  const auto answer = music_test::call(albums::list_route, library.app(), request);
  EXPECT_EQ(answer.status, 200u) << answer.body;
  return Json::parse(answer.body);
}

// The page as the catalogue's SQL gives it: its total and "album / artist"
// rows.
std::pair<std::uint64_t, std::vector<std::string>> sql_page(Library& library,
                                                            const std::string& text,
                                                            albums::AlbumSort sort,
                                                            std::uint32_t offset) {
  // Only the library's own music folder is passed, so the result matches the handler's only while
  // the folder list has not been changed.
  const std::string roots = albums::roots_json({library.music()});
  // The outer percent signs are the wildcards, while the text between them is escaped to stand for
  // itself. An empty text gives "%%", which matches every album.
  const std::string pattern = "%" + core::db::like_escape(text) + "%";
  // NOCASE folds ASCII letters only, so the exact texts follow as tie-breakers and unknown_track
  // separates albums with equal names. Without a full order, pages cut by LIMIT and OFFSET could
  // differ between runs.
  const std::string order = sort == albums::AlbumSort::kTitle
                                ? "record_album COLLATE NOCASE,record_artist "
                                  "COLLATE NOCASE,record_album,record_artist,"
                                  "unknown_track"
                                : "record_artist COLLATE NOCASE,record_album "
                                  "COLLATE NOCASE,record_artist,record_album,"
                                  "unknown_track";
  // Declared before both statements, so it is destroyed after them.
  auto db = library.app()->db.lock();
  auto count =
      db->prepare(albums::catalog_cte() + " SELECT count(*) FROM catalog WHERE search_match");
  count.bind_all(roots, pattern);
  // count(*) gives exactly one row even when nothing matches, so the result of step needs no
  // check.
  count.step();
  const auto total = static_cast<std::uint64_t>(count.integer(0));
  // The limit of 60 has to equal the handler's page size. The order is joined in as text because
  // SQL cannot bind it; it is one of the two fixed strings above.
  auto page = db->prepare(albums::catalog_cte() +
                          " SELECT record_album,record_artist FROM catalog "
                          "WHERE search_match ORDER BY " +
                          order + " LIMIT 60 OFFSET ?3");
  page.bind_all(roots, pattern, static_cast<std::int64_t>(offset));
  std::vector<std::string> rows;
  while (page.step()) rows.push_back(page.text(0) + " / " + page.text(1));
  return {total, rows};
}

// Builds the same "album / artist" text as sql_page, so the two lists compare directly.
std::vector<std::string> names(const Json& page) {
  std::vector<std::string> out;
  for (const auto& album : page["albums"]) {
    out.push_back(album["album"].get<std::string>() + " / " +
                  album["album_artist"].get<std::string>());
  }
  return out;
}

std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Every byte is escaped, even letters, so "%" or "\" cannot disturb the query. "é" is the bytes
  // C3 A9 and becomes "%C3%A9". The unsigned type matters: a negative char would index outside
  // kHex.
  for (unsigned char c : text) {
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(CatalogInMemory, AnswersAsTheSqlDoes) {
  Library library;
  // Texts where folding, collation and LIKE could part ways: ASCII and
  // non-ASCII case, blanks, LIKE's own wildcard characters, prefixes of each
  // other, brackets and digits.
  const char* const texts[] = {"alpha", "Alpha",    "ALPHA ",  "alp",      "Émile",  "émile",
                               "a_b",   "a%b",      "a\\b",    "ab",       "Zulu",   "zulu",
                               "[x]",   "10 Years", "9 Lives", "ß straße", "Straße", "n/a",
                               "-",     "",         "Ünknown", "über",     "Über",   "x y"};
  int file = 0;
  for (const char* album : texts) {
    for (const char* artist : {"Beta", "beta", "Ålice", "_under"}) {
      // The counter moves on for skipped pairs too. Of the 24 × 4 pairs 64 are added, enough for
      // the list without a search to run past one page of 60.
      if ((file++ % 3) == 0) continue;
      // Here file is already incremented, so the first track is 2.mp3. Titles are taken from
      // another place in texts than the album, and every fifth number leaves the album artist
      // empty to bring in the fallback to the artist.
      library.add({.path = std::to_string(file) + ".mp3",
                   .title = std::string("T ") + texts[file % std::size(texts)],
                   .artist = artist,
                   .album = album,
                   .album_artist = file % 5 == 0 ? "" : artist});
    }
  }
  // No expected rows are written out: the SQL decides, for example, whether "é" finds "É", and the
  // handler has to agree. The second member only labels a failure.
  const std::pair<const char*, const char*> searches[] = {
      {"", "all"},
      {"a", "a"},
      {"ALPHA", "ALPHA"},
      {"_", "underscore"},
      {"%", "percent"},
      {"\\", "backslash"},
      {"é", "é"},
      {"É", "É"},
      {"x y", "blank"},
      {"ü", "ü"},
      {"nothing", "no match"},
  };
  for (const auto& [text, label] : searches) {
    for (const auto sort : {albums::AlbumSort::kTitle, albums::AlbumSort::kArtist}) {
      // Covers the first page, a start inside it and the second page. Where a search has fewer
      // matches than the offset, the rows must be empty and the total unchanged.
      for (const std::uint32_t offset : {0u, 7u, 60u}) {
        SCOPED_TRACE(std::string(label) +
                     (sort == albums::AlbumSort::kTitle ? " title " : " artist ") +
                     std::to_string(offset));
        const std::string query =
            "q=" + percent_encoded(text) + "&offset=" + std::to_string(offset) +
            (sort == albums::AlbumSort::kTitle ? "&sort=title" : "&sort=artist");
        const Json page = album_list(library, query);
        const auto [total, rows] = sql_page(library, text, sort, offset);
        EXPECT_EQ(page["total"].get<std::uint64_t>(), total);
        EXPECT_EQ(names(page), rows);
      }
    }
  }
}

TEST(CatalogInMemory, ANewStateOfTheLibraryOrFoldersReplacesIt) {
  Library library;
  library.add({.path = "1.mp3", .album = "First"});
  // This answer comes before the writes so that a catalogue already exists for them to replace.
  EXPECT_EQ(album_list(library, "")["total"], 1);

  library.add({.path = "2.mp3", .album = "Second"});
  Json page = album_list(library, "");
  EXPECT_EQ(page["total"], 2);
  // Taken before the rename, while "Second" is at index 1 in title order.
  const std::string second = page["albums"][1]["id"];

  library.exec("UPDATE tracks SET album='Renamed' WHERE album='Second'");
  EXPECT_EQ(names(album_list(library, "")),
            (std::vector<std::string>{"First / Artist", "Renamed / Artist"}));
  // The id follows from the album's name, so the rename retires the old one although its track is
  // still there.
  auto request = music_test::request("/api/albums/x/tracks", std::nullopt, {{"id", second}});
  EXPECT_EQ(music_test::call(albums::detail_route, library.app(), request).status, 404u);

  // No row changes here, so the folder list alone must be enough to replace the catalogue.
  library.set_roots({});
  EXPECT_EQ(album_list(library, "")["total"], 0);
}

}  // namespace
