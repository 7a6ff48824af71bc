// The TURN-over-TLS gateway: its framing rules as tables, its pump against a
// scripted TLS server on loopback, and whole gateways to coturn's TLS port in
// the test lab.
#include "direct/ice/turn_tls.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_future.hpp>

#include "core/fetch.hpp"
#include "core/tls.hpp"
#include "support/https.hpp"
#include "support/lab.hpp"
#include "support/temp.hpp"
#include "support/turn.hpp"

namespace {

namespace asio = boost::asio;
namespace turn_tls = direct::turn_tls;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// ---- Messages
// ---------------------------------------------------------------------

// A STUN message with `length` bytes of attributes (not a multiple of 4 when
// asked) and a transaction id ending in `tag`.
Bytes stun(std::size_t length, std::uint8_t tag = 1, bool cookie = true) {
  Bytes bytes(20 + length, 0);
  // Type 0x0001 is a Binding request. The first byte stays 0, and its two top bits, 00, are what
  // mark a frame as STUN.
  bytes[1] = 0x01;
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);
  // Without the cookie bytes 4 to 7 stay zero, while the length and the first bits still look like
  // STUN.
  if (cookie) {
    bytes[4] = 0x21;
    bytes[5] = 0x12;
    bytes[6] = 0xA4;
    bytes[7] = 0x42;
  }
  // The last byte of the transaction id tells otherwise equal messages apart when the tests
  // compare what arrived.
  bytes[19] = tag;
  return bytes;
}

// A ChannelData message whose length field says `length`, `size` bytes in all.
Bytes channel_data(std::size_t length, std::size_t size, std::uint8_t fill = 0xAB) {
  // `size` includes the four header bytes, so a length of 5 goes with 9 bytes unpadded and 12
  // padded. It must be at least 4 for the writes below.
  Bytes bytes(size, fill);
  // The top bits 01 mark ChannelData; the first two bytes are channel number 0x4001.
  bytes[0] = 0x40;
  bytes[1] = 0x01;
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);
  return bytes;
}

// Just the four bytes that frame_length() needs. The length is cut to 16 bits, so 65535 is the
// largest that can be expressed.
Bytes head(std::uint8_t first, std::size_t length) {
  return {first, 0x01, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
}

TEST(TurnTlsFraming, WirePacketTakesOnlyWholeStunAndChannelDataMessages) {
  // What the nine-byte message must become on the stream: 4 bytes of header and 5 of data,
  // zero-filled to 12. A message that arrives with its padding keeps the padding bytes it has.
  Bytes padded = channel_data(5, 9);
  padded.resize(12, 0);
  struct Case {
    const char* name;
    Bytes datagram;
    std::optional<Bytes> frame;
  };
  const std::vector<Case> cases = {
      {"three bytes", {0x00, 0x01, 0x00}, std::nullopt},
      {"STUN without attributes", stun(0), stun(0)},
      {"STUN with attributes", stun(8), stun(8)},
      {"STUN longer than its length field",
       [] {
         // 29 bytes in all, where the length field allows 20 + 8 = 28.
         Bytes bytes = stun(8);
         bytes.push_back(0);
         return bytes;
       }(),
       std::nullopt},
      {"STUN shorter than its length field",
       [] {
         // 24 bytes where the field asks for 28. Taking off four keeps the size a multiple of
         // four, so only the missing bytes count.
         Bytes bytes = stun(8);
         bytes.resize(bytes.size() - 4);
         return bytes;
       }(),
       std::nullopt},
      {"STUN length not a multiple of 4", stun(6), std::nullopt},
      {"STUN without the magic cookie", stun(8, 1, false), std::nullopt},
      {"ChannelData to be padded", channel_data(5, 9), padded},
      {"ChannelData already padded", channel_data(5, 12), channel_data(5, 12)},
      {"ChannelData between the two sizes", channel_data(5, 10), std::nullopt},
      {"ChannelData longer than padded", channel_data(5, 16), std::nullopt},
      {"empty ChannelData", channel_data(0, 4), channel_data(0, 4)},
      {"first bits 10", head(0x80, 0), std::nullopt},
      {"first bits 11",
       [] {
         // A complete 20-byte message with its cookie, so nothing but the first two bits can be
         // the reason for refusing it.
         Bytes bytes = stun(0);
         bytes[0] = 0xC0;
         return bytes;
       }(),
       std::nullopt},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(turn_tls::wire_packet(item.datagram), item.frame);
  }
}

// A STUN frame is 20 + length, a ChannelData frame 4 + length rounded up to four: 5 gives 4 + 8 =
// 12. The limit is 65536 inclusive, so STUN passes at 65516 and fails at 65517, and ChannelData
// with 65533 would need 65540.
TEST(TurnTlsFraming, FrameLengthFromTheFirstFourBytes) {
  struct Case {
    Bytes head;
    std::size_t length;  // 0: refused with `error`
    const char* error;
  };
  const std::vector<Case> cases = {
      {head(0x00, 0), 20, ""},
      {head(0x00, 65516), 65536, ""},
      {head(0x00, 65517), 0, "TURN frame exceeds limit"},
      {head(0x40, 5), 12, ""},
      {head(0x40, 0), 4, ""},
      {head(0x7F, 65532), 65536, ""},
      {head(0x40, 65533), 0, "TURN frame exceeds limit"},
      {head(0x80, 0), 0, "Invalid TURN frame"},
      {head(0xC0, 4), 0, "Invalid TURN frame"},
  };
  for (const auto& item : cases) {
    // These cases have no names, so a failure shows the four bytes instead.
    SCOPED_TRACE(testing::PrintToString(item.head));
    const std::span<const std::uint8_t, 4> bytes(item.head.data(), 4);
    if (item.length > 0) {
      EXPECT_EQ(turn_tls::frame_length(bytes), item.length);
      continue;
    }
    try {
      turn_tls::frame_length(bytes);
      // Reached only if frame_length() returned where it should have thrown.
      ADD_FAILURE() << "accepted";
    } catch (const direct::Error& error) {
      EXPECT_STREQ(error.what(), item.error);
    }
  }
}

// ---- Running gateways
// -----------------------------------------------------------------

// An event loop on a thread of its own (made on the calling thread, so in its
// namespaces), for coroutines awaited from a blocking test.
class Loop {
 public:
  // The work guard keeps io_.run() from returning while no coroutine is pending, so tasks can be
  // started at any time until finish().
  Loop() : guard_(asio::make_work_guard(io_)), runner_([this] { io_.run(); }) {}
  // Stopping abandons whatever still runs. After finish() the thread has already been joined,
  // hence the check.
  ~Loop() {
    io_.stop();
    if (runner_.joinable()) runner_.join();
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    // Blocks the calling thread until the coroutine is done and rethrows its exception there,
    // which is how the tests catch gateway errors. Called on the loop's own thread it would wait
    // for itself.
    return asio::co_spawn(io_, std::move(task), asio::use_future).get();
  }
  asio::io_context& io() { return io_; }

  // Lets the loop end once nothing is left to do; false when something still
  // runs after `limit` (a pump that did not stop).
  bool finish(std::chrono::seconds limit = 10s) {
    // With the guard gone, run() returns when the last pending operation ends, and that turns
    // stopped() true. A gateway still pumping keeps it false.
    guard_.reset();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    // Read before the stop() below, which sets the same state. That stop lets the join return even
    // when a pump still runs. The thread is gone afterwards, so call finish() once and run() not
    // again.
    const bool ended = io_.stopped();
    io_.stop();
    runner_.join();
    return ended;
  }

 private:
  // The order matters: the guard and the thread both use io_, and the thread starts in the
  // constructor, so it has to be declared last.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread runner_;
};

// The iterator's own descriptor is counted too, but in each call alike, so equal numbers before
// and after a gateway still mean that nothing was left open.
std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// A blocking UDP socket on loopback, connected to the gateway's port.
class Local {
 public:
  // Connecting a UDP socket fixes its peer: send() needs no address, and datagrams from any other
  // port are not delivered to it.
  explicit Local(std::uint16_t port) : socket_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(socket_, reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
  }
  ~Local() { ::close(socket_); }
  void send(const Bytes& bytes) { ::send(socket_, bytes.data(), bytes.size(), 0); }
  // The next datagram, or nothing within `timeout`.
  std::optional<Bytes> receive(std::chrono::milliseconds timeout = 3s) {
    pollfd ready{socket_, POLLIN, 0};
    // A timeout gives 0 and an error -1; both count as nothing received.
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    // More than the largest UDP datagram, so nothing is cut off and the comparisons see whole
    // messages.
    Bytes bytes(70000);
    const ssize_t size = ::recv(socket_, bytes.data(), bytes.size(), 0);
    if (size < 0) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(size));
    return bytes;
  }

 private:
  int socket_;
};

// The provider's side as a script: a TLS server on 127.0.0.1 with a certificate
// for turn.lab.test that records the frames it receives, sends what the test
// gives it, and notes when the gateway closes the connection.
class Provider {
 public:
  // kNothing still completes the TLS handshake and holds the connection open, but never reads from
  // it.
  enum class Reading { kFrames, kNothing };

  explicit Provider(const test::TestAuthority& authority, Reading reading = Reading::kFrames)
      : context_(SSL_CTX_new(TLS_server_method())), reading_(reading) {
    authority.serve(context_, "turn.lab.test", "DNS:turn.lab.test");
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (reading_ == Reading::kNothing) {
      // A small window, taken over by the accepted connection, fills soon.
      const int size = 4096;
      ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    }
    // The port stays 0, so the system picks a free one, which getsockname then reports.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
    ::listen(listener_, 1);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, when the socket already listens and port_ is set, so a gateway may connect as
    // soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~Provider() {
    // Ends the loops in serve(), while the shutdown below wakes an accept that no client ever
    // answered. The listener is closed only after the join, since the thread may use it until
    // then.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    SSL_CTX_free(context_);
  }

  std::uint16_t port() const { return port_; }
  // Only queues the bytes; the server thread writes them, so a single thread uses the SSL object.
  // Frames may be queued before the gateway has connected.
  void send(const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    outgoing_.push_back(bytes);
  }
  // Waits for `count` frames in all; the frames received so far.
  std::vector<Bytes> frames(std::size_t count) {
    std::unique_lock lock(mutex_);
    // Gives up after 5 s or once the connection has ended, so the result may hold fewer than
    // `count` frames and the caller has to compare it.
    changed_.wait_for(lock, 5s, [&] { return frames_.size() >= count || closed_; });
    return frames_;
  }
  // The name the client sent as SNI.
  std::string server_name() {
    // Empty until the handshake is over; ask after some frame has passed through the connection.
    std::lock_guard lock(mutex_);
    return server_name_;
  }
  // True once serve() has left its read loop, false if that does not happen within 5 s.
  bool wait_closed() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return closed_; });
  }

 private:
  void serve() {
    // Serves a single connection. A negative result means that the destructor shut the listener
    // down or that accept failed.
    const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return;
    SSL* ssl = SSL_new(context_);
    SSL_set_fd(ssl, connection);
    Bytes buffer;
    // After a failed handshake both loops are skipped, and the connection is still reported as
    // closed at the end.
    bool open = SSL_accept(ssl) == 1;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) {
      std::lock_guard lock(mutex_);
      server_name_ = name;
    }
    // Holds the connection without reading, so the gateway's writes back up until it gives up or
    // the test ends.
    while (open && !stopping_ && reading_ == Reading::kNothing) {
      std::this_thread::sleep_for(20ms);
    }
    while (open && !stopping_) {
      {
        std::unique_lock lock(mutex_);
        while (!outgoing_.empty()) {
          const Bytes bytes = std::move(outgoing_.front());
          outgoing_.pop_front();
          // SSL_write can block on a slow peer; without the lock the test can go on queueing and
          // reading frames. Taking from the front keeps the order.
          lock.unlock();
          SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
          lock.lock();
        }
      }
      pollfd ready{connection, POLLIN, 0};
      // Bytes that OpenSSL has already decrypted do not make the socket readable, so SSL_pending
      // is asked first. The 20 ms limit brings the loop back to new outgoing frames and to
      // stopping_.
      if (SSL_pending(ssl) == 0 && ::poll(&ready, 1, 20) <= 0) continue;
      std::uint8_t chunk[16384];
      const int size = SSL_read(ssl, chunk, sizeof chunk);
      // A close by the gateway and a read error both end the loop here.
      if (size <= 0) break;
      buffer.insert(buffer.end(), chunk, chunk + size);
      while (buffer.size() >= 4) {
        const std::size_t length = std::size_t{buffer[2]} << 8 | buffer[3];
        // Cuts the stream by the same sizes frame_length() is tested for: a ChannelData length of
        // 5 takes 4 + 8 = 12 bytes, padding included.
        const std::size_t whole = (buffer[0] >> 6) == 0 ? 20 + length : 4 + (length + 3) / 4 * 4;
        // An incomplete frame stays in the buffer until later reads bring the rest.
        if (buffer.size() < whole) break;
        std::lock_guard lock(mutex_);
        frames_.emplace_back(buffer.begin(), buffer.begin() + static_cast<long>(whole));
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<long>(whole));
        changed_.notify_all();
      }
    }
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    }
    SSL_free(ssl);
    ::close(connection);
  }

  SSL_CTX* context_;
  Reading reading_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  // Guards outgoing_, frames_, closed_ and server_name_, which the test and server threads share.
  // changed_ is signalled for new frames and for the close.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Bytes> outgoing_;
  std::vector<Bytes> frames_;
  bool closed_ = false;
  std::string server_name_;
  std::thread thread_;
};

// A gateway to the provider on loopback, the way cloudflare() makes one.
turn_tls::Opened open_to(Loop& loop, const std::filesystem::path& ca_file, std::uint16_t port) {
  const auto context = std::make_shared<const core::tls::ClientContext>(
      core::tls::ClientContext::create(core::fetch::read_anchors(ca_file.string())));
  auto stream = loop.run(turn_tls::verified_tls(context, "turn.lab.test", "127.0.0.1", port));
  asio::ip::udp::socket socket(loop.io(), {asio::ip::address_v4::loopback(), 0});
  // Read before the socket is moved into the gateway, since a moved-from socket has no endpoint to
  // ask for.
  const std::uint16_t local = socket.local_endpoint().port();
  return {local, turn_tls::spawn(std::move(stream), std::move(socket))};
}

TEST(TurnTlsGateway, PumpsBetweenTheFirstLocalSenderAndTheProvider) {
  test::TempDir folder;
  test::TestAuthority authority(folder / "ca.pem");
  // Counted before the inner scope and compared after it, when the loop, the provider and the
  // sockets have all been destroyed.
  const std::size_t before = open_descriptors();
  {
    Loop loop;
    Provider provider(authority);
    auto opened = open_to(loop, authority.ca_file(), provider.port());
    Local first(opened.port);
    Local second(opened.port);

    // A frame from the provider before any local datagram waits for the peer.
    provider.send(stun(0, 1));
    // This datagram makes `first` the gateway's peer, so the frame that was waiting can be
    // delivered.
    first.send(stun(8, 2));
    EXPECT_EQ(first.receive(), stun(0, 1));
    EXPECT_EQ(provider.server_name(), "turn.lab.test");

    Bytes padded = channel_data(5, 9);
    first.send(padded);
    // The frame as the provider must see it, with three zero bytes added to the nine that were
    // sent.
    padded.resize(12, 0);
    first.send(stun(6, 3));           // length not a multiple of 4
    first.send(channel_data(5, 10));  // neither size
    second.send(stun(0, 4));          // another local port
    provider.send(stun(4, 5));
    provider.send(channel_data(5, 12));  // padded on the stream, sent on as it is
    EXPECT_EQ(first.receive(), stun(4, 5));
    EXPECT_EQ(first.receive(), channel_data(5, 12));
    // The second socket gets nothing, neither an answer to its own message nor a copy of the
    // provider's frames.
    EXPECT_EQ(second.receive(300ms), std::nullopt);
    // Sent last as a marker: once it has arrived as the third frame, the refused datagrams before
    // it were dropped and not merely late.
    first.send(stun(0, 6));
    EXPECT_EQ(provider.frames(3), (std::vector<Bytes>{stun(8, 2), padded, stun(0, 6)}));

    // Dropping the gateway closes its connection.
    { auto dropped = std::move(opened.gateway); }
    EXPECT_TRUE(provider.wait_closed());
    EXPECT_TRUE(loop.finish());
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(TurnTlsGateway, AFrameThatBreaksTheRulesEndsThePump) {
  test::TempDir folder;
  test::TestAuthority authority(folder / "ca.pem");
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // A length of 65517 makes a frame of 20 + 65517 = 65537 bytes, one over the limit. All of them
  // are supplied, so the gateway is not just waiting for more.
  Bytes oversized = head(0x00, 65517);
  oversized.resize(65537, 0);
  const std::vector<Case> cases = {
      {"first bits 10", head(0x80, 0)},
      {"65537 bytes", oversized},
      {"STUN without the magic cookie", stun(4, 1, false)},
      {"STUN length not a multiple of 4", stun(6)},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const std::size_t before = open_descriptors();
    {
      Loop loop;
      Provider provider(authority);
      auto opened = open_to(loop, authority.ca_file(), provider.port());
      Local local(opened.port);
      local.send(stun(0, 1));
      // Waiting for this frame proves that the pump runs and knows its local peer, so the silence
      // checked below cannot come from a missing peer.
      EXPECT_EQ(provider.frames(1).size(), 1u);
      provider.send(item.bytes);
      // A sound message right behind the bad one, which must not reach the local side any more.
      provider.send(stun(0, 2));
      EXPECT_TRUE(provider.wait_closed());
      EXPECT_EQ(local.receive(300ms), std::nullopt);
      // The pump ended on its own, with its gateway still held.
      EXPECT_TRUE(loop.finish());
    }
    EXPECT_EQ(open_descriptors(), before);
  }
}

TEST(TurnTlsGateway, AProviderThatStopsReadingEndsThePumpByTheWriteLimit) {
  test::TempDir folder;
  test::TestAuthority authority(folder / "ca.pem");
  const std::size_t before = open_descriptors();
  {
    Loop loop;
    Provider provider(authority, Provider::Reading::kNothing);
    auto opened = open_to(loop, authority.ca_file(), provider.port());
    Local local(opened.port);
    // For 3 s, far more than the connection's buffers hold; the gateway's
    // socket drops what it cannot take meanwhile.
    const Bytes large = stun(65484);
    // The moment when sending stops, 3 s from now. Each datagram is 20 + 65484 = 65504 bytes, just
    // under the UDP limit of 65507 over IPv4.
    const auto sent = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < sent) {
      local.send(large);
      std::this_thread::sleep_for(1ms);
    }
    // The gateway is still held: only the write limit can end its pump.
    EXPECT_TRUE(loop.finish(30s));
    // The pump has to hold out for at least 10 s after the last datagram, so a short stall of the
    // provider does not end it.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 10s);
  }
  EXPECT_EQ(open_descriptors(), before);
}

TEST(TurnTlsGateway, GivesUpOnAServerThatDoesNotAnswerWithin8Seconds) {
  Loop loop;
  // Never accepts, but the system completes the TCP connection from the listen queue, so the
  // connect succeeds and the TLS handshake gets no answer.
  asio::ip::tcp::acceptor silent(loop.io(), {asio::ip::address_v4::loopback(), 0});
  const auto context =
      std::make_shared<const core::tls::ClientContext>(core::tls::ClientContext::create());
  const auto started = std::chrono::steady_clock::now();
  try {
    loop.run(turn_tls::verified_tls(context, "turn.lab.test", "127.0.0.1",
                                    silent.local_endpoint().port()));
    ADD_FAILURE() << "connected";
  } catch (const direct::Fault& fault) {
    EXPECT_EQ(fault.kind(), direct::Fault::Kind::kDeadline);
  }
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the attempt waited out its limit and was not refused early; the
  // upper one leaves 4 s for a slow machine.
  EXPECT_GE(took, 8s);
  EXPECT_LT(took, 12s);
}

// ---- In the lab
// -----------------------------------------------------------------------

class TurnTlsLab : public ::testing::Test {
 protected:
  // The environment belongs to the whole process, so TearDown() removes both variables again for
  // the tests that follow.
  void SetUp() override {
    ::setenv("VORLIN_TURN_HOST", "turn.lab.test", 1);
    ::setenv("VORLIN_EXTRA_CA_FILE", lab_.ca_file().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VORLIN_TURN_HOST");
    ::unsetenv("VORLIN_EXTRA_CA_FILE");
  }
  // Runs `body` on a thread inside the host "home".
  template <class Body>
  void at_home(Body body) {
    // The thread is joined before at_home() returns, so `body` may capture locals by reference. An
    // exception leaving a thread would end the process, so it is turned into a test failure.
    std::thread([&] {
      try {
        test::lab::Inside inside(lab_.host("home"));
        body();
      } catch (const std::exception& error) {
        ADD_FAILURE() << error.what();
      }
    }).join();
  }

  // Built anew for each test, and before SetUp(), which needs its CA file.
  test::lab::Lab lab_{{"home"}};
};

TEST_F(TurnTlsLab, AnAllocationThroughTheGatewayWorksWithoutUdpToTheServer) {
  lab_.host("home").drop_udp(lab_.turn());
  at_home([&] {
    // The control: straight over UDP the server cannot be reached, so the allocation below can
    // only have come through the TLS gateway.
    EXPECT_THROW(test::turn::Client(lab_.turn().ipv4(), test::lab::Lab::kTurnPort).binding(),
                 std::runtime_error);
    const std::size_t before = open_descriptors();
    {
      Loop loop;
      auto opened = loop.run(turn_tls::cloudflare());
      // The client speaks ordinary TURN over UDP, to the gateway's local port instead of the
      // server.
      test::turn::Client client("127.0.0.1", opened.port);
      const auto credentials = lab_.credentials("home");
      const std::string relayed = client.allocate(credentials.username, credentials.password);
      // A prefix test: the relayed address must be on the TURN server itself, with any port.
      EXPECT_EQ(relayed.rfind(lab_.turn().ipv4() + ":", 0), 0u) << relayed;
      // Released while the gateway is still held, because the request has to travel through it.
      client.release();
      { auto dropped = std::move(opened.gateway); }
      EXPECT_TRUE(loop.finish());
    }
    EXPECT_EQ(open_descriptors(), before);
  });
}

TEST_F(TurnTlsLab, AWrongNameOrAMissingAnchorFailsVerification) {
  at_home([&] {
    Loop loop;
    // Each context goes with one fault: the trusted anchor with a wrong name, and the right name
    // without the anchor.
    const auto trusting = std::make_shared<const core::tls::ClientContext>(
        core::tls::ClientContext::create(core::fetch::read_anchors(lab_.ca_file().string())));
    const auto plain =
        std::make_shared<const core::tls::ClientContext>(core::tls::ClientContext::create());
    struct Case {
      const char* name;
      std::shared_ptr<const core::tls::ClientContext> context;
      std::string server_name;
      const char* reason;
    };
    const std::vector<Case> cases = {
        {"wrong name", trusting, "wrong.lab.test", "hostname mismatch"},
        {"no test anchor", plain, "turn.lab.test", "unable to get local issuer certificate"},
    };
    for (const auto& item : cases) {
      SCOPED_TRACE(item.name);
      try {
        // Both cases connect to the same host and port; only the name to verify and the context
        // differ.
        loop.run(turn_tls::verified_tls(item.context, item.server_name, "turn.lab.test", 443));
        ADD_FAILURE() << "verified";
      } catch (const direct::Error& error) {
        EXPECT_EQ(std::string(error.what()),
                  std::string("certificate verify failed: ") + item.reason);
      }
    }
    // Without the anchor no gateway is made: the servers keep their UDP ways.
    ::unsetenv("VORLIN_EXTRA_CA_FILE");
    // cloudflare() reports the failure by throwing, while prepare() below carries on without a
    // gateway and returns the servers with just the TLS URL removed.
    EXPECT_THROW(loop.run(turn_tls::cloudflare()), direct::Error);
    const auto& urls = direct::connect::provider_urls();
    auto prepared = loop.run(turn_tls::prepare({{{urls[1], urls[3]}, "user", "secret"}}));
    EXPECT_EQ(prepared.servers,
              (std::vector<direct::connect::IceServer>{{{urls[1]}, "user", "secret"}}));
    EXPECT_TRUE(prepared.gateways.empty());
    EXPECT_TRUE(loop.finish());
  });
}

TEST_F(TurnTlsLab, PrepareSwapsTheProviderTlsUrlForAGateway) {
  at_home([&] {
    Loop loop;
    const auto urls = direct::connect::provider_urls();
    using Servers = std::vector<direct::connect::IceServer>;
    struct Case {
      const char* name;
      Servers given;
      Servers expected;  // "GATEWAY" stands for the gateway's URL
      std::size_t gateways;
    };
    // A gateway gets an entry of its own, with the same credentials, ahead of the entry its URL
    // came from. An entry left without URLs disappears, and so does a TLS URL to another host, for
    // which no gateway is made.
    const std::vector<Case> cases = {
        {"STUN only", {{{urls[0]}, "", ""}}, {{{urls[0]}, "", ""}}, 0},
        {"UDP and TLS",
         {{{urls[1], urls[3]}, "u", "c"}},
         {{{"GATEWAY"}, "u", "c"}, {{urls[1]}, "u", "c"}},
         1},
        {"TLS only", {{{urls[3]}, "u", "c"}}, {{{"GATEWAY"}, "u", "c"}}, 1},
        {"TLS to another host", {{{"turns:other.lab.test:443?transport=tcp"}, "u", "c"}}, {}, 0},
        {"two entries",
         {{{urls[0]}, "", ""}, {{urls[2], urls[3]}, "u", "c"}},
         {{{urls[0]}, "", ""}, {{"GATEWAY"}, "u", "c"}, {{urls[2]}, "u", "c"}},
         1},
    };
    for (const auto& item : cases) {
      SCOPED_TRACE(item.name);
      auto prepared = loop.run(turn_tls::prepare(item.given));
      EXPECT_EQ(prepared.gateways.size(), item.gateways);
      // Has to stop the body on a mismatch, since the loop below indexes both lists by the
      // expected size.
      ASSERT_EQ(prepared.servers.size(), item.expected.size());
      for (std::size_t index = 0; index < item.expected.size(); ++index) {
        auto expected = item.expected[index];
        auto& got = prepared.servers[index];
        // The gateway's port is known only at run time, so its URL is checked by its two ends and
        // then copied into the expectation; the comparison below still covers the credentials.
        if (expected.urls == std::vector<std::string>{"GATEWAY"}) {
          ASSERT_EQ(got.urls.size(), 1u);
          EXPECT_TRUE(got.urls[0].starts_with("turn:127.0.0.1:") &&
                      got.urls[0].ends_with("?transport=udp"))
              << got.urls[0];
          expected.urls = got.urls;
        }
        EXPECT_EQ(got, expected);
      }
    }
    // `prepared` has been destroyed in each round, and its gateways with it, so no pump may be
    // left to hold the loop.
    EXPECT_TRUE(loop.finish());
  });
}

}  // namespace
