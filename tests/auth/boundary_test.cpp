// The remote boundary in-process, in front of the real route table and of a
// probe router that shows what reaches the handlers.
#include <gtest/gtest.h>

#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "core/http/router.hpp"
#include "main/routes.hpp"
#include "support/home.hpp"

namespace {

using auth_test::Home;
using core::http::Request;
using core::http::Response;
using Verb = boost::beast::http::verb;

// In the tests that configure it, the Host header must equal this origin's authority,
// "music.example.com". The port is left out because 443 is the default for https.
constexpr const char* kOrigin = "https://music.example.com";

// Runs one request through the service until its answer is there. The request is moved into the
// closure, which is a temporary that lasts until the end of the return statement, so the coroutine
// can refer to its captures while run_task drives it. The lambda is mutable so that the service
// can receive the request as a non-const object.
Response through(const core::http::Service& service, Request request) {
  return test::run_task(
      [&service, request = std::move(request)]() mutable -> boost::asio::awaitable<Response> {
        co_return co_await service(request);
      }());
}

core::http::Service boundary(Home& home) {
  return auth::remote_boundary(home.app(),
                               std::make_shared<const core::http::Router>(routes(home.app())));
}

// Builds the headers that let a request pass the boundary. The extra ones are appended and replace
// nothing, so a case that needs a different host or protocol has to spell out its whole list
// instead of passing a second "host" here.
auth_test::Headers proxied(auth_test::Headers extra = {}) {
  auth_test::Headers headers = {{"host", "music.example.com"}, {"x-forwarded-proto", "https"}};
  headers.insert(headers.end(), extra.begin(), extra.end());
  return headers;
}

// One service answers every row, and the status tells who answered: 403 is the boundary's refusal,
// 404 means the request passed but no route matched, and 200 comes from the handler.
TEST(RemoteBoundary, RefusalsAreBareStatuses) {
  struct Case {
    const char* name;
    Verb method;
    std::string target;
    auth_test::Headers headers;
    unsigned status;
  };
  // Host, protocol and origin are compared as text, not by meaning: "music.example.com:443" names
  // the same https server as "music.example.com" but is refused, and so is "HTTPS" in capitals.
  // The path is matched the same way, so "/api/Login" is not taken for the login call and ends as
  // a 404 in the router.
  const Case cases[] = {
      {"passes", Verb::get, "/api/auth/mode", proxied(), 200},
      {"no host", Verb::get, "/api/auth/mode", {{"x-forwarded-proto", "https"}}, 403},
      {"default port written out",
       Verb::get,
       "/api/auth/mode",
       {{"host", "music.example.com:443"}, {"x-forwarded-proto", "https"}},
       403},
      {"other host",
       Verb::get,
       "/api/auth/mode",
       {{"host", "evil.example.com"}, {"x-forwarded-proto", "https"}},
       403},
      {"host with odd bytes",
       Verb::get,
       "/api/auth/mode",
       {{"host", "music.example.com\x01"}, {"x-forwarded-proto", "https"}},
       403},
      {"no forwarded protocol", Verb::get, "/api/auth/mode", {{"host", "music.example.com"}}, 403},
      {"forwarded protocol in capitals",
       Verb::get,
       "/api/auth/mode",
       {{"host", "music.example.com"}, {"x-forwarded-proto", "HTTPS"}},
       403},
      {"forwarded protocol http",
       Verb::get,
       "/api/auth/mode",
       {{"host", "music.example.com"}, {"x-forwarded-proto", "http"}},
       403},
      {"origin equal", Verb::get, "/api/auth/mode", proxied({{"origin", kOrigin}}), 200},
      {"origin with trailing slash", Verb::get, "/api/auth/mode",
       proxied({{"origin", "https://music.example.com/"}}), 403},
      {"origin with odd bytes counts as absent", Verb::get, "/api/auth/mode",
       proxied({{"origin", "https://m\xc3\xa9"}}), 200},
      {"login", Verb::post, "/api/login", proxied(), 403},
      {"login with a query", Verb::post, "/api/login?next=1", proxied(), 403},
      {"music folders", Verb::post, "/api/roots", proxied(), 403},
      {"movie folders", Verb::post, "/api/video/roots", proxied(), 403},
      {"owner calls", Verb::post, "/api/admin/shutdown", proxied(), 403},
      {"owner prefix itself", Verb::get, "/api/admin/", proxied(), 403},
      // An escaped spelling passes the boundary but matches no route either.
      {"escaped login", Verb::post, "/api/%6Cogin", proxied(), 404},
      {"escaped owner call", Verb::post, "/api/%61dmin/shutdown", proxied(), 404},
      {"login in capitals", Verb::post, "/api/Login", proxied(), 404},
  };
  Home home(kOrigin);
  const auto service = boundary(home);
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const Response response =
        through(service, auth_test::request(item.method, item.target, item.headers));
    EXPECT_EQ(response.status, item.status);
    // The 200 and 404 answers come from behind the boundary and may have a body and headers, so
    // emptiness is checked for refusals alone.
    if (item.status == 403) {
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(response.headers.begin(), response.headers.end()) << "a bare status has no headers";
    }
  }
}

// The reach column decides what passes the boundary: every home-only row gets the
// bare 403 from outside, every other row gets an answer of the router (with its
// protective headers). The owner calls all lie under /api/admin/, which is home
// only as a whole.
TEST(RemoteBoundary, ReachColumnDecidesWhatPasses) {
  Home home(kOrigin);
  const auto service = boundary(home);
  // Walking the real table means that a newly added route is checked without touching this test.
  for (const auto& row : api_routes()) {
    SCOPED_TRACE(row.path);
    std::string target = row.path;
    // Fills every "{...}" placeholder so that the target looks like a real call. In
    // "/api/x/{id}/y" the brace opens at 7 and closes at 10, so 10 - 7 + 1 = 4 characters are
    // replaced. The search restarts from the front each time and ends because "photos" contains no
    // brace.
    for (auto open = target.find('{'); open != std::string::npos; open = target.find('{')) {
      target.replace(open, target.find('}', open) - open + 1, "photos");
    }
    const Response response = through(service, auth_test::request(row.method, target, proxied()));
    // The status alone would not do, since a handler behind the router may answer 403 for its own
    // reasons. The missing headers tell the boundary's refusal from such an answer.
    const bool bare = response.status == 403 && response.headers.begin() == response.headers.end();
    EXPECT_EQ(bare, row.reach == core::http::Reach::kHomeOnly) << response.status;
    if (std::string_view(row.path).starts_with("/api/admin/")) {
      EXPECT_EQ(row.access, core::http::Access::kOwner);
      EXPECT_EQ(row.reach, core::http::Reach::kHomeOnly);
    }
  }
}

// A Home made without an origin has no host that a request could match. The request carries
// otherwise correct headers, so the 503 can come from the missing configuration alone.
TEST(RemoteBoundary, UnavailableWithoutAPublicOrigin) {
  Home home;
  const Response response =
      through(boundary(home), auth_test::request(Verb::get, "/api/auth/mode", proxied()));
  EXPECT_EQ(response.status, 503u);
  EXPECT_TRUE(response.body.empty());
}

TEST(RemoteBoundary, NonDefaultPortIsPartOfTheHost) {
  Home home("https://music.example.com:8443");
  const auto service = boundary(home);
  auto with_host = [&](const char* host) {
    return through(service, auth_test::request(Verb::get, "/api/auth/mode",
                                               {{"host", host}, {"x-forwarded-proto", "https"}}))
        .status;
  };
  // The port belongs to the authority when it is not 443, so the bare host name that passes in the
  // other tests is refused here.
  EXPECT_EQ(with_host("music.example.com:8443"), 200u);
  EXPECT_EQ(with_host("music.example.com"), 403u);
}

// A small router stands in for the real one, and its handler writes what it sees of the request
// into the body: the remote flag and the key header, or "none" when that header is gone.
TEST(RemoteBoundary, MarksTheRequestRemoteAndStripsTheAdminKey) {
  Home home(kOrigin);
  auto probe = std::make_shared<core::http::Router>();
  // The request below has no session cookie, so the default policy must admit it; otherwise the
  // handler would not run and the body would not match.
  probe->add(Verb::get, "/probe", core::http::Policy{},
             [](Request& request) -> boost::asio::awaitable<Response> {
               co_return core::http::text(
                   std::string(request.remote ? "remote" : "home") +
                       " key:" + std::string(request.header("x-vorlin-local-key").value_or("none")),
                   200);
             });
  const auto service = auth::remote_boundary(home.app(), probe);
  const std::string key = home->config.lock()->local_key;
  // The key is sent twice so that stripping a single occurrence would show: the handler would
  // still find the other one and print it instead of "none".
  const Response response = through(
      service,
      auth_test::request(Verb::get, "/probe",
                         proxied({{"x-vorlin-local-key", key}, {"x-vorlin-local-key", key}})));
  EXPECT_EQ(response.body, "remote key:none");
}

// The same call is made with two kinds of session. One bound to a paired device is accepted from
// outside, while one opened with the password is refused and also deleted.
TEST(RemoteBoundary, OnlyDeviceSessionsGetThrough) {
  Home home(kOrigin);
  home.add_device("phone", "passkey");
  const auto service = boundary(home);
  auto devices = [&](const std::string& cookie) {
    return through(service, auth_test::request(Verb::get, "/api/security/devices",
                                               proxied({{"cookie", cookie}})));
  };
  const std::string device = home.sign_in("phone");
  EXPECT_EQ(devices(device).status, 200u);

  const std::string password = home.sign_in();
  const Response refused = devices(password);
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"error":"Sign in to your library."})");
  // Looked up after the refused call, because that call is what ends the session. The cookie is
  // then useless at home as well.
  EXPECT_FALSE(home.session(password)) << "a password session used from outside is ended";

  // Sent without a cookie: the mode call answers before sign-in, and its "remote" field shows that
  // the boundary's mark reached the handler.
  const Response mode =
      through(service, auth_test::request(Verb::get, "/api/auth/mode", proxied()));
  EXPECT_EQ(
      mode.body,
      R"({"origin":"https://music.example.com","passkeys":true,"remote":true,"version":"0.3.0"})");
}

}  // namespace
