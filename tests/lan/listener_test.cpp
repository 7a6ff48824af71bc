// The encrypted local listener on port 19477: the peer ranges as a table, and
// the real server from outside in a network namespace of the test's own, with
// extra source addresses on its loopback and clients that trust only the home
// certificate.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/http/http2.hpp"
#include "core/http/router.hpp"
#include "lan/listener.hpp"
#include "support/bodies.hpp"
#include "support/h2client.hpp"
#include "support/home.hpp"
#include "support/io.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp.hpp"
#include "support/tls_client.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(LanPeers, OnlyLoopbackAndPrivateRangesAreAdmitted) {
  struct Case {
    const char* address;
    bool admitted;
  };
  const Case cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"127.0.0.1", true},
      {"127.200.1.1", true},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.15.255.255", false},
      {"172.32.0.1", false},
      {"192.168.0.1", true},
      {"192.168.255.255", true},
      {"192.169.0.1", false},
      {"169.254.1.1", false},
      {"100.64.0.1", false},
      {"192.88.99.10", false},
      {"8.8.8.8", false},
      {"0.0.0.0", false},
      {"11.0.0.1", false},
      {"::1", true},
      {"::", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"2001:db8::1", false},
      {"::ffff:127.0.0.1", false},
      {"::ffff:192.168.1.20", false},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(each.address);
    EXPECT_EQ(lan::private_peer(asio::ip::make_address(each.address)), each.admitted);
  }
}

constexpr const char* kOrigin = "https://studio.local:19477";

// The server with `--lan-host studio.local` in a namespace whose loopback also
// holds the test's source addresses.
class EncryptedListener : public ::testing::Test {
 protected:
  static constexpr const char* kAddresses[] = {"192.168.1.20", "10.1.2.3",    "172.31.0.1",
                                               "172.32.0.1",   "169.254.1.1", "100.64.0.1",
                                               "192.88.99.10"};

  void SetUp() override {
    network_.emplace(std::vector<std::string>(std::begin(kAddresses), std::end(kAddresses)));
    ASSERT_TRUE(network_->entered() && network_->failure().empty()) << network_->failure();
    test::ServerProcess::Options options;
    options.args = {"--lan-host", "studio.local"};
    server_.emplace(options);
    ASSERT_TRUE(
        server_->wait_for_stderr("Encrypted same-network library ready for studio.local\n", 10s))
        << server_->stderr_text();
    certificate_ =
        nlohmann::json::parse(processes::read_text(server_->state() / "lan-identity.json"))
            .at("certificate")
            .get<std::string>();
    processes::write_text(files_.path() / "home.pem", certificate_);
  }

  // curl from `source` to studio.local:19477, trusting only the home
  // certificate; the answer with its headers, or "" when the exchange failed.
  test::RunResult curl(const std::string& source, const std::string& path,
                       std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"curl",
                                     "-sS",
                                     "-i",
                                     "--max-time",
                                     "10",
                                     "--cacert",
                                     (files_.path() / "home.pem").string(),
                                     "--resolve",
                                     "studio.local:19477:" + source};
    if (source != "127.0.0.1") {
      argv.push_back("--interface");
      argv.push_back(source);
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(std::string(kOrigin) + path);
    return test::run(argv);
  }

  std::optional<test::NetworkNamespace> network_;
  std::optional<test::ServerProcess> server_;
  test::TempDir files_;
  std::string certificate_;
};

std::string status_line(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}

std::string body_of(const std::string& answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string::npos ? "" : answer.substr(end + 4);
}

TEST_F(EncryptedListener, PeersFromPrivateRangesReachTheRemoteBoundaryOthersGetAnEmpty403) {
  struct Case {
    const char* source;
    bool admitted;
  };
  const Case cases[] = {{"127.0.0.1", true},   {"192.168.1.20", true}, {"10.1.2.3", true},
                        {"172.31.0.1", true},  {"172.32.0.1", false},  {"169.254.1.1", false},
                        {"100.64.0.1", false}, {"192.88.99.10", false}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.source);
    const auto result = curl(each.source, "/api/auth/mode");
    ASSERT_EQ(result.status, 0) << result.err;
    if (each.admitted) {
      EXPECT_EQ(status_line(result.out), "HTTP/1.1 200 OK");
      const auto mode = nlohmann::json::parse(body_of(result.out));
      EXPECT_EQ(mode.at("remote"), true);
      EXPECT_EQ(mode.at("origin"), kOrigin);
    } else {
      EXPECT_EQ(status_line(result.out), "HTTP/1.1 403 Forbidden");
      EXPECT_EQ(body_of(result.out), "");
    }
  }
}

TEST_F(EncryptedListener, Tls11IsRefusedTls12And13AreServedWithTheHomeCertificate) {
  const auto old = test::run({"openssl", "s_client", "-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0",
                              "-connect", "127.0.0.1:19477", "-servername", "studio.local"});
  EXPECT_NE(old.status, 0) << old.out;
  EXPECT_NE(old.out.find("Cipher is (NONE)"), std::string::npos) << old.out;
  EXPECT_NE(old.err.find("alert protocol version"), std::string::npos) << old.err;
  for (const auto& version : {std::vector<std::string>{"--tlsv1.2", "--tls-max", "1.2"},
                              std::vector<std::string>{"--tlsv1.3"}}) {
    SCOPED_TRACE(version.front());
    auto arguments = version;
    arguments.insert(arguments.end(), {"-w", "\n%{ssl_verify_result}"});
    const auto result = curl("127.0.0.1", "/api/auth/mode", arguments);
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(status_line(result.out), "HTTP/1.1 200 OK");
    EXPECT_TRUE(result.out.ends_with("\n0")) << "the certificate verified";
  }
  // A client that trusts anything else does not accept the home's certificate.
  const auto untrusted =
      test::run({"curl", "-sS", "--max-time", "10", "--resolve", "studio.local:19477:127.0.0.1",
                 std::string(kOrigin) + "/api/auth/mode"});
  EXPECT_NE(untrusted.status, 0);
}

TEST_F(EncryptedListener, EveryRequestCountsAsRemote) {
  // The client's protocol header is replaced: a forged "http" still passes.
  const auto forwarded = curl("192.168.1.20", "/api/auth/mode", {"-H", "X-Forwarded-Proto: http"});
  EXPECT_EQ(status_line(forwarded.out), "HTTP/1.1 200 OK") << forwarded.out;
  // Without it the remote boundary would refuse; another Host still is refused.
  const auto other_host = curl("192.168.1.20", "/api/auth/mode", {"-H", "Host: 127.0.0.1:19477"});
  EXPECT_EQ(status_line(other_host.out), "HTTP/1.1 403 Forbidden");

  // A password session from the management port is no session here.
  const std::string cookie = server_->login().value_or("");
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(server_->request("GET", "/api/status", {{"Cookie", cookie}}).status, 200u);
  const auto status = curl("192.168.1.20", "/api/status", {"-H", "Cookie: " + cookie});
  EXPECT_EQ(status_line(status.out), "HTTP/1.1 401 Unauthorized") << status.out;
  // Sign-in by password and the owner's calls are for the home's own port.
  const auto login = curl("192.168.1.20", "/api/login",
                          {"-H", "Content-Type: application/json", "--data",
                           nlohmann::json{{"password", server_->password()}}.dump()});
  EXPECT_EQ(status_line(login.out), "HTTP/1.1 403 Forbidden");
  const auto shutdown = curl("192.168.1.20", "/api/admin/shutdown",
                             {"-X", "POST", "-H", "Cookie: " + cookie, "-H",
                              "x-vorlin-local-key: " + server_->local_key()});
  EXPECT_EQ(status_line(shutdown.out), "HTTP/1.1 403 Forbidden");
  EXPECT_TRUE(server_->running());
}

TEST_F(EncryptedListener, Http2ByPriorKnowledgeOverTls) {
  test::TlsClient client(19477, certificate_, "studio.local");
  ASSERT_TRUE(client.secured());
  // GET /api/auth/mode for studio.local:19477 in HPACK: the method, scheme and
  // path names from the static table, the values literal.
  const std::string path = "/api/auth/mode";
  const std::string authority = "studio.local:19477";
  std::string block = "\x82\x87";
  block += '\x04' + std::string(1, static_cast<char>(path.size())) + path;
  block += '\x01' + std::string(1, static_cast<char>(authority.size())) + authority;
  client.send(std::string(core::http::kHttp2Preface) + test::frame(0x4, 0, 0, "") +
              test::frame(0x1, 0x5, 1, block));
  const std::string answer = client.receive_all(3s);
  // The frames of stream 1: a HEADERS frame with :status 200 (static entry 8)
  // and the mode's JSON in DATA.
  std::string status;
  std::string body;
  for (std::size_t at = 0; at + 9 <= answer.size();) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(answer[i]); };
    const std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    const auto type = byte(at + 3);
    const std::uint32_t stream =
        ((byte(at + 5) & 0x7fu) << 24) | (byte(at + 6) << 16) | (byte(at + 7) << 8) | byte(at + 8);
    if (at + 9 + length > answer.size()) break;
    const std::string payload = answer.substr(at + 9, length);
    if (stream == 1 && type == 0x1) status = payload.substr(0, 1);
    if (stream == 1 && type == 0x0) body += payload;
    at += 9 + length;
  }
  EXPECT_EQ(status, "\x88");
  ASSERT_FALSE(body.empty());
  const auto mode = nlohmann::json::parse(body);
  EXPECT_EQ(mode.at("remote"), true);
  EXPECT_EQ(mode.at("origin"), kOrigin);
}

TEST(EncryptedListenerStart, APortAlreadyHeldStopsStartUp) {
  test::NetworkNamespace network(std::vector<std::string>{});
  ASSERT_TRUE(network.entered() && network.failure().empty()) << network.failure();
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(19477);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  test::TempDir state;
  const auto result =
      test::run({processes::binary().string(), "--state", state.path().string(), "--listen",
                 "127.0.0.1:" + std::to_string(test::free_port()), "--lan-host", "studio.local"});
  ::close(holder);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.err.find("Error: Encrypted local library port 19477 unavailable\n\nCaused by:\n"
                            "    Address already in use (os error 98)\n"),
            std::string::npos)
      << result.err;
}

// In process, so that the download can be one that never ends.
TEST(EncryptedListenerStart, TheShutdownFlagCutsADownloadAfterTheGrace) {
  test::NetworkNamespace network(std::vector<std::string>{});
  ASSERT_TRUE(network.entered() && network.failure().empty()) << network.failure();
  auth_test::Home home(kOrigin);
  const lan::Identity identity = lan::prepare(home->state_dir, "studio.local");
  auto router = std::make_shared<core::http::Router>();
  router->add(boost::beast::http::verb::get, "/download", core::http::Policy{},
              [](core::http::Request&) -> asio::awaitable<core::http::Response> {
                core::http::Response response;
                response.stream = std::make_shared<test::EndlessBody>();
                co_return response;
              });
  // The listener joins the long-task group, which outlives the test: so must its context.
  asio::io_context& io = test::lasting_io_context();
  const auto server = lan::start(home.app(), identity, router, io.get_executor());
  std::thread runner([&io] { io.run_for(30s); });

  test::TlsClient client(lan::kListenerPort, identity.certificate, "studio.local");
  ASSERT_TRUE(client.secured());
  client.send("GET /download HTTP/1.1\r\nHost: studio.local:19477\r\n\r\n");
  EXPECT_EQ(status_line(client.receive_all(300ms)), "HTTP/1.1 200 OK");
  const auto start = Clock::now();
  home->shutdown_requested = true;
  client.receive_all(10s);
  const auto cut = Clock::now() - start;
  EXPECT_GE(cut, 900ms) << "the download goes on through the grace period";
  EXPECT_LT(cut, 3s);
  for (int i = 0; i < 400 && server->connections() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(server->connections(), 0u);
  // The listener is closed.
  EXPECT_FALSE(test::TlsClient(lan::kListenerPort, identity.certificate, "studio.local").secured());
  io.stop();
  runner.join();
}

}  // namespace
