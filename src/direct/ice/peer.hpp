#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "core/tls.hpp"

namespace direct::assoc {
class Association;
}

// The WebRTC side of the ICE probe: one peer over one UDP socket of its own,
// our ICE agent beneath the shared DTLS/SCTP association, and the probe
// exchange on its single data channel. The paired computer offers and writes
// the probe; the home answers and acknowledges it.
namespace direct::ice {

class SocketAgent;

inline constexpr std::string_view kProbeLabel = "tamorix-private-connectivity-v1";
inline constexpr std::string_view kProbeMessage = "tamorix-ice-private-probe-v1";
inline constexpr std::string_view kProbeAck = "tamorix-ice-private-ack-v1";
inline constexpr std::chrono::seconds kProbeDeadline{40};

// Every description from the other side passes this first: at most 16384
// bytes, exactly one encrypted data-channel section, a SHA-256 fingerprint and
// 1 to 16 UDP host, srflx or prflx candidates. Throws direct::Error.
void validate_sdp(std::string_view text);

// A description that passed validate_sdp, with its kind; only these are applied.
class VerifiedDescription {
 public:
  // The text comes from an envelope whose signature was already checked.
  static VerifiedDescription from_authenticated_envelope(std::string text, bool answer);
  const std::string& text() const { return text_; }
  bool answer() const { return answer_; }

 private:
  VerifiedDescription(std::string text, bool answer) : text_(std::move(text)), answer_(answer) {}
  std::string text_;
  bool answer_;
};

class Peer {
 public:
  // Throws "Bind an explicit interface" for a socket on the any-address.
  static Peer from_socket(boost::asio::ip::udp::socket socket,
                          std::optional<boost::asio::ip::udp::endpoint> public_endpoint,
                          bool offerer);
  Peer(Peer&&) noexcept;
  Peer& operator=(Peer&&) noexcept;
  ~Peer();

  // The offer with the probe channel (offerer only, once).
  std::string offer();
  // The answer to an offer (answerer only).
  std::string answer_verified(const VerifiedDescription& description);
  // Applies the answer to our offer (offerer only).
  void accept_verified(const VerifiedDescription& description);
  // Does everything due now: sends what ICE and the association want sent and
  // acts on the channel's events.
  void drain();
  // Runs the probe until it completed, failed or 40 s passed.
  boost::asio::awaitable<void> probe();
  // The description reduced to the candidate of the public endpoint; the text
  // unchanged when this peer has none.
  std::string public_description(std::string_view text) const;

  std::uint64_t sent() const { return sent_; }
  std::uint64_t received() const { return received_; }
  bool done() const { return done_; }
  boost::asio::ip::udp::socket& socket() { return socket_; }

 private:
  Peer(boost::asio::ip::udp::socket socket,
       std::optional<boost::asio::ip::udp::endpoint> public_endpoint, bool offerer);
  void start_association(std::string_view remote_text, bool offer);
  void step(std::chrono::steady_clock::time_point now);

  boost::asio::ip::udp::socket socket_;
  boost::asio::ip::udp::endpoint local_;
  std::optional<boost::asio::ip::udp::endpoint> public_;
  bool offerer_;
  core::tls::DtlsIdentity identity_;
  std::unique_ptr<SocketAgent> agent_;
  std::unique_ptr<assoc::Association> association_;
  std::uint64_t session_id_;
  bool pending_offer_ = false;
  bool dtls_client_ = false;
  bool dtls_started_ = false;
  std::optional<std::uint32_t> channel_;
  bool channel_open_ = false;
  bool done_ = false;
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point next_tick_;
};

}  // namespace direct::ice
