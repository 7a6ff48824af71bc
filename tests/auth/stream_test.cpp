// A song download cut off at its next chunk once its session is signed out,
// against the real server.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "core/secrets.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Socket {
 public:
  explicit Socket(std::uint16_t port)
      : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    timeval timeout{30, 0};
    ::setsockopt(descriptor_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  }
  ~Socket() { ::close(descriptor_); }
  void send(const std::string& bytes) {
    ASSERT_EQ(::send(descriptor_, bytes.data(), bytes.size(), 0), ssize_t(bytes.size()));
  }
  // Up to `limit` bytes; empty at the end of the stream.
  std::string receive(std::size_t limit) {
    std::string buffer(limit, '\0');
    const ssize_t count = ::recv(descriptor_, buffer.data(), limit, 0);
    buffer.resize(count > 0 ? count : 0);
    return buffer;
  }

 private:
  int descriptor_;
};

TEST(GuardedDownload, StopsOnceTheSessionSignsOut) {
  test::TempDir music;
  constexpr std::size_t kSize = 64u << 20;  // far more than the socket buffers hold
  {
    std::ofstream song(music.path() / "song.wav", std::ios::binary);
    const std::string block(1 << 20, '\0');
    for (std::size_t written = 0; written < kSize; written += block.size()) song << block;
  }
  test::ServerProcess::Options options;
  options.args = {"--root", music.path().string()};
  test::ServerProcess server(options);
  const std::string cookie = *server.login();

  // The first scan runs at start-up; wait until the song can be streamed. A track's
  // id is the SHA-256 of its path.
  const std::string id = core::digest((fs::canonical(music.path()) / "song.wav").string());
  unsigned status = 0;
  for (int attempt = 0; attempt < 600 && status != 200; ++attempt) {
    status = server.request("HEAD", "/api/stream/" + id, {{"Cookie", cookie}}).status;
    if (status != 200) std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(status, 200u) << "the scan stored no track";

  Socket download(server.port());
  download.send("GET /api/stream/" + id + " HTTP/1.1\r\nHost: " + server.host() +
                "\r\nCookie: " + cookie + "\r\n\r\n");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    const std::string part = download.receive(4096);
    ASSERT_FALSE(part.empty()) << head << server.stderr_text();
    head += part;
  }
  ASSERT_EQ(head.rfind("HTTP/1.1 200", 0), 0u) << head.substr(0, head.find("\r\n"));
  std::size_t received = head.size() - head.find("\r\n\r\n") - 4;

  ASSERT_EQ(server.request("POST", "/api/logout", {{"Cookie", cookie}}).status, 200u);
  while (true) {
    const std::string part = download.receive(1 << 16);
    if (part.empty()) break;
    received += part.size();
  }
  EXPECT_LT(received, kSize) << "the whole song arrived after sign-out";
  // A stream cut because its session ended is no fault of the server: the log's
  // "API error: " lines belong to 500 answers only.
  EXPECT_EQ(server.stderr_text().find("API error"), std::string::npos) << server.stderr_text();
}

}  // namespace
