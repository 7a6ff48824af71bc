#pragma once
// Test support: a blocking TLS client on a loopback port that trusts one
// certificate only, for the encrypted listeners.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace test {

class TlsClient {
 public:
  // Connects and runs the handshake with SNI `host`, trusting only
  // `certificate_pem` and checking that it names `host`. `version` pins the
  // protocol (TLS1_2_VERSION, TLS1_3_VERSION); 0 leaves the library's range.
  TlsClient(std::uint16_t port, const std::string& certificate_pem, const std::string& host,
            int version = 0);
  ~TlsClient();
  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  // Whether the handshake succeeded with a verified certificate.
  bool secured() const { return secured_; }
  void send(std::string_view bytes);
  // Everything the server sends until it ends the session or `timeout` passes.
  std::string receive_all(std::chrono::milliseconds timeout);
  // Closes the socket without telling the server (no close_notify).
  void hang_up();

  struct State;

 private:
  std::unique_ptr<State> state_;
  bool secured_ = false;
};

// One request over a fresh TLS connection; the whole answer, or "" when the
// handshake failed.
std::string tls_exchange(std::uint16_t port, const std::string& certificate_pem,
                         const std::string& host, std::string_view request,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace test
