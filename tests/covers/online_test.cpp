#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>

#include "app/app.hpp"
#include "core/fetch.hpp"
#include "covers/covers.hpp"
#include "covers/handlers.hpp"
#include "support/covers.hpp"

namespace {

using artwork_test::Providers;
using artwork_test::release_groups;
using artwork_test::TestApp;

// The id that should be chosen. The other one marks search results whose use would be an error.
constexpr const char* kGroup = "b84ee12a-09ef-421b-82de-0441a926375b";
constexpr const char* kOtherGroup = "0d2ac1a4-5b0e-4a1f-9c74-8c5f2ebf7e4f";

// Everything a music or movie lookup needs; tests switch off or remove single fields from here.
covers::Settings enabled_settings() {
  covers::Settings settings;
  settings.music = true;
  settings.movies = true;
  settings.contact = "owner@example.com";
  settings.tmdb_token = "token-1";
  return settings;
}

class OnlineCovers : public ::testing::Test {
 protected:
  OnlineCovers() {
    providers.install();
    // Start with the gate's spacing already served; the spacing has its own test.
    home.app->lookup_gate.last_start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    cover_png = test::make_image(500, 500, 3, ".png");
  }

  // Runs one lookup to completion and returns its cover, empty when there is none. Music passes
  // album and artist, movies only a title.
  std::optional<std::string> lookup(const std::string& kind, const std::string& a,
                                    const std::string& b = "",
                                    covers::Settings settings = enabled_settings()) {
    // The local copy lets [=] capture the app pointer itself; naming home.app inside the lambda
    // would capture the fixture's this pointer.
    auto app = home.app;
    return test::run_all<std::optional<std::string>>(
               {[=] { return covers::cached_online(app, settings, kind, a, b); }})
        .front();
  }

  // Rows of cover_cache: key -> image present.
  std::map<std::string, bool> rows() {
    // Lets a test tell a remembered miss, which has a row with false, from a lookup that left no
    // row at all.
    std::map<std::string, bool> out;
    auto db = home.app->db.lock();
    auto statement = db->prepare("SELECT key,image IS NOT NULL FROM cover_cache");
    while (statement.step()) out[statement.text(0)] = statement.integer(1) != 0;
    return out;
  }

  void clear_cache() { home.app->db.lock()->exec("DELETE FROM cover_cache"); }

  std::size_t count(const std::string& host) {
    std::size_t total = 0;
    // The comparison adds 0 or 1. The count covers the whole test so far, not just the latest
    // lookup.
    for (const auto& seen : providers.seen()) total += seen.host == host;
    return total;
  }

  // The usual two providers: one release-group search answer and the archive's image.
  void serve_album(std::string search_answer) {
    // Tells the providers apart by host name. The search answer is copied into the responder,
    // while cover_png is read from the fixture at each request.
    providers.respond([this, search_answer](const Providers::Seen& seen) -> Providers::Reply {
      if (seen.host == "musicbrainz.org")
        return {200, search_answer, {{"content-type", "application/json"}}};
      if (seen.host == "coverartarchive.org")
        return {200, cover_png, {{"content-type", "image/png"}}};
      return {404, "", {}};
    });
  }

  TestApp home;
  Providers providers;
  std::string cover_png;
};

TEST_F(OnlineCovers, AlbumMatchUsesTheFirstExactGroupAndIsKeptForGood) {
  // The first title has an addition and must not match. The second and third both match once case
  // and punctuation are ignored, so kGroup in the image request shows that the earlier match is
  // taken.
  serve_album(release_groups({{"Abbey Road (Super Deluxe)", "The Beatles", kOtherGroup},
                              {"Abbey Road", "The Beatles", kGroup},
                              {"ABBEY ROAD!", "the beatles", kOtherGroup}}));
  const auto image = lookup("music", "Abbey Road", "The Beatles");
  ASSERT_TRUE(image.has_value());
  // The provider's 500 x 500 image comes back 800 wide, so the cover has been normalized.
  EXPECT_EQ(test::decode(*image).width, 800);

  const auto seen = providers.seen();
  // One search and one image. Must be an ASSERT, since both entries are indexed below.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(
      seen[0].target,
      "/ws/2/release-group?query=releasegroup%3A%22Abbey+Road%22+AND+artist%3A%22The+Beatles%22"
      "&fmt=json&limit=5");
  EXPECT_EQ(seen[0].headers.at("user-agent"), "Kestrimo/0.4 (owner@example.com)");
  EXPECT_EQ(seen[1].target, std::string("/release-group/") + kGroup + "/front-500");

  // Served from the cache from now on, even with online covers switched off.
  covers::Settings off = enabled_settings();
  off.music = false;
  // Other case and an added exclamation mark still lead to the same cache row, and the request
  // count below stays at 2.
  EXPECT_EQ(lookup("music", "abbey road", "THE BEATLES!", off), image);
  EXPECT_EQ(providers.seen().size(), 2u);
  {
    auto db = home.app->db.lock();
    auto statement = db->prepare("SELECT provider FROM cover_cache");
    ASSERT_TRUE(statement.step());
    EXPECT_EQ(statement.text(0), "MusicBrainz / Cover Art Archive");
  }
}

// Each case breaks one step of the lookup and must end in the same way: no cover, a row without an
// image, and no more requests than listed.
TEST_F(OnlineCovers, FailuresAreRememberedAsMisses) {
  const std::string good_search = release_groups({{"Album", "Artist", kGroup}});
  struct Case {
    const char* name;
    std::function<Providers::Reply(const Providers::Seen&)> responder;
    std::size_t requests;  // how many the lookup may make
  };
  const Case cases[] = {
      {"normalized titles differ (remastered)",
       [&](const Providers::Seen&) -> Providers::Reply {
         // The provider offers "Album", while the loop below asks for "Album (Remastered)" in this
         // case alone. The addition is not stripped for the comparison, so the titles differ.
         return {200, release_groups({{"Album", "Artist", kGroup}}), {}};
       },
       1},
      {"search answers 503",
       [](const Providers::Seen&) -> Providers::Reply {
         return {503, "{}", {}};
       },
       1},
      {"search answer is not JSON",
       [](const Providers::Seen&) -> Providers::Reply {
         return {200, "<html>busy</html>", {}};
       },
       1},
      {"search answer over 2 MiB",
       [](const Providers::Seen&) -> Providers::Reply {
         // Two MiB of letters plus four characters of JSON around them, so the body is just over
         // the limit.
         return {200, "[\"" + std::string(2 * 1024 * 1024, 'a') + "\"]", {}};
       },
       1},
      {"search answer over 2 MiB without a length",
       [](const Providers::Seen&) -> Providers::Reply {
         // The last field leaves out the length, so the excess shows only while the body is being
         // read.
         return {200, "[\"" + std::string(2 * 1024 * 1024, 'a') + "\"]", {}, true};
       },
       1},
      {"release-group id is no UUID",
       [](const Providers::Seen&) -> Providers::Reply {
         // The id becomes part of the image address. This one contains path segments, so the
         // lookup has to end before a second request.
         return {200, release_groups({{"Album", "Artist", "../../x"}}), {}};
       },
       1},
      {"search redirects to a foreign host",
       [](const Providers::Seen&) -> Providers::Reply {
         return {302, "", {{"location", "https://evil.example/ws/2/release-group"}}};
       },
       1},
      {"search redirects to plain http",
       [](const Providers::Seen&) -> Providers::Reply {
         // The host is one of the providers, so it is the plain http that has to stop this
         // redirect.
         return {302, "", {{"location", "http://coverartarchive.org/x"}}};
       },
       1},
      {"image redirects in a loop",
       [good_search](const Providers::Seen& seen) -> Providers::Reply {
         if (seen.host == "musicbrainz.org") return {200, good_search, {}};
         // Each answer points to the same address again. Five image requests are made before the
         // lookup gives up, which with the search makes six.
         return {301, "", {{"location", "https://coverartarchive.org/again"}}};
       },
       1 + 5},
      {"image is an SVG",
       [good_search](const Providers::Seen& seen) -> Providers::Reply {
         if (seen.host == "musicbrainz.org") return {200, good_search, {}};
         return {200,
                 "<svg xmlns=\"http://www.w3.org/2000/svg\"/>",
                 {{"content-type", "image/svg+xml"}}};
       },
       2},
      {"image over 10 MiB",
       [good_search](const Providers::Seen& seen) -> Providers::Reply {
         if (seen.host == "musicbrainz.org") return {200, good_search, {}};
         // One byte over the limit, again without a length, so the reader has to notice it by
         // itself.
         return {200, std::string(10 * 1024 * 1024 + 1, 'x'), {}, true};
       },
       2},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Nearly all cases use the same album and artist, so the miss from the case before would
    // answer without a request.
    clear_cache();
    providers.respond(test_case.responder);
    const std::size_t before = providers.seen().size();
    const std::string album = test_case.name == std::string("normalized titles differ (remastered)")
                                  ? "Album (Remastered)"
                                  : "Album";
    // Without this, each case would first wait out the gap of 1.1 seconds since the previous
    // lookup.
    home.app->lookup_gate.last_start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    EXPECT_FALSE(lookup("music", album, "Artist").has_value());
    EXPECT_EQ(providers.seen().size() - before, test_case.requests);
    const auto all = rows();
    const auto row = all.find(covers::cover_key("music", album, "Artist"));
    // Stops the test if the row is missing, since the next line dereferences it.
    ASSERT_NE(row, all.end());
    EXPECT_FALSE(row->second);
    for (const auto& seen : providers.seen()) EXPECT_NE(seen.host, "evil.example");
  }
}

// Without a network the providers gave no answer: nothing is remembered, so the
// next lookup (the explicit one too) tries again and finds the cover.
TEST_F(OnlineCovers, AnUnreachableProviderIsNotRememberedAsAMiss) {
  serve_album(release_groups({{"Album", "Artist", kGroup}}));
  ::setenv("VORLIN_TEST_PROVIDER", ("127.0.0.1:" + std::to_string(test::free_port())).c_str(), 1);
  // Requests now go to a local port on which no provider listens. That is no answer at all, unlike
  // a 503, which is remembered as a miss.
  EXPECT_FALSE(lookup("music", "Album", "Artist").has_value());
  EXPECT_TRUE(rows().empty());

  // Points the lookups back to the running provider, which still has the responder set above.
  providers.install();
  home.app->lookup_gate.last_start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  EXPECT_TRUE(lookup("music", "Album", "Artist").has_value());
  EXPECT_EQ(rows(),
            (std::map<std::string, bool>{{covers::cover_key("music", "Album", "Artist"), true}}));
}

TEST_F(OnlineCovers, RedirectToTheInternetArchiveIsFollowed) {
  const std::string image = cover_png;
  providers.respond([image](const Providers::Seen& seen) -> Providers::Reply {
    if (seen.host == "musicbrainz.org")
      return {200, release_groups({{"Album", "Artist", kGroup}}), {}};
    if (seen.host == "coverartarchive.org") {
      // A different host, yet part of archive.org, so this redirect is accepted where the one to
      // an unrelated host is refused.
      return {307, "", {{"location", "https://ia800.us.archive.org/items/front.png"}}};
    }
    if (seen.host == "ia800.us.archive.org") return {200, image, {}};
    return {404, "", {}};
  });
  EXPECT_TRUE(lookup("music", "Album", "Artist").has_value());
  EXPECT_EQ(count("ia800.us.archive.org"), 1u);
}

TEST_F(OnlineCovers, MoviePosters) {
  const std::string image = test::make_image(300, 450, 3, ".jpg");
  struct Case {
    const char* name;
    const char* title;
    std::string results;
    // Also decides the number of requests: a search and an image when true, the search alone when
    // false.
    bool found;
  };
  const auto result = [](const char* title, const char* original, const char* date,
                         const char* poster) {
    nlohmann::json item = {{"title", title}, {"original_title", original}, {"release_date", date}};
    // A null pointer has to become a JSON null, which is what a film without a poster carries.
    item["poster_path"] = poster ? nlohmann::json(poster) : nlohmann::json(nullptr);
    return item;
  };
  const auto answer = [](std::vector<nlohmann::json> items) {
    return nlohmann::json{{"page", 1}, {"results", items}}.dump();
  };
  // "Heat" matches two films and gives none, while "Heat (1995)" keeps just the one released in
  // 1995. With an empty release date the year cannot be confirmed, so there is no cover either.
  // The remaining cases have a single matching film and differ in the poster path, which must be
  // refused before an image is requested.
  const Case cases[] = {
      {"original title matches", "Heat",
       answer({result("Hitze", "Heat", "1995-12-15", "/heat.jpg")}), true},
      {"two matches are ambiguous", "Heat",
       answer({result("Heat", "Heat", "1995-12-15", "/a.jpg"),
               result("Heat", "Heat", "1986-01-01", "/b.jpg")}),
       false},
      {"the year picks one", "Heat (1995)",
       answer({result("Heat", "Heat", "1995-12-15", "/a.jpg"),
               result("Heat", "Heat", "1986-01-01", "/b.jpg")}),
       true},
      {"a year needs a release date", "Heat 1995", answer({result("Heat", "Heat", "", "/a.jpg")}),
       false},
      {"no poster", "Heat", answer({result("Heat", "Heat", "1995-12-15", nullptr)}), false},
      {"poster path with a space", "Heat", answer({result("Heat", "Heat", "1995", "/abc def.jpg")}),
       false},
      {"poster path without a slash", "Heat", answer({result("Heat", "Heat", "1995", "abc.jpg")}),
       false},
      {"poster path with dot segments", "Heat",
       answer({result("Heat", "Heat", "1995", "/../x.jpg")}), false},
      {"poster path with escapes", "Heat", answer({result("Heat", "Heat", "1995", "/%2e%2e.jpg")}),
       false},
      {"poster path with a query", "Heat", answer({result("Heat", "Heat", "1995", "/a.jpg?x=1")}),
       false},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    clear_cache();
    const std::string results = test_case.results;
    providers.respond([results, image](const Providers::Seen& seen) -> Providers::Reply {
      if (seen.host == "api.themoviedb.org") return {200, results, {}};
      if (seen.host == "image.tmdb.org") return {200, image, {}};
      return {404, "", {}};
    });
    // The request log goes on from case to case, so this case's requests start at this position.
    const std::size_t before = providers.seen().size();
    home.app->lookup_gate.last_start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
    const auto poster = lookup("movies", test_case.title, "");
    EXPECT_EQ(poster.has_value(), test_case.found);
    const auto seen = providers.seen();
    ASSERT_GT(seen.size(), before);
    // The year is not part of the search words: "Heat (1995)" and "Heat 1995" are both searched as
    // "Heat".
    EXPECT_TRUE(seen[before].target.starts_with("/3/search/movie?query=Heat&include_adult=false"));
    EXPECT_EQ(seen[before].headers.at("authorization"), "Bearer token-1");
    if (test_case.found) {
      // Guards the access to the image request below.
      ASSERT_EQ(seen.size(), before + 2);
      EXPECT_TRUE(seen[before + 1].target.starts_with("/t/p/w500/"));
      EXPECT_EQ(seen[before + 1].host, "image.tmdb.org");
    } else {
      EXPECT_EQ(seen.size(), before + 1);
    }
  }
}

TEST_F(OnlineCovers, MissingTokenMakesNoRequestButIsRemembered) {
  covers::Settings settings = enabled_settings();
  // Movies are still switched on, so this counts as a lookup that failed and leaves a row, unlike
  // the next test.
  settings.tmdb_token.reset();
  EXPECT_FALSE(lookup("movies", "Heat", "", settings).has_value());
  EXPECT_TRUE(providers.seen().empty());
  EXPECT_EQ(rows().size(), 1u);
}

TEST_F(OnlineCovers, SwitchedOffMakesNoRequestAndNoRow) {
  serve_album(release_groups({{"Album", "Artist", kGroup}}));
  covers::Settings off = enabled_settings();
  off.music = false;
  off.movies = false;
  // No row may be written here: a remembered miss would hide the cover for a day after the owner
  // switches lookups on.
  EXPECT_FALSE(lookup("music", "Album", "Artist", off).has_value());
  EXPECT_FALSE(lookup("movies", "Heat", "", off).has_value());
  EXPECT_TRUE(providers.seen().empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(OnlineCovers, MissesLastOneDay) {
  serve_album(release_groups({}));
  EXPECT_FALSE(lookup("music", "Album", "Artist").has_value());
  ASSERT_EQ(count("musicbrainz.org"), 1u);

  // Sets the time of the last check for all rows, so a day passes without waiting.
  const auto age = [&](int seconds) {
    auto db = home.app->db.lock();
    db->prepare("UPDATE cover_cache SET checked=unixepoch()-?1").bind(1, seconds).run();
  };
  // A margin below the day, so that a slow run does not cross it between the two calls.
  age(86400 - 30);
  // At 86,370 seconds the miss still counts, so the provider is not asked again.
  EXPECT_FALSE(lookup("music", "Album", "Artist").has_value());
  EXPECT_EQ(count("musicbrainz.org"), 1u);

  // At a full day the miss has expired. The provider now has a match, so a cover shows that a new
  // search was made.
  age(86400);
  serve_album(release_groups({{"Album", "Artist", kGroup}}));
  home.app->lookup_gate.last_start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  EXPECT_TRUE(lookup("music", "Album", "Artist").has_value());
  EXPECT_EQ(count("musicbrainz.org"), 2u);
}

TEST_F(OnlineCovers, ConcurrentRequestsForOneAlbumMakeOneLookup) {
  serve_album(release_groups({{"Album", "Artist", kGroup}}));
  auto app = home.app;
  const auto settings = enabled_settings();
  // Three copies of this callable run together, each starting its own lookup for the same album
  // and artist.
  const auto make = [=]() {
    return covers::cached_online(app, settings, "music", "Album", "Artist");
  };
  const auto results = test::run_all<std::optional<std::string>>({make, make, make});
  ASSERT_EQ(results.size(), 3u);
  // Without this check three empty results would count as equal.
  ASSERT_TRUE(results[0].has_value());
  EXPECT_EQ(results[1], results[0]);
  EXPECT_EQ(results[2], results[0]);
  EXPECT_EQ(count("musicbrainz.org"), 1u);
  EXPECT_EQ(count("coverartarchive.org"), 1u);
}

TEST_F(OnlineCovers, LookupsStartAtLeastElevenTenthsOfASecondApart) {
  // An empty search answer keeps each lookup to one request, so the two log entries are the two
  // lookups.
  serve_album(release_groups({}));
  auto app = home.app;
  const auto settings = enabled_settings();
  const auto first = [=]() {
    return covers::cached_online(app, settings, "music", "One", "Artist");
  };
  // A different album, because two requests for the same one would share a single lookup.
  const auto second = [=]() {
    return covers::cached_online(app, settings, "music", "Two", "Artist");
  };
  // Taken before the first lookup begins, so the bound below holds however long the first request
  // takes to arrive. The gap between the two arrivals could be shorter than 1.1 seconds.
  const auto start = std::chrono::steady_clock::now();
  test::run_all<std::optional<std::string>>({first, second});
  const auto seen = providers.seen();
  ASSERT_EQ(seen.size(), 2u);
  // The first lookup starts at once; the second no sooner than 1.1 s after it.
  EXPECT_GE(seen[1].at - start, std::chrono::milliseconds(1100));
}

TEST_F(OnlineCovers, CacheKeepsTheNewest2000Rows) {
  {
    auto db = home.app->db.lock();
    // Row i was checked at now - 10000 + i, which makes row0 the oldest and gives each row its own
    // age.
    auto insert =
        db->prepare("INSERT INTO cover_cache VALUES(?1,NULL,unixepoch()-10000+?2,'TMDB')");
    for (int i = 0; i < 2000; ++i) {
      insert.bind(1, "row" + std::to_string(i)).bind(2, i);
      insert.run();
      // A finished statement has to be reset before it can be bound and run again.
      insert.reset();
    }
  }
  serve_album(release_groups({}));
  // The miss is stored as row 2001, so exactly one row has to go. It is row0, the oldest, and row1
  // stays.
  EXPECT_FALSE(lookup("music", "Album", "Artist").has_value());
  const auto all = rows();
  EXPECT_EQ(all.size(), 2000u);
  EXPECT_EQ(all.count("row0"), 0u);
  EXPECT_EQ(all.count("row1"), 1u);
  EXPECT_EQ(all.count(covers::cover_key("music", "Album", "Artist")), 1u);
}

TEST(Fetch, TimeOutAndProtocolRules) {
  Providers providers;
  providers.respond([](const Providers::Seen& seen) -> Providers::Reply {
    // The last field makes the provider hold back its answer, for the timeout check below.
    if (seen.target == "/hang") return {200, "", {}, false, true};
    return {200, "fine", {}};
  });
  core::fetch::Options options;
  options.user_agent = "test";
  // Connections go to the local provider whatever host the address names. The name still counts
  // for the certificate check, which is why unknown.example fails below.
  options.connect_to = providers.address();
  options.ca_file = providers.ca_file().string();
  options.total_timeout = std::chrono::milliseconds(500);
  const core::fetch::Client client(options);

  // A proxy named by the environment is never used.
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  // Port 9 on this machine is named as proxy, so getting the body shows that the client connected
  // directly.
  EXPECT_EQ(client.get("https://coverartarchive.org/ok", {}, 100), "fine");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");

  try {
    client.get("https://coverartarchive.org/hang", {}, 100);
    // Reached only if get() returns. Without it, a client that ignored the timeout would pass
    // unnoticed.
    ADD_FAILURE() << "a hanging answer must time out";
  } catch (const core::fetch::Error& error) {
    // The kind matters as well: another failure would also throw this type.
    EXPECT_EQ(error.kind, core::fetch::Error::Kind::kTimeout);
  }
  // The host is the one that just worked, so the refusal is due to plain http.
  EXPECT_THROW(client.get("http://coverartarchive.org/ok", {}, 100), core::fetch::Error);
  // A host the certificate does not name fails verification.
  EXPECT_THROW(client.get("https://unknown.example/ok", {}, 100), core::fetch::Error);
  // A line break in the value could start a header of its own, so the constructor already refuses
  // it.
  EXPECT_THROW(core::fetch::Client({.user_agent = "bad\r\nheader"}), std::invalid_argument);
}

TEST(Fetch, UntrustedCertificateIsRefused) {
  Providers providers;
  providers.respond([](const Providers::Seen&) -> Providers::Reply { return {200, "fine", {}}; });
  core::fetch::Options options;
  options.user_agent = "test";
  options.connect_to = providers.address();
  options.ca_file = "/nonexistent/ca.pem";  // neither the system's roots nor the test CA vouch
  // Built outside the check, so the refusal has to come from the request and not from the
  // constructor.
  const core::fetch::Client client(options);
  EXPECT_THROW(client.get("https://coverartarchive.org/ok", {}, 100), core::fetch::Error);
}

}  // namespace
