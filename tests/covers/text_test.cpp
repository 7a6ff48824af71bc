#include <gtest/gtest.h>

#include "core/fetch.hpp"
#include "covers/covers.hpp"
#include "covers/handlers.hpp"

namespace {

TEST(CoverText, Normalized) {
  const std::pair<const char*, const char*> cases[] = {
      {"The Beatles!", "thebeatles"},
      {"AC/DC", "acdc"},
      {"Abbey Road (Remastered)", "abbeyroadremastered"},
      {"  Sigur Rós – Ágætis byrjun ", "sigurróságætisbyrjun"},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ"},  // per character: no final-sigma rule
      {"İ", "i\xCC\x87"},      // full lower case, not just the first code unit
      {"Ⅻ ½ ٣", "ⅻ½٣"},        // letter, other and decimal numbers count
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(covers::normalized(input), expected);
  }
}

TEST(CoverText, LuceneKeepsThePhraseClosed) {
  EXPECT_EQ(covers::lucene("Rock \"n\" Roll\\ (Live) AND artist:x"),
            "Rock n Roll Live AND artistx");
  EXPECT_EQ(covers::lucene("Tab\there"), "Tab\there");
  EXPECT_EQ(covers::lucene(std::string(200, 'a')), std::string(160, 'a'));
  EXPECT_EQ(covers::lucene(std::string(200, '!') + "ab"), "ab");
}

TEST(CoverText, MovieQuery) {
  struct Case {
    const char* title;
    const char* text;
    std::optional<std::string> year;
  };
  const Case cases[] = {
      {"The.Matrix.1999.1080p", "The Matrix", "1999"},
      {"Alien (1979) Director's Cut", "Alien", "1979"},
      {"Blade Runner 2049", "Blade Runner", "2049"},
      {"Heat", "Heat", std::nullopt},
      {"1887 Story", "1887 Story", std::nullopt},
      {"2101 2100", "2101", "2100"},
      {"[Some_Film]   12345", "Some Film 12345", std::nullopt},
      {"１９９９ Film", "１９９９ Film", std::nullopt},  // only ASCII digits make a year
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.title);
    const auto query = covers::movie_query(test_case.title);
    EXPECT_EQ(query.text, test_case.text);
    EXPECT_EQ(query.year, test_case.year);
  }
}

TEST(CoverText, ImageHosts) {
  const std::pair<const char*, bool> cases[] = {
      {"https://coverartarchive.org/release-group/x/front-500", true},
      {"https://COVERARTARCHIVE.ORG/x", true},
      {"https://archive.org/download/x", true},
      {"https://ia800.us.archive.org/x", true},
      {"https://image.tmdb.org/t/p/w500/a.jpg", true},
      {"https://coverartarchive.org:443/x", true},
      {"http://coverartarchive.org/x", false},
      {"https://coverartarchive.org:8443/x", false},
      {"https://user@coverartarchive.org/x", false},
      {"https://user:secret@coverartarchive.org/x", false},
      {"https://evilarchive.org/x", false},
      {"https://archive.org.evil.example/x", false},
      {"https://musicbrainz.org/ws/2/release-group", false},
      {"https://api.themoviedb.org/3/search/movie", false},
      {"ftp://archive.org/x", false},
      {"https://127.0.0.1/x", false},
  };
  for (const auto& [address, allowed] : cases) {
    SCOPED_TRACE(address);
    const auto url = core::fetch::parse_url(address);
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(covers::image_host(*url), allowed);
  }
  EXPECT_FALSE(core::fetch::parse_url("/relative/path").has_value());
  EXPECT_FALSE(core::fetch::parse_url("not a url at all").has_value());
}

TEST(CoverText, KeyIgnoresPunctuationAndCase) {
  EXPECT_EQ(covers::cover_key("music", "Abbey Road!", "The Beatles"),
            covers::cover_key("music", "abbey road", "THE BEATLES"));
  EXPECT_NE(covers::cover_key("music", "Heat", ""), covers::cover_key("movies", "Heat", ""));
  EXPECT_EQ(covers::cover_key("movies", "Heat", "").size(), 64u);
}

}  // namespace
