#pragma once
// Test support: a remote QUIC client on the same libraries as the home (ngtcp2
// 0.12 with GnuTLS), run on a thread of its own. It connects with an ALPN,
// pins the home certificate, opens streams, and can tunnel local TCP
// connections through streams (one stream per connection), so that curl or a
// TLS client reaches the home's listener through it. It counts what it sent
// and received.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/ip/udp.hpp>

namespace test {

class QuicClient {
 public:
  struct Options {
    std::string alpn = "tamorix-direct-test/1";
    std::string pin;  // lowercase hex SHA-256 of the home certificate; empty: any
    // The local address to send from; the family's wildcard when unset.
    std::optional<boost::asio::ip::address> source;
    // Sends Initials with this token as if a Retry had given it.
    std::string forged_token;
  };
  struct Closed {
    bool application = false;
    std::uint64_t code = 0;
    std::string reason;
    bool stateless_reset = false;
  };
  struct Counters {
    std::uint64_t udp_sent = 0;
    std::uint64_t udp_received = 0;
    std::uint64_t initials = 0;  // connection attempts started: the first and the retried
    std::uint64_t retries = 0;
  };

  QuicClient(const boost::asio::ip::udp::endpoint& server, Options options);
  ~QuicClient();
  QuicClient(const QuicClient&) = delete;
  QuicClient& operator=(const QuicClient&) = delete;

  boost::asio::ip::udp::endpoint local_endpoint() const;
  // Whether the handshake was confirmed by the home within `limit`.
  bool wait_handshake(std::chrono::milliseconds limit);
  std::optional<Closed> wait_closed(std::chrono::milliseconds limit);
  Counters counters() const;

  // A new bidirectional stream; -1 when the limit holds it back.
  std::int64_t open_stream();
  void send(std::int64_t stream, std::string bytes, bool fin);
  void stop_sending(std::int64_t stream, std::uint64_t code);
  // Waits until `done` holds for the stream's received bytes and end flag.
  bool wait_stream(std::int64_t stream,
                   std::function<bool(const std::string& received, bool finished, bool reset)> done,
                   std::chrono::milliseconds limit);
  // A local TCP port on 127.0.0.1 whose connections are tunnelled through streams.
  std::uint16_t tunnel();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace test
