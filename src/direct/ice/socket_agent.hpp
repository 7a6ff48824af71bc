#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "direct/ice/stun.hpp"

// Full ICE (RFC 8445) for one component on one UDP socket of ours, without
// I/O: host and server-reflexive candidates only, no TURN. Datagrams from the
// socket go in, datagrams for the socket come out, and the owner wakes it at
// timeout(). Checks carry short-term credentials, MESSAGE-INTEGRITY and
// FINGERPRINT; they are paced one every 50 ms; the controlling side nominates
// the first pair that works with USE-CANDIDATE; a role conflict is settled by
// the tie-breakers (487); once connected, consent (RFC 7675) is refreshed
// every 5 s and lost after 30 s without an answer. Single-threaded.
namespace direct::ice {

using Clock = std::chrono::steady_clock;
using Endpoint = boost::asio::ip::udp::endpoint;

struct Transmit {
  Endpoint to;
  std::vector<std::uint8_t> bytes;
};

enum class Role { kControlling, kControlled };

class SocketAgent {
 public:
  enum class State { kChecking, kConnected, kFailed };

  struct Credentials {
    std::string ufrag;
    std::string pwd;
  };

  // `base`: the socket's own explicit address, the host candidate.
  SocketAgent(Role role, const Endpoint& base, Clock::time_point now);

  // The socket's public endpoint as a STUN server saw it.
  void add_server_reflexive(const Endpoint& public_endpoint);
  const Credentials& local() const { return local_; }
  // Whole "a=candidate:" lines, host first.
  std::vector<std::string> candidates() const;
  // The other side's credentials and candidate lines; lines this agent cannot
  // use (another family, relay or TCP candidates, bad fields) are skipped.
  // Only the first call counts.
  void set_remote(const Credentials& remote, const std::vector<std::string>& candidates,
                  Clock::time_point now);

  // One datagram from the socket. True when it is for the layer above: not
  // STUN, and from an address that passed a check.
  bool received(const Endpoint& from, std::span<const std::uint8_t> datagram,
                Clock::time_point now);
  // One datagram of the layer above, over the selected pair (or the first
  // pair that works before one is selected); false when there is none.
  bool send(std::span<const std::uint8_t> datagram);

  // What to send now; the queue holds at most kQueueLimit datagrams.
  std::optional<Transmit> poll_transmit();
  Clock::time_point timeout() const;
  void handle_timeout(Clock::time_point now);

  State state() const { return state_; }
  Role role() const { return role_; }
  std::optional<Endpoint> selected() const;
  // Checks that failed authentication and were dropped.
  std::uint64_t refused() const { return refused_; }

  static constexpr std::size_t kQueueLimit = 64;
  static constexpr std::size_t kRemoteLimit = 24;

 private:
  enum class PairState { kWaiting, kInProgress, kSucceeded, kFailed };
  struct Pair {
    Endpoint remote;
    std::uint32_t remote_priority = 0;
    PairState state = PairState::kWaiting;
    bool heard = false;       // an authenticated check came from it
    bool nominated = false;   // the controlling side chose it
    bool nominating = false;  // our check in flight carries USE-CANDIDATE
  };
  struct Transaction {
    std::size_t pair;
    bool consent = false;
    bool nominating = false;
    int sent = 0;
    Clock::time_point next;
    std::vector<std::uint8_t> request;
  };

  Pair* add_pair(const Endpoint& remote, std::uint32_t priority);
  std::optional<std::size_t> pair_index(const Endpoint& remote) const;
  void answer_request(const Endpoint& from, const StunMessage& request,
                      std::span<const std::uint8_t> datagram, Clock::time_point now);
  void answer_response(const Endpoint& from, const StunMessage& response,
                       std::span<const std::uint8_t> datagram, Clock::time_point now);
  void start_check(std::size_t pair, bool consent, bool nominating, Clock::time_point now);
  void select(std::size_t pair, Clock::time_point now);
  void queue(const Endpoint& to, std::vector<std::uint8_t> bytes);
  void check_failed(Clock::time_point now);
  std::uint32_t priority(int type_preference) const;

  Role role_;
  Endpoint base_;
  std::optional<Endpoint> public_;
  Credentials local_;
  std::optional<Credentials> remote_;
  std::uint64_t tie_breaker_;
  State state_ = State::kChecking;
  std::vector<Pair> pairs_;  // in arrival order; checks go highest priority first
  std::deque<std::size_t> triggered_;
  std::map<TransactionId, Transaction> transactions_;
  std::deque<Transmit> queue_;
  std::optional<std::size_t> selected_;
  Clock::time_point next_check_;
  Clock::time_point next_consent_;
  Clock::time_point consent_until_;
  Clock::time_point now_;
  std::uint64_t refused_ = 0;
};

}  // namespace direct::ice
