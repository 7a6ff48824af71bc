// Shutdown has a bound: a request that does not end on its own (a download the
// client stopped reading) is cancelled after the grace period, and a signal that
// comes while the shutdown goes on ends the process at once. Either way the
// status is 0 and the database is closed cleanly.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/db.hpp"
#include "core/secrets.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class StalledDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::ofstream song(music_.path() / "song.wav", std::ios::binary);
      const std::string block(1 << 20, '\0');
      for (int i = 0; i < 64; ++i) song << block;  // far more than the socket buffers hold
    }
    test::ServerProcess::Options options;
    options.args = {"--root", music_.path().string()};
    server_.emplace(options);
    cookie_ = *server_->login();
    const std::string id = core::digest((fs::canonical(music_.path()) / "song.wav").string());
    unsigned status = 0;
    for (int attempt = 0; attempt < 600 && status != 200; ++attempt) {
      status = server_->request("HEAD", "/api/stream/" + id, {{"Cookie", cookie_}}).status;
      if (status != 200) std::this_thread::sleep_for(50ms);
    }
    ASSERT_EQ(status, 200u) << "the scan stored no track";

    // The client asks for the song and then reads nothing: the answer never ends.
    client_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string request = "GET /api/stream/" + id + " HTTP/1.1\r\nHost: " + server_->host() +
                                "\r\nCookie: " + cookie_ + "\r\n\r\n";
    ASSERT_EQ(::send(client_, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(300ms);  // the answer has begun and filled the buffers
  }

  void TearDown() override {
    if (client_ >= 0) ::close(client_);
  }

  std::string integrity() const {
    auto db = core::db::Connection::open((server_->state() / "library.sqlite").string());
    auto statement = db.prepare("PRAGMA integrity_check");
    statement.step();
    return statement.text(0);
  }

  test::TempDir music_;
  std::optional<test::ServerProcess> server_;
  std::string cookie_;
  int client_ = -1;
};

TEST_F(StalledDownload, OneSignalEndsTheProcessWithinTheBound) {
  const auto start = Clock::now();
  EXPECT_EQ(server_->stop(SIGTERM, 20s), 0) << "not ended within 20 s: killed";
  EXPECT_LT(Clock::now() - start, 12s);
  EXPECT_EQ(integrity(), "ok");
}

TEST_F(StalledDownload, ASignalWhileShuttingDownEndsTheProcessAtOnce) {
  const test::Headers owner = {{"Cookie", cookie_}, {"x-vorlin-local-key", server_->local_key()}};
  ASSERT_EQ(server_->request("POST", "/api/admin/shutdown", owner).status, 200u);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(server_->running()) << "the shutdown lets the download go on for a while";
  const auto start = Clock::now();
  EXPECT_EQ(server_->stop(SIGINT, 20s), 0);
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(integrity(), "ok");
}

}  // namespace
