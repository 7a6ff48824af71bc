// The browser request bridge: the allowlist, its messages, and calls answered
// through a router over a stand-in data channel.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/http/router.hpp"
#include "core/runtime.hpp"
#include "direct/direct.hpp"
#include "direct/link/browser.hpp"
#include "support/home.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace browser = direct::browser;
namespace http = core::http;
using Kind = browser::Channel::Kind;
using namespace std::chrono_literals;

// Sixty-four lowercase characters make an album id that the allowlist accepts. The table below
// refuses the near misses: 63 characters, and 64 with an uppercase last one.
const std::string kAlbum(64, 'a');

TEST(BrowserAllowlist, FollowsTheTable) {
  struct Case {
    const char* method;
    std::string target;
    bool allowed;
  };
  // Matching is exact: method case, a trailing slash, a doubled slash and dot segments each turn
  // an allowed path into a refused one. The two long targets pin the length limit: "/api/tracks?"
  // is 12 characters, so 8192 - 12 fillers give 8192 in total, which passes, and one more is
  // refused. A slash is accepted inside a query, while '#', a backslash and a newline are not.
  const std::vector<Case> cases = {
      {"GET", "/api/status", true},
      {"HEAD", "/api/status", true},
      {"POST", "/api/status", false},
      {"get", "/api/status", false},
      {"PUT", "/api/tracks/1/moods", false},
      {"GET", "/api/status/", false},
      {"GET", "/api/tracks?q=a/b", true},
      {"GET", "/api/tracks?q=a#b", false},
      {"GET", "/api/tracks?q=a\\b", false},
      {"GET", "/api/tracks?q=a\nb", false},
      {"GET", "/api/stream/abc%20d", false},
      {"GET", "/api/stream/..", false},
      {"GET", "/api/stream/.", false},
      {"GET", "/api/stream/a.flac_1-2", true},
      {"GET", "/api/albums/" + kAlbum + "/tracks", true},
      {"GET", "/api/albums/" + std::string(63, 'a') + "/tracks", false},
      {"GET", "/api/albums/" + std::string(63, 'a') + "A/tracks", false},
      {"GET", "//api/status", false},
      {"GET", "/api//status", false},
      {"GET", "/api", false},
      {"GET", "/api/", false},
      {"GET", "/api/tracks?" + std::string(8192 - 12, 'a'), true},
      {"GET", "/api/tracks?" + std::string(8193 - 12, 'a'), false},
      {"POST", "/api/tracks/7/moods", true},
      {"HEAD", "/api/tracks/7/moods", true},
      {"POST", "/api/tracks/7/favorite", true},
      {"GET", "/api/tracks/7/favorite", false},
      {"HEAD", "/api/video/3/prepare", false},
      {"POST", "/api/video/3/prepare", true},
      {"GET", "/api/video/3/hls/seg-1.ts", true},
      {"GET", "/api/video/3/hls/a/b", false},
      {"GET", "/api/archive/photos/9/download", true},
      {"GET", "/api/archive/photos/9/image/x", false},
      {"GET", "/api/settings", false},
      {"POST", "/api/login", false},
      {"GET", "/api/admin/transport", false},
  };
  // The target is cut to 80 characters in the failure text so that the 8 KiB cases stay readable.
  for (const auto& item : cases) {
    EXPECT_EQ(browser::permitted(item.method, item.target), item.allowed)
        << item.method << " " << item.target.substr(0, 80);
  }
}

// Runs `read` and turns a direct::Error into its message; an empty result means that nothing was
// thrown. An exception of another type passes through and fails the calling test, so a refusal has
// to be a direct::Error to count.
std::string refusal(const std::function<void()>& read) {
  try {
    read();
  } catch (const direct::Error& error) {
    return error.what();
  }
  return "";
}

TEST(BrowserMessages, RequestsAndCreditsAreReadStrictly) {
  // An omitted body reads as an empty string, and the hex digits of the request UUID come back in
  // lower case.
  const auto request = browser::read_request(
      R"({"method":"GET","path":"/api/stream/1","range":"bytes=0-","request":"0A1B2C3D-0000-4000-8000-00000000000F"})");
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.body, "");
  EXPECT_EQ(request.range, "bytes=0-");
  EXPECT_EQ(request.request, "0a1b2c3d-0000-4000-8000-00000000000f");
  // The same request may arrive as an array. The third element is the body, and null stands for an
  // absent optional value.
  const auto positional =
      browser::read_request(R"(["POST","/api/tracks/1/favorite","{}",null,null])");
  EXPECT_EQ(positional.body, "{}");
  EXPECT_FALSE(positional.request);

  // In order: method missing, unknown key, duplicate key, malformed UUID, wrong value type, array
  // too short, a bare credit word, and an empty message. The duplicate repeats the same value, so
  // the repetition alone is enough for a refusal.
  for (const char* bad : {
           R"({"path":"/api/status"})",
           R"({"method":"GET","path":"/api/status","extra":1})",
           R"({"method":"GET","method":"GET","path":"/api/status"})",
           R"({"method":"GET","path":"/api/status","request":"not-a-uuid"})",
           R"({"method":1,"path":"/api/status"})",
           R"(["GET"])",
           "next",
           "",
       }) {
    EXPECT_NE(refusal([&] { browser::read_request(bad); }), "") << bad;
  }

  // A credit also has an array form, with the request first and the operation second.
  const auto credit = browser::read_credit(R"(["00000000-0000-4000-8000-000000000001","cancel"])");
  EXPECT_EQ(credit.op, browser::CreditKind::kCancel);
  // In order: operation missing, operation unknown, extra key, request missing.
  for (const char* bad : {
           R"({"request":"00000000-0000-4000-8000-000000000001"})",
           R"({"request":"00000000-0000-4000-8000-000000000001","op":"skip"})",
           R"({"request":"00000000-0000-4000-8000-000000000001","op":"next","x":1})",
           R"({"op":"next"})",
       }) {
    EXPECT_NE(refusal([&] { browser::read_credit(bad); }), "") << bad;
  }
}

TEST(BrowserMessages, HeadEndAndChunkHeader) {
  // Two of these headers must not reach the browser's head message: x-frame-options, and the
  // content-length whose value holds the non-ASCII byte 0x80. A plain content-length does pass, as
  // the v1 test below shows. The expected text also fixes the key order, which is alphabetical.
  http::Response response = http::json_text("{}", 206);
  response.headers.set("content-range", "bytes 0-1/10");
  response.headers.set("x-frame-options", "DENY");
  response.headers.set("accept-ranges", "bytes");
  response.headers.set("content-length", "2\x80");
  EXPECT_EQ(browser::head_message(response, std::nullopt),
            R"({"headers":{"accept-ranges":"bytes","content-range":"bytes 0-1/10",)"
            R"("content-type":"application/json"},"request":null,"status":206})");
  // With an identity given, "request" holds it as a string instead of null; a response without
  // headers still yields an empty object.
  EXPECT_EQ(browser::head_message(http::empty(204), "00000000-0000-4000-8000-000000000001"),
            R"({"headers":{},"request":"00000000-0000-4000-8000-000000000001","status":204})");
  EXPECT_EQ(browser::end_message(40000, false, std::nullopt),
            R"({"bytes":40000,"cancelled":false,"end":true,"request":null})");

  // The header is 20 bytes: the UUID's 16 raw bytes, then the counter as four bytes with the
  // highest first, so 0x01020304 ends in 1, 2, 3, 4.
  const auto header = browser::chunk_header("0a1b2c3d-0000-4000-8000-00000000000f", 0x01020304);
  const std::vector<std::uint8_t> expected = {0x0a, 0x1b, 0x2c, 0x3d, 0, 0,    0x40, 0, 0x80, 0,
                                              0,    0,    0,    0,    0, 0x0f, 1,    2, 3,    4};
  EXPECT_EQ(std::vector<std::uint8_t>(header.begin(), header.end()), expected);
}

// A data channel as the bridge sees it, with the browser's side in the test's hands.
class FakeChannel : public browser::Channel {
 public:
  FakeChannel(asio::any_io_executor executor, std::string label)
      : executor_(std::move(executor)), label_(std::move(label)) {}

  asio::any_io_executor executor() const override { return executor_; }
  const std::string& label() const override { return label_; }
  bool open() const override { return open_; }
  // Reports an empty send queue at all times, so these tests are paced by credits and not by a
  // backlog.
  std::size_t buffered() const override { return 0; }
  // Sending on a closed channel throws, so `sent` holds just what went out while the channel was
  // open.
  void send(Kind kind, std::string_view bytes) override {
    if (!open_) throw std::runtime_error("closed");
    // Recorded before the possible close below, so the end message is still there for the test to
    // check.
    sent.emplace_back(kind, std::string(bytes));
    // The browser closes a v1 channel once it has read the end.
    if (close_on_end && kind == Kind::kText && bytes.find("\"end\":true") != bytes.npos) {
      closed();
    }
  }
  // Does nothing once the channel is closed. If the browser closed first, a later close by the
  // home therefore leaves `closed_by_home` false, and the tests use that to tell who ended the
  // channel.
  void close() override {
    if (!open_) return;
    closed_by_home = true;
    closed();
  }
  // The browser closes the channel.
  void browser_close() { closed(); }
  void on_message(MessageHandler handler) override { message_ = std::move(handler); }
  void on_close(CloseHandler handler) override { close_ = std::move(handler); }

  // Calls the stored handler without checking it, so a handler must be registered first. It
  // returns when the handler has finished, which does not mean that the answer has been sent;
  // tests wait on `sent` or `done_` for that.
  asio::awaitable<void> deliver(Kind kind, std::string message) {
    co_await message_(kind, std::move(message));
  }
  asio::awaitable<void> deliver(std::string text) {
    co_await message_(Kind::kText, std::move(text));
  }

  // Messages in sending order. For a completed call that is the head, the binary chunks, then the
  // end message.
  std::vector<std::pair<Kind, std::string>> sent;
  // Set by tests that play a v1 browser through to the end; v2 channels leave it false because
  // they carry further requests.
  bool close_on_end = false;
  bool closed_by_home = false;

 private:
  // As a real channel does, it tells its close handler after the call.
  void closed() {
    // Cleared before the handler is started, so the handler already sees a closed channel and a
    // close() made from it returns at once.
    open_ = false;
    if (close_) asio::co_spawn(executor_, close_(), asio::detached);
  }

  asio::any_io_executor executor_;
  std::string label_;
  bool open_ = true;
  MessageHandler message_;
  CloseHandler close_;
};

// A body produced frame by frame: an empty frame, 3 bytes, then 20000.
class Frames : public http::BodySource {
 public:
  // An empty string is a frame without bytes, while nullopt is the end of the body. A bridge that
  // mixed them up would stop at step 0 and send nothing.
  asio::awaitable<std::optional<std::string>> next() override {
    switch (step_++) {
      case 0:
        co_return std::string();
      case 1:
        co_return std::string("abc");
      case 2:
        co_return std::string(20000, 'f');
      default:
        co_return std::nullopt;
    }
  }

 private:
  int step_ = 0;
};

// Waits up to 10 s until `condition` holds. A macro: a predicate object made
// inside a co_await expression is not safe with GCC 12's coroutines.
#define WAIT_UNTIL(condition)                                      \
  for (int waited = 0; waited < 10000 && !(condition); ++waited) { \
    co_await core::sleep_for(1ms);                                 \
  }                                                                \
  EXPECT_TRUE(condition)

class BrowserBridge : public ::testing::Test {
 protected:
  BrowserBridge() {
    // The id and key here must match those in `caller_` below; the revocation test deletes this
    // row to withdraw the device.
    home_.exec(
        "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
        "VALUES('mac','Mac','key-1',1,1)");
    home_->config.with([](Config& config) { config.direct_enabled = true; });
    auto router = std::make_shared<http::Router>();
    auto app = home_.app();
    // Says what the in-process request carried, and whether its session is alive.
    router->add(boost::beast::http::verb::get, "/api/status", {},
                [app](http::Request& request) -> asio::awaitable<http::Response> {
                  const std::string cookie(request.headers[boost::beast::http::field::cookie]);
                  // The handler reports what it saw as JSON, so a test can inspect the request
                  // from the browser's side. The session count is taken while the call runs. Only
                  // the part of the cookie before '=' is returned, which keeps the session value
                  // out of the comparison.
                  nlohmann::json seen = {
                      {"cookie", cookie.substr(0, cookie.find('='))},
                      {"type", std::string(request.headers["content-type"])},
                      {"range", std::string(request.headers["range"])},
                      {"remote", request.remote},
                      {"body", request.body},
                      {"query", request.query.value_or("")},
                      {"sessions", app->sessions.lock()->size()},
                      {"host", request.headers.count("host")},
                  };
                  co_return http::json(seen);
                });
    router->add(boost::beast::http::verb::get, "/api/tracks", {},
                [](http::Request&) -> asio::awaitable<http::Response> {
                  // 40000 bytes need three v1 chunks: 16384 + 16384 + 7232.
                  co_return http::text(std::string(40000, 't'), 200, "application/json");
                });
    router->add(boost::beast::http::verb::get, "/api/stream/{id}", {},
                [](http::Request&) -> asio::awaitable<http::Response> {
                  http::Response response;
                  // A streamed body, as opposed to the single string of the route above, so the
                  // bridge has to pull frames one at a time.
                  response.stream = std::make_shared<Frames>();
                  co_return response;
                });
    router->add(
        boost::beast::http::verb::get, "/api/videos", {},
        [](http::Request&) -> asio::awaitable<http::Response> { co_return http::empty(204); });
    // The last member reads `relayed_` at each call, so a test can switch to a relayed link after
    // construction. It captures the fixture, which must outlive the channel's task.
    caller_ = {app, router, "mac", "key-1", [this] { return relayed_; }};
  }

  // Starts the channel's task on this coroutine's executor; `done` is set when it ends.
  asio::awaitable<std::shared_ptr<FakeChannel>> start(std::string label) {
    auto executor = co_await asio::this_coro::executor;
    auto channel = std::make_shared<FakeChannel>(executor, std::move(label));
    // Listening starts before the task is spawned and before the channel is returned, so a message
    // the test delivers straight away already has a receiver.
    auto inbound = browser::listen(channel);
    // Reset for each channel, since some tests run several in a row on one fixture. The completion
    // handler sets it whether the task returned or threw, and the exception itself is dropped.
    done_ = false;
    asio::co_spawn(executor, browser::serve(caller_, channel, std::move(inbound)),
                   [this](std::exception_ptr) { done_ = true; });
    co_return channel;
  }

  // Sessions currently held by the home. Tests expect zero after a call, to show that the session
  // made for it was removed.
  std::size_t sessions() { return home_->sessions.lock()->size(); }

  auth_test::Home home_;
  browser::Caller caller_;
  bool relayed_ = false;
  bool done_ = false;
};

// The version in the label selects the protocol. On v1 a credit is the bare word "next" and chunks
// are plain bytes; on v2 credits are JSON naming their request and each chunk begins with the
// 20-byte header.
constexpr const char* kV1 = "tamorix-browser-v1-00000000-0000-4000-8000-000000000001";
constexpr const char* kV2 = "tamorix-browser-v2-00000000-0000-4000-8000-000000000002";
constexpr const char* kFirst = "00000000-0000-4000-8000-0000000000a1";
constexpr const char* kSecond = "00000000-0000-4000-8000-0000000000a2";

// Joins the text without escaping, so both arguments must be free of quotes and backslashes.
std::string credit(const char* request, const char* op) {
  return std::string(R"({"request":")") + request + R"(","op":")" + op + R"("})";
}

// Lengths of the binary messages only, skipping head and end. On v2 each length includes the
// 20-byte header.
std::vector<std::size_t> sizes(const std::vector<std::pair<Kind, std::string>>& sent) {
  std::vector<std::size_t> result;
  for (const auto& [kind, bytes] : sent) {
    if (kind == Kind::kBinary) result.push_back(bytes.size());
  }
  return result;
}

TEST_F(BrowserBridge, V1SendsOneChunkPerCreditAndEndsWithTheChannel) {
  test::run_task([&]() -> asio::awaitable<void> {
    auto channel = co_await start(kV1);
    channel->close_on_end = true;
    co_await channel->deliver(R"({"method":"GET","path":"/api/tracks"})");
    WAIT_UNTIL(channel->sent.size() == 1);
    EXPECT_EQ(channel->sent[0].second,
              R"({"headers":{"content-length":"40000","content-type":"application/json"},)"
              R"("request":null,"status":200})");
    // The head is message 1 and needs no credit, so the credits bring messages 2 to 4.
    for (std::size_t n = 2; n <= 4; ++n) {
      co_await channel->deliver("next");
      WAIT_UNTIL(channel->sent.size() >= n);
    }
    // The end message follows the last chunk without a fourth credit.
    WAIT_UNTIL(channel->sent.size() == 5 && done_);
    EXPECT_EQ(sizes(channel->sent), (std::vector<std::size_t>{16384, 16384, 7232}));
    EXPECT_EQ(channel->sent[4].second,
              R"({"bytes":40000,"cancelled":false,"end":true,"request":null})");
    EXPECT_FALSE(channel->closed_by_home);  // the browser closed it
    EXPECT_EQ(sessions(), 0u);
  }());
}

TEST_F(BrowserBridge, V2ChunksCarryTheRequestAndCounterAndFramesAreNotJoined) {
  test::run_task([&]() -> asio::awaitable<void> {
    auto channel = co_await start(kV2);
    // A credit before any request has no effect.
    co_await channel->deliver(credit(kFirst, "next"));
    co_await channel->deliver(std::string(R"({"method":"GET","path":"/api/stream/5","request":")") +
                              kFirst + R"("})");
    WAIT_UNTIL(channel->sent.size() == 1);
    // Three chunks are due although the body has four steps: the empty frame yields no message and
    // uses up no credit.
    for (std::size_t n = 2; n <= 4; ++n) {
      // A credit for another request is dropped and the wait goes on.
      co_await channel->deliver(credit(kSecond, "next"));
      co_await channel->deliver(credit(kFirst, "next"));
      WAIT_UNTIL(channel->sent.size() >= n);
    }
    WAIT_UNTIL(channel->sent.size() == 5);
    // "abc", then 20000 bytes in payloads of at most 16364.
    EXPECT_EQ(sizes(channel->sent), (std::vector<std::size_t>{20 + 3, 16384, 20 + 3636}));
    // The counter starts at 0 for the first chunk, which is message 1 because message 0 is the
    // head.
    for (std::uint8_t counter = 0; counter < 3; ++counter) {
      const std::string& chunk = channel->sent[1 + counter].second;
      const auto header = browser::chunk_header(kFirst, counter);
      EXPECT_EQ(chunk.substr(0, 20), std::string(header.begin(), header.end()));
    }
    // The total counts payload only: 3 + 20000, without the three headers.
    EXPECT_EQ(channel->sent[4].second,
              std::string(R"({"bytes":20003,"cancelled":false,"end":true,"request":")") + kFirst +
                  R"("})");

    // The next request on the same channel, cancelled before its first chunk.
    co_await channel->deliver(std::string(R"({"method":"GET","path":"/api/tracks","request":")") +
                              kSecond + R"("})");
    WAIT_UNTIL(channel->sent.size() == 6);
    // Cancelling still produces an end message, with zero bytes and "cancelled" true, so the
    // browser can tell that the call is over.
    co_await channel->deliver(credit(kSecond, "cancel"));
    WAIT_UNTIL(channel->sent.size() == 7);
    EXPECT_EQ(
        channel->sent[6].second,
        std::string(R"({"bytes":0,"cancelled":true,"end":true,"request":")") + kSecond + R"("})");
    EXPECT_EQ(sessions(), 0u);
    // Unlike v1, the channel stays usable after an end message, so the task must still be running
    // here.
    EXPECT_FALSE(done_);

    // A v2 request without its identity ends the channel.
    co_await channel->deliver(R"({"method":"GET","path":"/api/status"})");
    WAIT_UNTIL(done_);
    EXPECT_TRUE(channel->closed_by_home);
  }());
}

TEST_F(BrowserBridge, TheInProcessRequestIsARemoteDeviceCall) {
  test::run_task([&]() -> asio::awaitable<void> {
    auto channel = co_await start(kV1);
    channel->close_on_end = true;
    co_await channel->deliver(
        R"({"method":"GET","path":"/api/status?x=1","body":"{\"a\":1}","range":"bytes=5-"})");
    WAIT_UNTIL(channel->sent.size() == 1);
    co_await channel->deliver("next");
    WAIT_UNTIL(done_);
    EXPECT_EQ(channel->sent.size(), 3u);
    // EXPECT_EQ does not stop the test, so this guard prevents reading a missing message.
    // ASSERT_EQ cannot be used because its plain return is not allowed in a coroutine.
    if (channel->sent.size() != 3) co_return;
    const auto seen = nlohmann::json::parse(channel->sent[1].second);
    EXPECT_EQ(seen["cookie"], "__Host-vorlin_session");
    EXPECT_EQ(seen["type"], "application/json");
    EXPECT_EQ(seen["range"], "bytes=5-");
    EXPECT_EQ(seen["remote"], true);
    EXPECT_EQ(seen["body"], R"({"a":1})");
    EXPECT_EQ(seen["query"], "x=1");
    // One session exists while the handler runs and none after the call, so the session lasts no
    // longer than the request.
    EXPECT_EQ(seen["sessions"], 1);
    EXPECT_EQ(seen["host"], 0);
    EXPECT_EQ(sessions(), 0u);
  }());
}

TEST_F(BrowserBridge, AnEmptyBodyEndsWithoutACredit) {
  test::run_task([&]() -> asio::awaitable<void> {
    auto channel = co_await start(kV1);
    channel->close_on_end = true;
    co_await channel->deliver(R"({"method":"GET","path":"/api/videos"})");
    // No credit is sent: with no chunk to pay for, the head is followed directly by the end
    // message.
    WAIT_UNTIL(done_);
    EXPECT_EQ(channel->sent.size(), 2u);
    if (channel->sent.size() != 2) co_return;
    EXPECT_EQ(channel->sent[1].second,
              R"({"bytes":0,"cancelled":false,"end":true,"request":null})");
  }());
}

// Each refused call closes the channel; none leaves a device session behind.
TEST_F(BrowserBridge, RefusedCallsCloseTheChannel) {
  struct Case {
    const char* name;
    std::function<asio::awaitable<void>(FakeChannel&)> browser;
    std::size_t sent;  // messages the home sent before closing
  };
  // One byte over the body limit; the test after this one sends exactly 8192 and is answered.
  const std::string big_body =
      nlohmann::json{{"method", "GET"}, {"path", "/api/status"}, {"body", std::string(8193, 'b')}}
          .dump();
  // "bytes=" is 6 characters, so 95 digits give a range of 101.
  const std::string long_range =
      nlohmann::json{
          {"method", "GET"}, {"path", "/api/status"}, {"range", "bytes=" + std::string(95, '1')}}
          .dump();
  // The lambdas are coroutines that reach their captures through the closure, so this vector has
  // to stay alive until each of them has finished.
  const std::vector<Case> cases = {
      {"body over 8192 bytes",
       [&](FakeChannel& channel) -> asio::awaitable<void> { co_await channel.deliver(big_body); },
       0},
      {"path off the list",
       [](FakeChannel& channel) -> asio::awaitable<void> {
         co_await channel.deliver(R"({"method":"GET","path":"/api/settings"})");
       },
       0},
      {"range with a comma",
       [](FakeChannel& channel) -> asio::awaitable<void> {
         co_await channel.deliver(
             R"({"method":"GET","path":"/api/status","range":"bytes=0-1,5-6"})");
       },
       0},
      {"range of 101 bytes",
       [&](FakeChannel& channel) -> asio::awaitable<void> { co_await channel.deliver(long_range); },
       0},
      {"binary message",
       [](FakeChannel& channel) -> asio::awaitable<void> {
         co_await channel.deliver(Kind::kBinary, "{}");
       },
       0},
      {"message of 16385 bytes",
       [](FakeChannel& channel) -> asio::awaitable<void> {
         co_await channel.deliver(std::string(16385, ' '));
       },
       0},
      {"a credit that is not next",
       [](FakeChannel& channel) -> asio::awaitable<void> {
         co_await channel.deliver(R"({"method":"GET","path":"/api/tracks"})");
         // Delivered without waiting for the head. The head is still sent, hence the count of 1,
         // and the bad credit then closes the channel before a chunk.
         co_await channel.deliver("more");
       },
       1},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    test::run_task([&]() -> asio::awaitable<void> {
      // A new channel for each case, because a refusal ends the previous one; start() also clears
      // `done_`, so an earlier case cannot satisfy the wait.
      auto channel = co_await start(kV1);
      co_await item.browser(*channel);
      WAIT_UNTIL(done_);
      EXPECT_TRUE(channel->closed_by_home);
      EXPECT_EQ(channel->sent.size(), item.sent);
      EXPECT_EQ(sessions(), 0u);
    }());
  }
}

TEST_F(BrowserBridge, ABody8192BytesLongIsRun) {
  // The limit applies to the body and not to the whole message, which is longer than 8192 bytes
  // once the JSON around it is counted.
  const std::string body =
      nlohmann::json{{"method", "GET"}, {"path", "/api/status"}, {"body", std::string(8192, 'b')}}
          .dump();
  test::run_task([&]() -> asio::awaitable<void> {
    auto channel = co_await start(kV1);
    channel->close_on_end = true;
    co_await channel->deliver(body);
    WAIT_UNTIL(channel->sent.size() == 1);
    co_await channel->deliver("next");
    WAIT_UNTIL(done_);
    EXPECT_EQ(channel->sent.size(), 3u);
  }());
}

TEST_F(BrowserBridge, RevocationAndAnExhaustedRelayStopTheNextChunk) {
  // Revoked between two chunks.
  test::run_task([&]() -> asio::awaitable<void> {
    auto channel = co_await start(kV1);
    co_await channel->deliver(R"({"method":"GET","path":"/api/tracks"})");
    co_await channel->deliver("next");
    // Head and first chunk are out before the device is removed, so the second credit is the first
    // step to meet the revocation.
    WAIT_UNTIL(channel->sent.size() == 2);
    home_.exec("DELETE FROM native_devices WHERE id='mac'");
    co_await channel->deliver("next");
    WAIT_UNTIL(done_);
    // Neither a second chunk nor an end message follows: the browser learns of the stop from the
    // closed channel.
    EXPECT_EQ(channel->sent.size(), 2u);
    EXPECT_TRUE(channel->closed_by_home);
    EXPECT_EQ(sessions(), 0u);
  }());

  // Relayed with an allowance that covers one chunk only.
  home_.exec(
      "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
      "VALUES('mac','Mac','key-1',1,1)");
  direct::allowance::snapshot(*home_);
  // The payload of two chunks is 32768 bytes and would fit, so the refusal depends on charging
  // more than the payload. At the 125 % rate that the link tests mention, one chunk costs 20480
  // and two cost 40960, just over 40000.
  home_.exec("UPDATE relay_policy SET limit_bytes=40000");
  // Set before the channel starts, so the whole call counts as relayed.
  relayed_ = true;
  test::run_task([&]() -> asio::awaitable<void> {
    auto channel = co_await start(kV1);
    co_await channel->deliver(R"({"method":"GET","path":"/api/tracks"})");
    co_await channel->deliver("next");
    // Both credits are given without waiting between them, yet one chunk comes out: the allowance
    // stops the second, not a lack of credit.
    co_await channel->deliver("next");
    WAIT_UNTIL(done_);
    EXPECT_EQ(sizes(channel->sent), (std::vector<std::size_t>{16384}));
    EXPECT_TRUE(channel->closed_by_home);
    EXPECT_EQ(sessions(), 0u);
  }());
}

TEST_F(BrowserBridge, AChannelClosedWhileWaitingEndsTheTask) {
  test::run_task([&]() -> asio::awaitable<void> {
    auto channel = co_await start(kV2);
    // The close marker is not a request.
    channel->browser_close();
    WAIT_UNTIL(done_);
    EXPECT_TRUE(channel->sent.empty());
    // False shows that the home did not close the channel while it was still open; the task ended
    // because of the browser's close.
    EXPECT_FALSE(channel->closed_by_home);
  }());
}

}  // namespace
