// The request pipeline in-process: matching, the hardening layer, the extractors'
// plain-text refusals and the error answers.
#include "core/http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "core/error.hpp"
#include "core/http/extract.hpp"

namespace {

using core::http::Request;
using core::http::Response;
using core::http::Router;
using Verb = boost::beast::http::verb;

// Drives one request through the router to its end on an event loop of its own, so no test shares
// state with another. The router is captured by reference, which holds because the loop finishes
// before this returns, while the request moves into the closure. The lambda is mutable since
// handlers take a non-const Request. An exception that leaves handle is stored in the future and
// thrown again by get, failing the calling test.
Response run(const Router& router, Request request) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(
      io,
      [&router, request = std::move(request)]() mutable -> boost::asio::awaitable<Response> {
        co_return co_await router.handle(request);
      },
      boost::asio::use_future);
  // The coroutine runs on this thread, inside run(). Calling get() first would block for good, as
  // nothing else would drive the loop.
  io.run();
  return future.get();
}

// Builds a request with the target already split as the router reads it. The path stays
// percent-encoded, so decoding is left to the code under test. The default host is what the tests
// go by unless they erase it. No origin or cookie is set, so the tests start as a signed-out
// client.
Request make(Verb method, std::string target, std::string body = {},
             std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request request;
  request.method = method;
  request.target = target;
  const auto question = target.find('?');
  // The first question mark divides the target: "/api/echo?limit=7" gives the path "/api/echo" and
  // the query "limit=7". Without one, find returns npos and substr takes the whole target, leaving
  // the query at its default.
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.body = std::move(body);
  request.headers.set("host", "127.0.0.1:19473");
  for (const auto& [name, value] : headers) request.headers.set(name, value);
  return request;
}

// An absent header and one with an empty value both come back as "", so comparing with "" is how
// the tests state that a header was not sent.
std::string header(const Response& response, const char* name) {
  auto found = response.headers.find(name);
  return found == response.headers.end() ? std::string() : std::string(found->value());
}

// The routes shared by the tests below. Only GET /api/items asks for a signed-in caller; the
// others use the default policy and answer without a cookie. The handlers capture nothing, so the
// router can be returned by value.
Router sample_router() {
  Router router;
  router.add(Verb::get, "/api/items", {core::http::Access::kSignedIn},
             [](Request&) -> boost::asio::awaitable<Response> {
               co_return core::http::json({{"ok", true}});
             });
  router.add(Verb::get, "/api/items/{id}/moods", core::http::Policy{},
             [](Request& request) -> boost::asio::awaitable<Response> {
               co_return core::http::text("get " + request.param("id"), 200);
             });
  router.add(Verb::post, "/api/items/{id}/moods", core::http::Policy{},
             [](Request& request) -> boost::asio::awaitable<Response> {
               co_return core::http::text("post " + request.param("id"), 200);
             });
  router.add(Verb::post, "/api/echo", core::http::Policy{},
             [](Request& request) -> boost::asio::awaitable<Response> {
               // The query is read before the body, and the case "query refused before the body"
               // depends on that order: with limit=x and the body "{" the answer is the query's
               // 400, not the one for malformed JSON.
               core::http::Query query(request);
               const auto limit = query.optional_integer("limit", 0, 1000);
               const auto body = core::http::json_body(request);
               core::http::JsonFields fields(body);
               const std::string name = fields.string("name");
               // Two ways for a handler to fail. An ApiError passes its own text and status on to
               // the client, here 409, while another exception becomes a 500 with a general
               // message, so "disk on fire" does not appear in the answer.
               if (name == "teapot") throw core::ApiError("short and stout", 409);
               if (name == "crash") throw std::runtime_error("disk on fire");
               // An absent limit is reported as -1, which lies outside the accepted 0 to 1000 and
               // so can't be mistaken for a value from the query.
               co_return core::http::json({{"limit", limit.value_or(-1)}, {"name", name}});
             });
  router.add(Verb::get, "/sw.js", core::http::Policy{},
             [](Request&) -> boost::asio::awaitable<Response> {
               Response response = core::http::text("sw", 200, "text/javascript");
               // Set by the handler itself to show that the router's no-store default gives way to
               // a value already present.
               response.headers.set("cache-control", "no-cache");
               co_return response;
             });
  // Returning nullopt lets the request go on to its handler; a Response ends it there. The
  // presence of a cookie header is enough for these tests, whatever its value.
  router.set_authorise([](Request& request) -> boost::asio::awaitable<std::optional<Response>> {
    if (request.header("cookie")) co_return std::nullopt;
    co_return core::http::json({{"error", "Sign in to your library."}}, 401);
  });
  return router;
}

TEST(Router, MatchingAndStatuses) {
  const Router router = sample_router();
  struct Case {
    const char* name;
    Verb method;
    const char* target;
    unsigned status;
    const char* allow;
  };
  // None of these requests has a cookie, so a 404 or 405 here also shows that matching comes
  // before authorisation: DELETE /api/items gives 405, while GET on the same path gives 401. The
  // allow list joins the methods of the routes on one path and adds HEAD wherever GET exists.
  const Case cases[] = {
      {"signed-in route without a cookie", Verb::get, "/api/items", 401, ""},
      {"unknown path is 404, not 401", Verb::get, "/api/nothing", 404, ""},
      {"trailing slash is another path", Verb::get, "/api/items/", 404, ""},
      {"doubled slash is another path", Verb::get, "/api//items", 404, ""},
      {"wrong method is 405 before authorisation", Verb::delete_, "/api/items", 405, "GET,HEAD"},
      {"two methods on one path", Verb::put, "/api/items/a/moods", 405, "GET,HEAD,POST"},
      {"empty parameter segment", Verb::get, "/api/items//moods", 404, ""},
      {"HEAD reaches a GET route", Verb::head, "/sw.js", 200, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Response response = run(router, make(test.method, test.target));
    EXPECT_EQ(response.status, test.status);
    EXPECT_EQ(header(response, "allow"), test.allow);
    // Every answer that passed the Origin check carries the protective headers.
    EXPECT_EQ(header(response, "x-content-type-options"), "nosniff");
    EXPECT_EQ(header(response, "referrer-policy"), "no-referrer");
    // Only the length of the policy is pinned, so an edit to its text that changes the length must
    // change this number too.
    EXPECT_EQ(header(response, "content-security-policy").size(), 207u);
  }
}

TEST(Router, ParametersAreDecodedAndMethodsSeparate) {
  const Router router = sample_router();
  EXPECT_EQ(run(router, make(Verb::get, "/api/items/a%20b/moods")).body, "get a b");
  EXPECT_EQ(run(router, make(Verb::post, "/api/items/x/moods")).body, "post x");
  // %FF decodes to a byte that can't occur in UTF-8, so the request is refused with 400 instead of
  // reaching the handler.
  EXPECT_EQ(run(router, make(Verb::get, "/api/items/%FF/moods")).status, 400u);
}

TEST(Router, TheFirstRouteAddedWinsAmongThoseThatMatch) {
  // Literal and parameter routes of one shape, in both orders; the answer names
  // the route and its parameters.
  Router router;
  const auto add = [&router](Verb method, const char* pattern) {
    // The handler keeps the pattern as a bare pointer, which stays valid because the callers below
    // pass string literals.
    router.add(method, pattern, core::http::Policy{},
               [pattern](Request& request) -> boost::asio::awaitable<Response> {
                 // The body always lists a before b, wherever they stand in the pattern, and a
                 // parameter the route lacks reads as empty. So "/r/{b}/{a}" on /r/1/y gives
                 // "y,1", and a literal route ends in a lone comma.
                 co_return core::http::text(
                     std::string(pattern) + " " + request.param("a") + "," + request.param("b"),
                     200);
               });
  };
  // The order of these calls is what is tested. Since /p/{a} comes first, it claims /p/fixed even
  // for POST, which it doesn't offer, so the answer is 405 although a POST route for that literal
  // path follows. The /q pair is the same clash in reverse order.
  add(Verb::get, "/p/{a}");
  add(Verb::get, "/p/fixed");
  add(Verb::post, "/p/fixed");
  add(Verb::get, "/q/fixed");
  add(Verb::get, "/q/{a}");
  add(Verb::get, "/r/{a}/x");
  add(Verb::get, "/r/{b}/{a}");
  add(Verb::get, "/r/{a}/x/{b}");
  // Both /s patterns have ten segments and differ only in the last, which checks that the
  // first-added rule also holds for long paths; the target that stops at 8 has nine and fits
  // neither.
  add(Verb::get, "/s/1/2/3/4/5/6/7/8/{a}");
  add(Verb::get, "/s/1/2/3/4/5/6/7/8/9");
  struct Case {
    const char* name;
    Verb method;
    const char* target;
    unsigned status;
    const char* body;
  };
  const Case cases[] = {
      {"an earlier parameter route takes the literal path", Verb::get, "/p/fixed", 200,
       "/p/{a} fixed,"},
      {"its methods decide, not the literal route's", Verb::post, "/p/fixed", 405, ""},
      {"an earlier literal route keeps its path", Verb::get, "/q/fixed", 200, "/q/fixed ,"},
      {"the later parameter route takes the rest", Verb::get, "/q/other", 200, "/q/{a} other,"},
      {"the first of two parameter routes", Verb::get, "/r/1/x", 200, "/r/{a}/x 1,"},
      {"the second when the first does not fit", Verb::get, "/r/1/y", 200, "/r/{b}/{a} y,1"},
      {"two parameters of a longer route", Verb::get, "/r/1/x/2", 200, "/r/{a}/x/{b} 1,2"},
      {"more segments than any route", Verb::get, "/r/1/x/2/3", 404, ""},
      {"a long parameter route", Verb::get, "/s/1/2/3/4/5/6/7/8/9", 200,
       "/s/1/2/3/4/5/6/7/8/{a} 9,"},
      {"a long path one segment short", Verb::get, "/s/1/2/3/4/5/6/7/8", 404, ""},
      {"no leading slash", Verb::get, "p/fixed", 404, ""},
      {"the root", Verb::get, "/", 404, ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Response response = run(router, make(test.method, test.target));
    EXPECT_EQ(response.status, test.status);
    EXPECT_EQ(response.body, test.body);
  }
}

TEST(Router, OriginCheck) {
  const Router router = sample_router();
  struct Case {
    const char* name;
    Verb method;
    // An empty optional means that the header is not sent at all, which is a different case from
    // an empty value.
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool refused;
  };
  const Case cases[] = {
      {"same host over http", Verb::post, "http://127.0.0.1:19473", "127.0.0.1:19473", false},
      {"same host over https", Verb::post, "https://127.0.0.1:19473", "127.0.0.1:19473", false},
      {"no origin", Verb::post, std::nullopt, "127.0.0.1:19473", false},
      {"another spelling of the host", Verb::post, "http://localhost:19473", "127.0.0.1:19473",
       true},
      {"letter case differs", Verb::post, "http://Example.test", "example.test", true},
      {"trailing slash", Verb::post, "http://127.0.0.1:19473/", "127.0.0.1:19473", true},
      {"GET is never checked", Verb::get, "http://evil.test", "127.0.0.1:19473", false},
      {"HEAD is never checked", Verb::head, "http://evil.test", "127.0.0.1:19473", false},
      {"no host, bare scheme origin", Verb::post, "http://", std::nullopt, false},
      {"no host, real origin", Verb::post, "http://127.0.0.1:19473", std::nullopt, true},
      {"origin with odd bytes passes on", Verb::post, "http://\x01x", "x", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    Request request = make(test.method, "/api/items/1/moods");
    // make has already set a host, so it is removed first; otherwise the cases without a host
    // would be tested with the default one.
    request.headers.erase("host");
    if (test.host) request.headers.set("host", *test.host);
    if (test.origin) request.headers.set("origin", *test.origin);
    const Response response = run(router, std::move(request));
    if (test.refused) {
      // A refusal leaves before the protective headers and the cache-control default are added, so
      // the answer is a bare 403 with no body.
      EXPECT_EQ(response.status, 403u);
      EXPECT_TRUE(response.body.empty());
      EXPECT_EQ(header(response, "x-content-type-options"), "");
      EXPECT_EQ(header(response, "cache-control"), "");
    } else {
      // Only the origin decision is under test here, so any status but 403 counts as passed on.
      EXPECT_NE(response.status, 403u);
    }
  }
}

TEST(Router, CacheControlDefaultsToNoStore) {
  const Router router = sample_router();
  EXPECT_EQ(header(run(router, make(Verb::get, "/sw.js")), "cache-control"), "no-cache");
  // The default also covers answers the router makes itself, here the 404 for an unknown path.
  EXPECT_EQ(header(run(router, make(Verb::get, "/nope")), "cache-control"), "no-store");
}

TEST(Router, InputRefusalsAndErrors) {
  const Router router = sample_router();
  const std::vector<std::pair<std::string, std::string>> json_type = {
      {"content-type", "application/json"}};
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::string body_start;
  };
  // The status tells which stage refused the input: 415 for the content type, 400 for a query or
  // JSON text that can't be read, 422 for valid JSON of the wrong shape. The twenty-digit limit
  // exceeds even an unsigned 64-bit integer, whose maximum is 18446744073709551615, and must be
  // refused rather than wrap into the range.
  const Case cases[] = {
      {"fine", "/api/echo", R"({"name":"a"})", json_type, 200, R"({"limit":-1,"name":"a"})"},
      {"type with charset",
       "/api/echo",
       R"({"name":"a"})",
       {{"content-type", "application/json; charset=utf-8"}},
       200,
       "{"},
      {"no content type",
       "/api/echo",
       R"({"name":"a"})",
       {},
       415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type",
       "/api/echo",
       R"({"name":"a"})",
       {{"content-type", "text/plain"}},
       415,
       "Expected request with"},
      {"malformed JSON", "/api/echo", R"({"name":)", json_type, 400,
       "Failed to parse the request body as JSON"},
      {"empty body", "/api/echo", "", json_type, 400, "Failed to parse the request body as JSON"},
      {"wrong type", "/api/echo", R"({"name":5})", json_type, 422,
       "Failed to deserialize the JSON body into the target type"},
      {"missing field", "/api/echo", R"({})", json_type, 422,
       "Failed to deserialize the JSON body into the target type: missing field `name`"},
      {"duplicate key", "/api/echo", R"({"name":"a","name":"b"})", json_type, 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `name`"},
      {"not an object", "/api/echo", R"([1])", json_type, 422, "Failed to deserialize"},
      {"query integer", "/api/echo?limit=7", R"({"name":"a"})", json_type, 200,
       R"({"limit":7,"name":"a"})"},
      {"query not a number", "/api/echo?limit=x", R"({"name":"a"})", json_type, 400,
       "Failed to deserialize query string"},
      {"query out of range", "/api/echo?limit=99999999999999999999", R"({"name":"a"})", json_type,
       400, "Failed to deserialize query string"},
      {"query negative", "/api/echo?limit=-1", R"({"name":"a"})", json_type, 400,
       "Failed to deserialize query string"},
      {"query refused before the body", "/api/echo?limit=x", "{", json_type, 400,
       "Failed to deserialize query string"},
      {"handler ApiError", "/api/echo", R"({"name":"teapot"})", json_type, 409,
       R"({"error":"short and stout"})"},
      {"handler failure", "/api/echo", R"({"name":"crash"})", json_type, 500,
       R"({"error":"Operation failed; see the server log."})"},
      {"invalid UTF-8 in JSON", "/api/echo", "{\"name\":\"\xff\"}", json_type, 400,
       "Failed to parse the request body as JSON"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Response response = run(router, make(Verb::post, test.target, test.body, test.headers));
    EXPECT_EQ(response.status, test.status);
    // Only the start is compared, so details after the fixed wording may vary. A body shorter than
    // the expected start makes substr return what there is, and the comparison fails without
    // throwing.
    EXPECT_EQ(response.body.substr(0, test.body_start.size()), test.body_start);
  }
}

TEST(Router, BodyOverTheLimitIsRefusedWhereABodyIsRead) {
  const Router router = sample_router();
  // The body is left empty and the flag alone marks it as too large. An empty body would otherwise
  // give 400, so the 413 shows that the flag is looked at before parsing. The content type is set
  // so that a 415 can't be the answer instead.
  Request request = make(Verb::post, "/api/echo", "", {{"content-type", "application/json"}});
  request.body_too_large = true;
  const Response response = run(router, std::move(request));
  EXPECT_EQ(response.status, 413u);
  EXPECT_EQ(response.body, "Failed to buffer the request body: length limit exceeded");
  // A route that reads no body is not concerned.
  Request unrelated = make(Verb::post, "/api/items/1/moods");
  unrelated.body_too_large = true;
  EXPECT_EQ(run(router, std::move(unrelated)).status, 200u);
}

}  // namespace
