// Sessions in-process: the cookie forms, the purge, the cap and its behaviour
// under concurrent sign-ins.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "core/secrets.hpp"
#include "support/home.hpp"

namespace {

using namespace std::chrono_literals;
using auth::Clock;
using auth_test::Home;

// Signs in once with a password and once for a device, then checks both the cookie sent and the
// session stored.
TEST(Sessions, CookieFormOfEachKind) {
  struct Case {
    const char* name;
    std::optional<std::string> device;
    const char* pattern;
  };
  // A device session lasts 8 hours (28800 s) against 12 for a password, and its cookie adds
  // Secure, which the __Host- prefix requires. The group captures the token for the lookup below.
  const Case cases[] = {
      {"password", std::nullopt,
       "vorlin_session=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/; Max-Age=43200"},
      {"device", "phone",
       "__Host-vorlin_session=([0-9a-f]{64}); HttpOnly; SameSite=Strict; Path=/; Max-Age=28800; "
       "Secure"},
  };
  Home home;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const auto before = Clock::now();
    const auto response = auth::new_session(*home, item.device);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, R"({"ok":true})");
    const std::string cookie = auth_test::header(response, "set-cookie");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(cookie, match, std::regex(item.pattern))) << cookie;

    // Only the digest of the token is kept.
    auto sessions = home->sessions.lock();
    EXPECT_FALSE(sessions->contains(match[1].str()));
    auto found = sessions->find(core::digest(match[1].str()));
    ASSERT_NE(found, sessions->end());
    EXPECT_EQ(found->second.device, item.device);
    const auto lifetime = item.device ? 28800s : 43200s;
    // The expiry is set somewhere between the two clock readings, so it is checked against a range
    // and not an exact time.
    EXPECT_GE(found->second.expires, before + lifetime);
    EXPECT_LE(found->second.expires, Clock::now() + lifetime);
  }
}

// A later sign-in must not end an earlier session.
TEST(Sessions, EverySignInGetsAFreshToken) {
  Home home;
  const std::string first = home.sign_in();
  const std::string second = home.sign_in();
  EXPECT_NE(first, second);
  EXPECT_TRUE(home.session(first));
  EXPECT_TRUE(home.session(second));
}

TEST(Sessions, PurgeDropsExpiredAndIdleSessions) {
  struct Case {
    const char* name;
    Clock::duration expires_in;  // from now
    Clock::duration idle;        // time since last use
    bool kept;
  };
  // Both limits are exclusive: a session goes once its expiry is reached or it has been idle for
  // 1800 s, half an hour. The 1799 s case leaves one second for the sign-in to run.
  const Case cases[] = {
      {"live", 1h, 0s, true},
      {"expires now", 0s, 0s, false},
      {"expired", -1s, 0s, false},
      {"idle 1799 s", 1h, 1799s, true},
      {"idle 1800 s", 1h, 1800s, false},
      {"idle 1801 s", 1h, 1801s, false},
  };
  Home home;
  const auto now = Clock::now();
  {
    // The inner block releases the lock before sign_in, which needs it to store its session.
    auto sessions = home->sessions.lock();
    for (const auto& item : cases) {
      (*sessions)[item.name] =
          auth::Session{std::nullopt, now + item.expires_in, now - item.idle, now - 2h};
    }
  }
  // Signing in is what triggers the purge.
  home.sign_in();
  auto sessions = home->sessions.lock();
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(sessions->contains(item.name), item.kept);
  }
}

TEST(Sessions, CapEvictsOnlyTheEarliestCreated) {
  struct Case {
    const char* name;
    int live;
    int dead;
    bool evicts;
  };
  // With 128 live sessions a new one pushes out the earliest. With 127 live and 5 expired, the
  // expired ones go first, and 127 + 1 fits the cap without eviction.
  const Case cases[] = {
      {"128 live", 128, 0, true},
      {"127 live and expired ones", 127, 5, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    Home home;
    const auto now = Clock::now();
    {
      auto sessions = home->sessions.lock();
      // 37 shares no factor with 128 or 127, so each index occurs exactly once: for 128 the order
      // starts 0, 37, 74, 111, 20.
      for (int i = 0; i < item.live; ++i) {
        // Created one second apart, "live-0" earliest; inserted out of order.
        const int index = (i * 37) % item.live;
        (*sessions)["live-" + std::to_string(index)] =
            auth::Session{std::nullopt, now + 1h, now, now - 1h + std::chrono::seconds(index)};
      }
      for (int i = 0; i < item.dead; ++i) {
        (*sessions)["dead-" + std::to_string(i)] =
            auth::Session{std::nullopt, now - 1s, now, now - 3h};
      }
    }
    const std::string fresh = home.sign_in();
    EXPECT_TRUE(home.session(fresh));
    auto sessions = home->sessions.lock();
    EXPECT_EQ(sessions->size(), 128u);
    EXPECT_EQ(sessions->contains("live-0"), !item.evicts);
    // The second earliest stays, so no more than one session is evicted.
    EXPECT_TRUE(sessions->contains("live-1"));
  }
}

// Eight threads make 480 sign-ins, half of them for a device, far above the cap. None expires
// meanwhile, so exactly 128 must remain.
TEST(Sessions, ConcurrentSignInsNeverPassTheCap) {
  Home home;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&home] {
      for (int i = 0; i < 60; ++i)
        home.sign_in(i % 2 ? std::optional<std::string>("phone") : std::nullopt);
    });
  }
  // All threads must finish before the count, and before home, which they use by reference, is
  // destroyed.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(home->sessions.lock()->size(), 128u);
}

}  // namespace
