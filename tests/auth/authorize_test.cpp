// The authorisation layer and the response guard in-process.
#include <gtest/gtest.h>

#include <deque>

#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "core/http/router.hpp"
#include "core/secrets.hpp"
#include "main/routes.hpp"
#include "support/home.hpp"

namespace {

using namespace std::chrono_literals;
using auth::Clock;
using auth_test::Home;
using Verb = boost::beast::http::verb;

// Runs the session check and the response guard directly, with no network connection. Tests sign
// in through Home, then alter the stored session, device or grant and look at what the next check
// does. For streams, FakeBody supplies the chunks, guarded wraps it and pull takes one item at a
// time, so a test can end a session between two chunks. The last test puts the real route table's
// guard settings in front of a fixed answer to see which responses get wrapped.
std::optional<core::http::Response> authorize(Home& home, const std::string& cookie, bool remote) {
  auto request = auth_test::request(
      Verb::get, "/api/tracks",
      cookie.empty() ? auth_test::Headers{} : auth_test::Headers{{"cookie", cookie}});
  request.remote = remote;
  return test::run_task(auth::authorize(*home.app(), request));
}

// Moves a session's clock marks into the past.
void age(Home& home, const std::string& cookie, Clock::duration idle, Clock::duration expires_in) {
  auto sessions = home->sessions.lock();
  // Sessions are keyed by the digest of the cookie's session id, not by the id itself. The call to
  // at throws when there is no such session, so age may only be used on a cookie whose session
  // still exists.
  auto& session = sessions->at(core::digest(*core::session_id(cookie)));
  session.last_seen = Clock::now() - idle;
  session.expires = Clock::now() + expires_in;
}

TEST(Authorize, ChecksInOrderAndRemovesRefusedSessions) {
  enum class Kind { kNone, kUnknown, kPassword, kPasskey, kComputer, kDeletedDevice };
  struct Case {
    const char* name;
    Kind kind;
    bool remote;
    Clock::duration idle;
    Clock::duration expires_in;
    bool accepted;
  };
  // The idle limit is met at exactly 1800 s. The 1799 s case leaves one second for the check to
  // run before it would cross the limit too. An expires_in of 0s sets the end to the present
  // moment, which has been reached by the time authorize looks.
  const Case cases[] = {
      {"no cookie", Kind::kNone, false, 0s, 1h, false},
      {"unknown token", Kind::kUnknown, false, 0s, 1h, false},
      {"password at home", Kind::kPassword, false, 0s, 1h, true},
      {"password from outside", Kind::kPassword, true, 0s, 1h, false},
      {"passkey from outside", Kind::kPasskey, true, 0s, 1h, true},
      {"computer from outside", Kind::kComputer, true, 0s, 1h, true},
      {"passkey at home", Kind::kPasskey, false, 0s, 1h, true},
      {"device row deleted", Kind::kDeletedDevice, false, 0s, 1h, false},
      {"expired", Kind::kPassword, false, 0s, 0s, false},
      {"idle 1800 s", Kind::kPassword, false, 1800s, 1h, false},
      {"idle 1799 s", Kind::kPassword, false, 1799s, 1h, true},
      {"device idle 1800 s", Kind::kPasskey, true, 1800s, 1h, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // A new Home for each case, since refused sessions are removed and one case deletes a device
    // row.
    Home home;
    home.add_device("phone", "passkey");
    home.add_device("laptop", "computer");
    home.add_device("gone", "passkey");
    std::string cookie;
    switch (item.kind) {
      case Kind::kNone:
        break;
      case Kind::kUnknown:
        cookie = "vorlin_session=" + core::random();
        break;
      case Kind::kPassword:
        cookie = home.sign_in();
        break;
      case Kind::kPasskey:
        cookie = home.sign_in("phone");
        break;
      case Kind::kComputer:
        cookie = home.sign_in("laptop");
        break;
      case Kind::kDeletedDevice:
        cookie = home.sign_in("gone");
        // The row goes after the sign-in, so the session itself is still stored and only its
        // device is missing.
        home.exec("DELETE FROM devices WHERE id='gone'");
        break;
    }
    // Without a cookie, or with a random token, there is no stored session for age to change or
    // for the later checks to read.
    const bool known = item.kind != Kind::kNone && item.kind != Kind::kUnknown;
    if (known) age(home, cookie, item.idle, item.expires_in);

    const auto refusal = authorize(home, cookie, item.remote);
    // An empty result means the request may go on; a response is the refusal to send back.
    EXPECT_EQ(!refusal, item.accepted);
    if (refusal) {
      EXPECT_EQ(refusal->status, 401u);
      EXPECT_EQ(refusal->body, R"({"error":"Sign in to your library."})");
      EXPECT_EQ(auth_test::header(*refusal, "content-type"), "application/json");
    }
    if (known) {
      const auto session = home.session(cookie);
      EXPECT_EQ(session.has_value(), item.accepted);  // a refused session is gone
      if (session) {                                  // activity recorded
        EXPECT_GT(session->last_seen, Clock::now() - 5s);
      }
    }
    if (known && !item.accepted) {
      // Shows that the refusal removed the session rather than just blocking one request. The
      // password cookie refused from outside would be accepted at home if its session were still
      // there.
      EXPECT_TRUE(authorize(home, cookie, false)) << "the same cookie at home";
    }
  }
}

// A streamed body that yields the chunks it was given, or fails where told.
class FakeBody : public core::http::BodySource {
 public:
  explicit FakeBody(std::deque<std::optional<std::string>> chunks) : chunks_(std::move(chunks)) {}
  boost::asio::awaitable<std::optional<std::string>> next() override {
    // Running out of chunks is the normal end of the body, unlike an empty entry in the queue,
    // which throws.
    if (chunks_.empty()) co_return std::nullopt;
    auto chunk = std::move(chunks_.front());
    chunks_.pop_front();
    if (!chunk) throw std::runtime_error("disk gone");  // an empty entry stands for a read error
    co_return chunk;
  }

 private:
  std::deque<std::optional<std::string>> chunks_;
};

std::shared_ptr<core::http::BodySource> guarded(Home& home, const std::string& path,
                                                const std::string& cookie,
                                                std::deque<std::optional<std::string>> chunks) {
  const auto request = auth_test::request(Verb::get, path, {{"cookie", cookie}});
  // The request is a local that is gone once this returns, so the guarded body cannot rely on it
  // when chunks are pulled later.
  return auth::guard_stream(home.app(), request, std::make_shared<FakeBody>(std::move(chunks)));
}

// Pulls one item: the chunk, "<end>", or "error: " and the error text.
std::string pull(const std::shared_ptr<core::http::BodySource>& body) {
  try {
    // Runs a single next call to its end, so nothing is read ahead between two pulls. Errors
    // become text so that chunks, the end and failures can be compared in the same way.
    auto chunk = test::run_task(body->next());
    return chunk ? *chunk : "<end>";
  } catch (const std::exception& error) {
    return std::string("error: ") + error.what();
  }
}

TEST(ResponseGuard, StreamStopsAtTheNextChunkOnceTheSessionEnds) {
  struct Case {
    const char* name;
    const char* path;
    std::optional<std::string> device;
    // Called between the first and second chunk; it gets the cookie because some cases act on that
    // one session, while others change the device or its grants.
    std::function<void(Home&, const std::string&)> end;
    bool cut;
  };
  auto logout = [](Home& home, const std::string& cookie) {
    auto request = auth_test::request(Verb::post, "/api/logout", {{"cookie", cookie}});
    test::run_task(auth::logout(home.app(), request));
  };
  auto idle = [](Home& home, const std::string& cookie) { age(home, cookie, 1800s, 1h); };
  auto expire = [](Home& home, const std::string& cookie) { age(home, cookie, 0s, 0s); };
  auto revoke_grant = [](Home& home, const std::string&) {
    home.exec("DELETE FROM archive_grants");
  };
  auto revoke = [](Home& home, const std::string&) {
    auto request = auth_test::request(Verb::post, "/api/admin/devices/phone/revoke",
                                      {{"x-vorlin-local-key", home->config.lock()->local_key}});
    // The handler is called without the router, which would otherwise fill in the id from the
    // path.
    request.params["id"] = "phone";
    test::run_task(auth::revoke(home.app(), request));
  };
  // The last two rows differ only in the session. Losing the grant cuts off a device's archive
  // download, but a password session depends on no grant and reads to the end.
  const Case cases[] = {
      {"logout in another tab", "/api/stream/abc", std::nullopt, logout, true},
      {"idle", "/api/video/abc/original", std::nullopt, idle, true},
      {"expired", "/api/stream/abc", "phone", expire, true},
      {"device revoked", "/api/stream/abc", "phone", revoke, true},
      {"grant removed, device session", "/api/archive/files/abc/download", "phone", revoke_grant,
       true},
      {"grant removed, password session", "/api/archive/files/abc/download", std::nullopt,
       revoke_grant, false},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    Home home;
    home.add_device("phone", "passkey");
    // Every case starts with the grant in place, so the first chunk passes and a later cut can
    // only come from the case's own action.
    home.grant("phone", "files");
    const std::string cookie = home.sign_in(item.device);
    auto body = guarded(home, item.path, cookie, {"one", "two", "three"});
    EXPECT_EQ(pull(body), "one");
    item.end(home, cookie);
    if (item.cut) {
      EXPECT_EQ(pull(body), "error: Session ended");
    } else {
      EXPECT_EQ(pull(body), "two");
      EXPECT_EQ(pull(body), "three");
      EXPECT_EQ(pull(body), "<end>");
    }
  }
}

TEST(ResponseGuard, ArchiveAreaIsTheSegmentAfterThePrefix) {
  Home home;
  home.add_device("phone", "passkey");
  home.grant("phone", "photos");
  const std::string cookie = home.sign_in("phone");
  EXPECT_EQ(pull(guarded(home, "/api/archive/photos/abc/image", cookie, {"a"})), "a");
  EXPECT_EQ(pull(guarded(home, "/api/archive/photos", cookie, {"a"})), "a");
  // The phone holds a grant for photos only. The very first pull fails, so the check comes before
  // any chunk is handed out.
  EXPECT_EQ(pull(guarded(home, "/api/archive/files", cookie, {"a"})), "error: Session ended");
  // Streams and movies need no grant.
  EXPECT_EQ(pull(guarded(home, "/api/stream/abc", cookie, {"a"})), "a");
}

TEST(ResponseGuard, InnerErrorsPassOnlyWhileTheSessionLives) {
  Home home;
  const std::string cookie = home.sign_in();
  auto body = guarded(home, "/api/stream/abc", cookie, {"one", std::nullopt});
  EXPECT_EQ(pull(body), "one");
  EXPECT_EQ(pull(body), "error: disk gone");

  body = guarded(home, "/api/stream/abc", cookie, {"one", std::nullopt});
  EXPECT_EQ(pull(body), "one");
  // With the session gone, the waiting read error must not show through: the caller sees the
  // session message instead of disk gone.
  home->sessions.lock()->clear();
  EXPECT_EQ(pull(body), "error: Session ended");
}

TEST(ResponseGuard, RefreshesLastSeenOnEveryChunk) {
  Home home;
  const std::string cookie = home.sign_in();
  auto body = guarded(home, "/api/stream/abc", cookie, {"one", "two"});
  // 1700 s is still below the 1800 s limit, so the chunk passes, and last_seen can only be recent
  // afterwards if the pull itself updated it.
  age(home, cookie, 1700s, 1h);
  EXPECT_EQ(pull(body), "one");
  EXPECT_GT(home.session(cookie)->last_seen, Clock::now() - 5s);
}

// Which answers are guarded is the route table's guard column: the real table's
// policies in front of a handler that answers the case's response.
TEST(ResponseGuard, WrapsOnlySuccessfulAnswersOfGuardedPaths) {
  struct Case {
    const char* name;
    const char* path;
    unsigned status;
    bool streamed;
    bool wrapped;
  };
  // A guarded path is not enough by itself: the 404 answer stays as it is. The path /api/streams
  // shares its opening letters with a guarded one but must not count as part of it.
  const Case cases[] = {
      {"stream 200", "/api/stream/abc", 200, true, true},
      {"range 206", "/api/stream/abc", 206, true, true},
      {"not found 404", "/api/stream/abc", 404, true, false},
      {"whole body of a movie path", "/api/video/abc/job", 200, false, true},
      {"archive listing", "/api/archive/photos", 200, false, true},
      {"track list", "/api/tracks", 200, true, false},
      {"look-alike prefix", "/api/streams", 200, true, false},
  };
  Home home;
  const std::string cookie = home.sign_in();
  // The handlers hold this by reference, so it is declared before the router, and changing it
  // changes what every route answers.
  core::http::Response answer;
  core::http::Router router;
  for (const auto& row : api_routes()) {
    // Reach and guard come from the real row; only the access setting is replaced, so the guard
    // column is what decides the outcome.
    router.add(row.method, row.path, {core::http::Access::kPublic, row.reach, row.guard},
               [&answer](core::http::Request&) -> boost::asio::awaitable<core::http::Response> {
                 co_return answer;
               });
  }
  router.set_guard([&home](const core::http::Request& request, core::http::Response& response) {
    auth::guard_response(home.app(), request, response);
  });
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    auto request = auth_test::request(Verb::get, item.path, {{"cookie", cookie}});
    // Starts from an empty response so that a stream left by the previous case cannot leak into
    // one that sends a plain body.
    answer = core::http::Response();
    answer.status = item.status;
    std::shared_ptr<core::http::BodySource> inner;
    if (item.streamed) {
      inner = std::make_shared<FakeBody>(std::deque<std::optional<std::string>>{"body"});
      answer.stream = inner;
    } else {
      answer.body = "body";
    }
    const core::http::Response response = test::run_task(router.handle(request));
    // An unwrapped stream is still the same object as inner. For a plain body inner is null, so
    // any stream at all means the guard turned the body into one.
    const bool wrapped = response.stream && response.stream != inner;
    EXPECT_EQ(wrapped, item.wrapped);
    if (wrapped && !item.streamed) {
      // The length of the text body, kept when a whole body becomes a stream. Clearing the
      // sessions before the pull shows that such a body is also checked when it is read, not just
      // when it is wrapped.
      EXPECT_EQ(response.stream_length, 4u);
      home->sessions.lock()->clear();
      EXPECT_EQ(pull(response.stream), "error: Session ended");
    }
  }
}

}  // namespace
