// The real server on a loopback port: asset routes, statuses, malformed input,
// keep-alive and shutdown.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/server.hpp"

namespace {

using test::ServerProcess;
using namespace std::chrono_literals;

// One server process serves every test of this fixture, so each test must leave it running and
// hold no state the next one could trip over. Tests that stop the server, or need their own
// environment, start a ServerProcess of their own.
class RunningServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new ServerProcess(); }
  // Runs once after the last test of the suite; the pointer is cleared so that nothing can reach
  // the deleted process through it.
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static ServerProcess* server_;
};

ServerProcess* RunningServer::server_ = nullptr;

// Fetches each asset by GET and HEAD and compares the body with the file in the source tree, so a
// route wired to the wrong file fails even when its type and status are right.
TEST_F(RunningServer, AssetRoutes) {
  struct Case {
    const char* path;
    const char* content_type;
  };
  const Case cases[] = {
      {"/", "text/html; charset=utf-8"},
      {"/app.js", "text/javascript"},
      {"/style.css", "text/css"},
      {"/manifest.webmanifest", "application/manifest+json"},
      {"/icon.svg", "image/svg+xml"},
      {"/collection-ui.js", "text/javascript"},
      {"/audio-engine.js", "text/javascript"},
      {"/tube-visualizer.js", "text/javascript"},
      {"/listening-room.js", "text/javascript"},
      {"/listening-room.css", "text/css"},
      {"/refinement.js", "text/javascript"},
      {"/refinement.css", "text/css"},
      {"/radio.css", "text/css"},
      {"/brand/tube-cabinet.webp", "image/webp"},
      {"/brand/walnut.webp", "image/webp"},
      {"/brand/besley.ttf", "font/ttf"},
      {"/brand/Besley-OFL.txt", "text/plain; charset=utf-8"},
      {"/brand/tamorix.png", "image/png"},
      {"/brand/mark.png", "image/png"},
      {"/brand/tamorix.svg", "image/svg+xml"},
      {"/brand/mark.svg", "image/svg+xml"},
      {"/brand/tmdb.svg", "image/svg+xml"},
      {"/movies.js", "text/javascript"},
      {"/hls.min.js", "text/javascript"},
      {"/theater.css", "text/css"},
      {"/workspace.js", "text/javascript"},
      {"/security.js", "text/javascript"},
      {"/roaming.js", "text/javascript"},
      {"/ai-host.js", "text/javascript"},
      {"/ai.mjs", "text/javascript"},
      {"/sw.js", "text/javascript"},
  };
  for (const auto& asset : cases) {
    SCOPED_TRACE(asset.path);
    const auto response = server_->request("GET", asset.path);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.header("content-type"), asset.content_type);
    EXPECT_EQ(response.header("content-length"), std::to_string(response.body.size()));
    // The service worker script may be stored but must be revalidated before use; the other assets
    // may not be stored at all. The string_view makes this a comparison of text, where two plain
    // char pointers would compare addresses.
    EXPECT_EQ(response.header("cache-control"),
              std::string_view(asset.path) == "/sw.js" ? "no-cache" : "no-store");
    EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
    EXPECT_FALSE(response.header("content-security-policy").empty());
    // Every asset answers exactly its own file of the web client.
    const std::string file = std::string_view(asset.path) == "/" ? "index.html" : asset.path + 1;
    // The path without its leading slash is the file's name under web, so "/brand/mark.svg" is
    // read from web/brand/mark.svg; only "/" needs the special name index.html.
    EXPECT_EQ(response.body, processes::read_text(processes::source_dir() / "web" / file));
    // HEAD must announce the length GET would send while sending no body, hence the comparison
    // with the GET body's size.
    const auto head = server_->request("HEAD", asset.path);
    EXPECT_EQ(head.status, 200u);
    EXPECT_EQ(head.header("content-length"), std::to_string(response.body.size()));
    EXPECT_TRUE(head.body.empty());
  }
  const auto plain = server_->request("GET", "/app.js");
  // The query takes no part in finding the asset, so a page can change it to get past a cached
  // copy.
  const auto busted = server_->request("GET", "/app.js?v=room-cohesion-1");
  EXPECT_EQ(plain.body, busted.body);
  // Without this, two empty bodies would pass the comparison above.
  EXPECT_FALSE(plain.body.empty());
}

// Shows the order of the checks for a caller who is not signed in: an unknown path is 404 and a
// known path with a wrong method is 405, both without a session. Only a request that matches a
// route and its method gets as far as 401.
TEST_F(RunningServer, StatusesWithoutSession) {
  struct Case {
    const char* name;
    const char* method;
    const char* target;
    unsigned status;
  };
  const Case cases[] = {
      {"signed-in route", "GET", "/api/tracks", 401},
      {"unknown path", "GET", "/api/unknown", 404},
      {"index file name", "GET", "/index.html", 404},
      {"trailing slash", "GET", "/api/tracks/", 404},
      {"wrong method", "DELETE", "/api/tracks", 405},
      {"PUT on moods", "PUT", "/api/tracks/abc/moods", 405},
      {"admin call needs a session first", "POST", "/api/admin/shutdown", 401},
      {"HEAD of the page", "HEAD", "/", 200},
      {"unknown method", "BREW", "/api/tracks", 405},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto response = server_->request(test.method, test.target);
    EXPECT_EQ(response.status, test.status);
    // Holds for the refusals as well as for the page, so an error seen before signing in is not
    // kept by a cache.
    EXPECT_EQ(response.header("cache-control"), "no-store");
  }
  const auto head = server_->request("HEAD", "/");
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(head.header("content-length"), "0");
  const auto refused = server_->request("GET", "/api/status");
  EXPECT_EQ(refused.body, R"({"error":"Sign in to your library."})");
  EXPECT_EQ(refused.header("content-type"), "application/json");
}

// Sends hand-written bytes over a raw connection, since a proper client could not produce most of
// these requests. Each case expects its own status, and the last request shows that the shared
// server survived them all.
TEST_F(RunningServer, MalformedRequestsAreRefusedAndTheServerGoesOn) {
  const std::uint16_t port = server_->port();
  struct Case {
    const char* name;
    std::string bytes;
    const char* status_line;  // expected start of the answer; "" = closed without one
  };
  // One field of 20000 bytes is enough to pass the header limit and get 431 rather than a plain
  // 400.
  const std::string big_header(20000, 'a');
  // The cases separate what the HTTP parser refuses with 400 or 431 from what it lets through to
  // routing, which answers 401 or 404. Those that reach routing send Connection: close, so that
  // the server ends the connection after its answer. The escape \x01b is a single byte, 0x1b,
  // because a hex escape takes all the hex digits that follow it. The absurd length is more than
  // 64 bits can hold, and "zz" is not a hexadecimal chunk size.
  const Case cases[] = {
      {"garbage request line", "HELLO\r\n\r\n", "HTTP/1.1 400"},
      {"bad version", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"oversized header", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big_header + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"absurd content length",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 400"},
      {"control byte in path", std::string("GET /a\x01b HTTP/1.1\r\nHost: x\r\n\r\n"),
       "HTTP/1.1 400"},
      {"invalid UTF-8 in a parameter, no session",
       "GET /api/art/\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 401"},
      {"percent-encoded junk", "GET /api/%ff%00 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 404"},
      {"bad chunk size",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400"},
      {"half a request, then gone", "GET /api/status HTTP/1.1\r\nHo", ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // A request the server is still waiting for gets no answer: give up early.
    const auto wait = std::string_view(test.status_line).empty() ? 300ms : 3000ms;
    const std::string answer = test::raw_exchange(port, test.bytes, wait);
    // Compares only as many characters as the expected start has, so the reason phrase and headers
    // are free to vary; the first 120 characters are shown on failure.
    EXPECT_EQ(answer.substr(0, std::string_view(test.status_line).size()), test.status_line)
        << answer.substr(0, 120);
  }
  // A generated mix of broken requests; afterwards the server still answers.
  std::string seed =
      "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: vorlin_session=x\r\n\r\n";
  // The mix is computed from i and not random, so a failing round can be repeated.
  for (int i = 0; i < 60; ++i) {
    std::string mutated = seed;
    // The seed is 71 bytes long, a prime, and 7919 is no multiple of it, so the sixty rounds hit
    // sixty different positions. For i = 1 the position is 7919 % 71 = 38, a digit inside the Host
    // address.
    const std::size_t position = (static_cast<std::size_t>(i) * 7919u) % mutated.size();
    // The mask keeps the value in one byte: i = 1 writes 37, a percent sign, and i = 7 writes 259
    // & 0xff = 3, a control byte.
    mutated[position] = static_cast<char>((i * 37) & 0xff);
    // Cuts 0 to 4 bytes off the end. Four rounds in five therefore lose part of the closing blank
    // line and stay incomplete, which is why the wait below is only 50 ms.
    mutated.resize(mutated.size() - (static_cast<std::size_t>(i) % 5));
    test::raw_exchange(port, mutated, 50ms);
  }
  // A 401 is the normal answer without a session, so it proves the server alive without a login.
  EXPECT_EQ(server_->request("GET", "/api/status").status, 401u);
}

TEST_F(RunningServer, BodiesOverTheLimit) {
  const std::uint16_t port = server_->port();
  // Chunked body that grows past the limit: refused and the connection closed.
  std::string chunked =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  const std::string piece(65536, 'a');
  // Chunk sizes are hexadecimal: 10000 is 65536, the length of piece. Three chunks make 196608
  // bytes, past the 131072 that the login body test below finds to be the limit. No Content-Length
  // announces this, so the server can only notice while reading.
  for (int i = 0; i < 3; ++i) chunked += "10000\r\n" + piece + "\r\n";
  chunked += "0\r\n\r\n";
  const std::string answer = test::raw_exchange(port, chunked, 5s);
  EXPECT_NE(answer.find("HTTP/1.1 "), std::string::npos);
  EXPECT_EQ(answer.find("HTTP/1.1 200"), std::string::npos);
  // An over-long body for a path without a route still gets the route's answer.
  const std::string large(200000, 'x');
  // A 413 here would mean that the limit was applied before the route was looked up.
  EXPECT_EQ(server_->request("POST", "/api/nothing-here", {}, large).status, 404u);
}

// Trailers count against the header's bound: a trailer field longer than Beast's
// field store takes once ended the process, and an endless trailer section grew
// memory without limit.
TEST_F(RunningServer, TrailersAreBoundLikeTheHeader) {
  const std::uint16_t port = server_->port();
  // Ends right after the zero-size chunk, without the blank line that would close the message, so
  // whatever is sent next is read as trailer fields. The body itself, {}, is already complete.
  const std::string head =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n";
  const std::string long_field = head + "X-Trailer: " + std::string(70000, 't') + "\r\n\r\n";
  const std::string answer = test::raw_exchange(port, long_field, 5s);
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 431") << answer.substr(0, 120);

  // An endless trailer section is refused long before it ends.
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Limits a blocked send to five seconds. A server that stops reading but keeps the connection
  // open would otherwise hang the test; with the limit, send fails and the loop below ends.
  const timeval patience{5, 0};
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
  // would end the test process.
  std::size_t sent = ::send(client, head.data(), head.size(), MSG_NOSIGNAL);
  const std::string field = "X-More: " + std::string(1000, 'm') + "\r\n";
  // 200 MiB, the point at which the loop gives up on a server that never stops reading.
  constexpr std::size_t kEndless = 200u << 20;
  while (sent < kEndless) {
    const ssize_t count = ::send(client, field.data(), field.size(), MSG_NOSIGNAL);
    if (count <= 0) break;  // the server closed the connection
    sent += static_cast<std::size_t>(count);
  }
  // sent counts what the kernel accepted, not what the server read, and socket buffers can take a
  // good deal more after the server has stopped. A quarter, 50 MiB, leaves room for that.
  EXPECT_LT(sent, kEndless / 4) << "the server kept reading the trailer section";
  ::close(client);
  EXPECT_EQ(server_->request("GET", "/api/status").status, 401u) << "the server goes on";
}

// Both requests go out in one write. Their different statuses tell the answers apart in the joined
// output, and Connection: close on the second ends the exchange.
TEST_F(RunningServer, PipelinedRequestsAreAnsweredInOrder) {
  const std::string two =
      "GET /icon.svg HTTP/1.1\r\nHost: x\r\n\r\nGET /api/none HTTP/1.1\r\nHost: x\r\nConnection: "
      "close\r\n\r\n";
  const std::string answer = test::raw_exchange(server_->port(), two, 5s);
  const auto first = answer.find("HTTP/1.1 200");
  const auto second = answer.find("HTTP/1.1 404");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

// Each signal needs a new server, since the one before has exited.
TEST(ServerShutdown, SignalsEndTheProcessWithStatusZero) {
  for (int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    ServerProcess server;
    // An idle keep-alive connection must not hold the shutdown.
    const int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Nothing is ever sent on this connection, so the server is still waiting for its first
    // request when the signal arrives.
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(server.stop(signal_number), 0);
    ::close(idle);
  }
}

// A session alone is not enough to stop the server: the same call is refused with 403 until it
// also carries the local key. The accepted call must still get its whole answer before the process
// goes away.
TEST(ServerShutdown, AdminCallStopsTheServer) {
  ServerProcess server;
  const auto cookie = server.login();
  ASSERT_TRUE(cookie);
  const auto refused = server.request("POST", "/api/admin/shutdown", {{"Cookie", *cookie}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.body, R"({"error":"Use the home Mac’s Library menu to manage access."})");
  const auto accepted =
      server.request("POST", "/api/admin/shutdown",
                     {{"Cookie", *cookie}, {"x-vorlin-local-key", server.local_key()}});
  EXPECT_EQ(accepted.status, 200u);
  EXPECT_EQ(accepted.body, R"({"ok":true})");
  // Comparing with a filled optional demands an exit status of 0; an empty result does not pass
  // for it.
  EXPECT_EQ(server.wait_exit(10s), std::optional<int>(0));
}

TEST(ServerStatus, AnswersTheWholeState) {
  ServerProcess server({.environment = {{"VORLIN_DEMO", "1"}}});
  const auto cookie = server.login();
  ASSERT_TRUE(cookie);
  const auto response = server.request("GET", "/api/status", {{"Cookie", *cookie}});
  ASSERT_EQ(response.status, 200u);
  const auto status = nlohmann::json::parse(response.body);
  std::vector<std::string> keys;
  // The JSON object keeps its keys sorted, so this list is ascending whatever order the server
  // wrote. That is why the expected names must be sorted too, and why the order on the wire needs
  // its own check on the raw body at the end.
  for (const auto& item : status.items()) keys.push_back(item.key());
  const std::vector<std::string> expected = {"album_catalog",
                                             "browser_transport",
                                             "demo",
                                             "direct_enabled",
                                             "file_roots",
                                             "heos",
                                             "heos_resume",
                                             "media_relay",
                                             "movie_scan",
                                             "movies",
                                             "permissions",
                                             "photo_roots",
                                             "relay_allowance",
                                             "roots",
                                             "scan_revision",
                                             "scanning",
                                             "tracks",
                                             "transcoding",
                                             "version",
                                             "video_roots",
                                             "warning"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(status["demo"], true);
  // Written out literally, so a change of version has to be made here too.
  EXPECT_EQ(status["version"], "0.8.5");
  EXPECT_TRUE(status["warning"].is_null());
  // The limit does not fit in 32 bits, so this also shows that it is carried in a wider number.
  EXPECT_EQ(status["relay_allowance"]["limit_bytes"], 200000000000);
  EXPECT_EQ(status["relay_allowance"]["used_bytes"], 0);
  EXPECT_EQ(status["media_relay"], false);
  EXPECT_EQ(status["permissions"], nlohmann::json({{"files", true}, {"photos", true}}));
  // Keys are written in ascending order on the wire as well.
  EXPECT_EQ(response.body.find("{\"album_catalog\":1,\"browser_transport\":2,"), 0u);
}

}  // namespace

namespace {

// Follows a login body through its checks: size (413), content type (415), JSON syntax (400) and
// at last the password (401).
TEST(ServerBodyLimit, LoginBodyAtAndOverTheLimit) {
  test::ServerProcess server;
  // A JSON string padded to exactly the limit reaches the handler (wrong password);
  // one byte more is refused by the body limit.
  auto padded = [](std::size_t total) {
    const std::string head = R"({"password":")";
    const std::string tail = R"("})";
    // Head and tail take 13 and 2 bytes, so a total of 131072 gets 131057 letters between them.
    // The total must be at least 15, or the unsigned subtraction wraps round.
    return head + std::string(total - head.size() - tail.size(), 'a') + tail;
  };
  const test::Headers json = {{"Content-Type", "application/json"}};
  const auto at_limit = server.request("POST", "/api/login", json, padded(131072));
  const auto over_limit = server.request("POST", "/api/login", json, padded(131073));
  EXPECT_EQ(at_limit.status, 401u);
  EXPECT_EQ(over_limit.status, 413u);
  EXPECT_EQ(over_limit.body, "Failed to buffer the request body: length limit exceeded");
  const auto malformed = server.request("POST", "/api/login", json, "{");
  EXPECT_EQ(malformed.status, 400u);
  EXPECT_EQ(malformed.header("content-type"), "text/plain; charset=utf-8");
  // The body is broken here too, yet the answer is 415 and not 400: the missing content type is
  // noticed before the JSON is parsed.
  EXPECT_EQ(server.request("POST", "/api/login", {}, "{").status, 415u);
}

}  // namespace
