// The shared sign-in limit, the security log, the ceremony store and the small
// checks that the sign-in calls share, in-process.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "archive/archive.hpp"
#include "archive/handlers.hpp"
#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "support/home.hpp"

namespace {

using namespace std::chrono_literals;
using auth::Clock;
using auth_test::Home;
using Verb = boost::beast::http::verb;

// Status of a throttled call: 200 when it was counted.
unsigned throttled(Home& home) {
  try {
    auth::throttle(*home);
    return 200;
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.message, "Too many sign-in attempts. Wait one minute.");
    return error.status;
  }
}

// Status of a password login with the given password.
unsigned login(Home& home, const std::string& password) {
  // The request is a named local so that it outlives the coroutine that login returns. The handler
  // is called without a router, so refusals arrive as exceptions and not as finished responses.
  auto request =
      auth_test::request(Verb::post, "/api/login", {{"content-type", "application/json"}},
                         nlohmann::json{{"password", password}}.dump());
  try {
    return test::run_task(auth::login(home.app(), request)).status;
  } catch (const core::ApiError& error) {
    // The password limit has a text of its own, different from the one that throttle uses for the
    // same status.
    if (error.status == 429) {
      EXPECT_EQ(error.message, "Try again in one minute.");
    }
    if (error.status == 401) {
      EXPECT_EQ(error.message, "Incorrect library password.");
    }
    return error.status;
  }
}

std::string password(Home& home) {
  return home->config.lock()->password;
}

// Moves the oldest counted attempt to the edge of the window.
void age_oldest_attempt(Home& home) {
  // The front element is the oldest attempt, and there must be one or this access is invalid. An
  // age of exactly 60 s already counts as outside the window, because the next call reads the
  // clock at this moment or later.
  home->sign_in_attempts.lock()->front() = Clock::now() - 60s;
}

// Ageing one of the 30 attempts frees exactly one place: the next call brings the count from 29
// back to 30, and the one after it is refused again.
TEST(SignInLimit, ThrottleAllowsThirtyAMinute) {
  Home home;
  for (int i = 0; i < 30; ++i) ASSERT_EQ(throttled(home), 200u) << i;
  EXPECT_EQ(throttled(home), 429u);
  EXPECT_EQ(home->sign_in_attempts.lock()->size(), 30u);  // refusals are not counted
  age_oldest_attempt(home);
  EXPECT_EQ(throttled(home), 200u);
  EXPECT_EQ(throttled(home), 429u);
}

// Successful logins use up the allowance too. After one attempt has aged, a correct login fills
// the tenth place again.
TEST(SignInLimit, PasswordAllowsTenAMinuteEvenWhenTheyWereRight) {
  Home home;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login(home, password(home)), 200u) << i;
  EXPECT_EQ(login(home, password(home)), 429u);
  age_oldest_attempt(home);
  EXPECT_EQ(login(home, password(home)), 200u);
  // The answer is 429 and not 401, so the limit is checked before the password and a blocked
  // caller learns nothing about the guess.
  EXPECT_EQ(login(home, "wrong"), 429u);
}

// Both calls write to one list of attempts but apply different ceilings, 10 for the password and
// 30 for the rest. Ten logins and twenty other calls make 30, so the next throttled call fails.
TEST(SignInLimit, PasswordAndOtherSignInsShareOneWindow) {
  Home home;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login(home, "wrong"), 401u);
  // Ten password attempts leave room for twenty other sign-in calls.
  for (int i = 0; i < 20; ++i) ASSERT_EQ(throttled(home), 200u) << i;
  EXPECT_EQ(throttled(home), 429u);

  Home other;
  // In the other direction, 30 other calls block the password login although no password was tried
  // yet.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(throttled(other), 200u);
  EXPECT_EQ(login(other, password(other)), 429u);
}

TEST(SignInLimit, MalformedLoginBodiesCountNoAttempt) {
  Home home;
  // Broken JSON, a body that is no object, a missing field, a wrong type and a wrong content type
  // are all rejected before an attempt is counted. Otherwise the list checked after the loop would
  // not be empty.
  const std::pair<std::string, std::string> bodies[] = {
      {"application/json", "{"},
      {"application/json", "[]"},
      {"application/json", R"({"pass":"x"})"},
      {"application/json", R"({"password":1})"},
      {"text/plain", R"({"password":"x"})"},
  };
  for (const auto& [type, body] : bodies) {
    SCOPED_TRACE(body);
    auto request = auth_test::request(Verb::post, "/api/login", {{"content-type", type}}, body);
    EXPECT_THROW(test::run_task(auth::login(home.app(), request)), core::Rejection);
  }
  EXPECT_TRUE(home->sign_in_attempts.lock()->empty());

  // Keys beside the password are ignored.
  auto request =
      auth_test::request(Verb::post, "/api/login", {{"content-type", "application/json"}},
                         nlohmann::json{{"password", password(home)}, {"remember", true}}.dump());
  EXPECT_EQ(test::run_task(auth::login(home.app(), request)).status, 200u);
}

TEST(SecurityLog, KeepsTheNewestThousandRows) {
  // Row ids before the audit call: an unbroken run, runs with gaps (left by
  // hand or by an older version), and a short log.
  struct Case {
    const char* ids;  // a recursive CTE's body over i
    int oldest_kept;  // the lowest id left beside the new row
    int count;        // rows afterwards
  };
  // The log is cut by number of rows, not by id distance. In the second case the odd ids 1 to 1999
  // make 1000 rows; the new row makes 1001, so id 1 goes and 3 is the lowest. In the fourth, ids 1
  // to 10 and 5000 to 5990 are 10 + 991 = 1001 rows; with the new one there are 1002, so 1 and 2
  // go. The last has 34 rows (1, 4, ... 100) and just grows to 35.
  const Case cases[] = {
      {"SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<1000", 2, 1000},
      {"SELECT 1 UNION ALL SELECT i+2 FROM n WHERE i<1999", 3, 1000},
      {"SELECT 5 UNION ALL SELECT i+1 FROM n WHERE i<1004", 6, 1000},
      {"SELECT 1 UNION ALL SELECT CASE WHEN i=10 THEN 5000 ELSE i+1 END FROM n WHERE i<5990", 3,
       1000},
      {"SELECT 1 UNION ALL SELECT i+3 FROM n WHERE i<100", 1, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids);
    Home home;
    // The case text is the body of a recursive query that generates the ids. The seeded rows have
    // created = 0, which sets them apart from the row that audit writes.
    home.exec(std::string("WITH RECURSIVE n(i) AS (") + c.ids +
              ") INSERT INTO security_events(id,event,device,created) "
              "SELECT i,'pairing_approved','d'||i,0 FROM n");
    auth::audit(*home, "passkey_revoked", "phone");
    EXPECT_EQ(home.count("SELECT count(*) FROM security_events"), c.count);
    EXPECT_EQ(home.count("SELECT min(id) FROM security_events"), c.oldest_kept);
    // The row just written must have survived the trimming, must have the highest id, and must
    // carry a real time.
    EXPECT_EQ(
        home.count("SELECT count(*) FROM security_events WHERE event='passkey_revoked' AND "
                   "device='phone' AND created>0 AND id=(SELECT max(id) FROM security_events)"),
        1);
  }
}

// With its table gone the insert is bound to fail. The calls that write to the log have to finish
// their own work regardless, so the error stays inside audit.
TEST(SecurityLog, FailuresNeverReachTheCaller) {
  Home home;
  home.exec("DROP TABLE security_events");
  EXPECT_NO_THROW(auth::audit(*home, "passkey_revoked", "phone"));
}

// A negative duration gives a ceremony that is already over when it is stored, which spares the
// tests any waiting.
auth::Ceremony native(Clock::duration expires_in) {
  return {auth::Ceremony::Native{"laptop", "nonce", Clock::now() + expires_in}};
}

// Turns the outcome into one comparable string: "taken", or the status and message of the refusal.
// A successful call uses up the token.
std::string take_error(Home& home, const std::string& token) {
  try {
    home->security.take(token);
    return "taken";
  } catch (const core::ApiError& error) {
    return std::to_string(error.status) + " " + error.message;
  }
}

TEST(Ceremonies, UsableExactlyOnce) {
  Home home;
  const std::string token = home->security.insert(native(60s));
  EXPECT_EQ(token.size(), 64u);
  auto ceremony = home->security.take(token);
  // An assertion and not an expectation, because std::get on the next line throws when the variant
  // holds another kind.
  ASSERT_TRUE(std::holds_alternative<auth::Ceremony::Native>(ceremony.step));
  EXPECT_EQ(std::get<auth::Ceremony::Native>(ceremony.step).device, "laptop");
  // A used token and one that never existed get the same answer, so the caller cannot tell which
  // it was.
  EXPECT_EQ(take_error(home, token), "400 This sign-in challenge expired or was already used.");
  EXPECT_EQ(take_error(home, "unknown"), "400 This sign-in challenge expired or was already used.");
}

TEST(Ceremonies, ExpiryDependsOnTheKind) {
  Home home;
  // Both started 61 s ago: a computer's lives 60 s, a passkey's 180 s.
  const std::string computer = home->security.insert(native(-1s));
  // The expiry travels with the ceremony, so a start 61 s ago is imitated by what is left of the
  // lifetime: 60 - 61 = -1 s for the computer above and 180 - 61 = 119 s here.
  const std::string passkey =
      home->security.insert({auth::Ceremony::Register{"Phone", "{}", Clock::now() + 119s}});
  EXPECT_EQ(take_error(home, computer), "400 This sign-in challenge expired or was already used.");
  EXPECT_EQ(take_error(home, passkey), "taken");
}

TEST(Ceremonies, AtMost128LiveAtOnce) {
  Home home;
  for (int i = 0; i < 128; ++i) home->security.insert(native(60s));
  try {
    // The store is full of unexpired ceremonies, so the new one is refused and none of the pending
    // ones is pushed out.
    home->security.insert(native(60s));
    FAIL() << "the 129th ceremony was stored";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.status, 429);
    EXPECT_EQ(error.message, "Too many pending sign-ins. Try again shortly.");
  }

  // 127 live and one that has expired by the next insert, which purges it.
  Home other;
  // Together with the expired one below, 128 entries have been stored. The next insert would be
  // refused if expired entries still took up a place.
  for (int i = 0; i < 127; ++i) other->security.insert(native(60s));
  const std::string stale = other->security.insert(native(-1s));
  EXPECT_NO_THROW(other->security.insert(native(60s)));
  EXPECT_EQ(take_error(other, stale), "400 This sign-in challenge expired or was already used.");
}

TEST(SecurityState, OriginTextAndPasskeySlot) {
  struct Case {
    std::optional<std::string> configured;
    std::optional<std::string> origin;
  };
  // The configured text is normalised: the default port 443 and the trailing slash are dropped,
  // while 8443 stays. Without this, a comparison with the origin a browser sends would fail for
  // the third row.
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"https://music.example.com", "https://music.example.com"},
      {"https://music.example.com:443/", "https://music.example.com"},
      {"https://music.example.com:8443", "https://music.example.com:8443"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.configured.value_or("none"));
    const auto security = auth::Security::create(item.configured, "owner");
    EXPECT_EQ(security.origin(), item.origin);
    EXPECT_EQ(security.owner_id(), "owner");
  }
  // Without a public origin there is nothing to verify passkeys against, so that slot stays empty.
  // A plain http origin is refused at creation.
  EXPECT_FALSE(auth::Security::create(std::nullopt, "owner").webauthn());
  EXPECT_THROW(auth::Security::create("http://music.example.com", "owner"), std::invalid_argument);
}

TEST(OriginCheck, ComparesTheBrowserOriginByteForByte) {
  struct Case {
    const char* name;
    bool configured;
    std::optional<std::string> header;
    bool accepted;
  };
  // With an origin configured, the header must be present and identical. Without one, the call
  // passes only if the header is absent, and even an empty value counts as present. Non-ASCII
  // bytes make the header count as absent, which is why the last row is accepted.
  const Case cases[] = {
      {"configured, equal", true, "https://music.example.com", true},
      {"configured, absent", true, std::nullopt, false},
      {"configured, trailing slash", true, "https://music.example.com/", false},
      {"configured, other case", true, "https://Music.example.com", false},
      {"configured, empty", true, "", false},
      {"configured, odd bytes", true, "https://music.example.com\x7f", false},
      {"none, absent", false, std::nullopt, true},
      {"none, visible", false, "https://music.example.com", false},
      {"none, empty counts as present", false, "", false},
      {"none, odd bytes count as absent", false, "https://m\xc3\xa9", true},
  };
  Home with_origin("https://music.example.com");
  Home local_only;
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auth_test::Headers headers;
    // An empty string still adds a header and only nullopt leaves it out; the two "empty" rows
    // depend on that difference.
    if (item.header) headers.emplace_back("origin", *item.header);
    const auto request =
        auth_test::request(Verb::post, "/api/passkeys/authenticate/start", headers);
    Home& home = item.configured ? with_origin : local_only;
    try {
      auth::check_origin(*home, request);
      // Reached when check_origin returns normally, so a row that should have been refused fails
      // here.
      EXPECT_TRUE(item.accepted);
    } catch (const core::ApiError& error) {
      EXPECT_FALSE(item.accepted);
      EXPECT_EQ(error.status, 403);
      EXPECT_EQ(error.message, "Open your configured HTTPS Tamorix address to use passkeys.");
    }
  }
}

TEST(AreaAccess, PasswordSessionsMayUseBothAreasDevicesNeedAGrant) {
  struct Case {
    const char* name;
    std::optional<std::string> device;  // none: a password session
    const char* kind;
    bool allowed;
  };
  const Case cases[] = {
      {"password, photos", std::nullopt, "photos", true},
      {"password, files", std::nullopt, "files", true},
      {"device granted photos", "phone", "photos", true},
      {"device without files", "phone", "files", false},
      {"unknown kind", "phone", "Photos", false},
  };
  Home home;
  home.add_device("phone", "passkey");
  home.grant("phone", "photos");
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // An empty optional signs in with the password, a value signs in as that device. Just the
    // second kind is bound to the grants set up above, here "photos" alone.
    const std::string cookie = home.sign_in(item.device);
    const auto request = auth_test::request(Verb::get, "/api/status", {{"cookie", cookie}});
    EXPECT_EQ(archive::allowed(*home, request, item.kind), item.allowed);
  }
  // The cookie has the right name and a plausible value, but no session belongs to it. This and
  // the request without a cookie must not be mistaken for a password session, which would be
  // allowed everything here.
  const auto stranger = auth_test::request(Verb::get, "/api/status",
                                           {{"cookie", "vorlin_session=" + std::string(64, 'a')}});
  EXPECT_FALSE(archive::allowed(*home, stranger, "photos"));
  EXPECT_FALSE(archive::allowed(*home, auth_test::request(Verb::get, "/api/status"), "photos"));
}

}  // namespace
