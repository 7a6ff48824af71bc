#pragma once
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/system/error_code.hpp>
#include <nlohmann/json.hpp>

// What each remote-access attempt did, in counters and fixed vocabulary only: no
// addresses, device ids, keys or names. Every text field holds a literal.
namespace direct::diagnostics {

struct Failure {
  std::string_view category;
  std::optional<std::uint64_t> code;
  bool operator==(const Failure&) const = default;
};

// The counters of one address family.
struct Family {
  bool discovered = false;
  std::optional<Failure> discovery_error;
  std::uint64_t peer_candidates = 0;
  std::optional<bool> selected_source_matches_advertised;
  bool listener_ready = false;
  std::uint64_t punch_sent = 0;
  std::uint64_t punch_errors = 0;
  std::uint64_t udp_sent = 0;
  std::uint64_t udp_sent_bytes = 0;
  std::uint64_t udp_received = 0;
  std::uint64_t udp_received_bytes = 0;
  std::uint64_t send_errors = 0;
  std::uint64_t receive_errors = 0;
  std::optional<Failure> last_socket_error;
  std::uint64_t incoming_initials = 0;
  std::uint64_t unexpected_peer = 0;
  std::uint64_t retries_sent = 0;
  std::uint64_t retry_errors = 0;
  std::uint64_t handshakes_completed = 0;
  std::optional<Failure> handshake_error;
};

struct Record {
  std::uint64_t attempt = 0;
  std::uint64_t started_unix = 0;
  std::optional<std::uint64_t> ended_unix;
  std::string_view stage = "approved_request";
  std::string_view outcome = "in_progress";
  std::optional<Failure> error;
  std::optional<std::string_view> transport;
  bool relay_used = false;
  bool tls_relay_available = false;
  Family ipv4;
  Family ipv6;
};

// The JSON forms; keys print in ascending order.
nlohmann::json to_json(const std::optional<Failure>& failure);
nlohmann::json to_json(const Record& record);

enum class Side { kIpv4, kIpv6 };

// A shared handle to one attempt's record; the store and the route each hold one.
class Attempt {
 public:
  explicit Attempt(Record record);

  void stage(std::string_view stage);
  void route(std::string_view transport, bool relay_used, bool tls_relay_available);
  template <class Update>
  void family(Side side, Update update) {
    std::lock_guard lock(shared_->mutex);
    update(side == Side::kIpv6 ? shared_->record.ipv6 : shared_->record.ipv4);
  }
  // Sets the outcome, the error and the end time; a later call overwrites.
  void finish(std::string_view outcome, std::optional<Failure> error);
  // Finishes as "failed" with the error a route ended with; a cancellation is
  // left to the attempt's guard.
  void fail(const std::exception_ptr& error);
  bool ended() const;
  Record record() const;
  nlohmann::json snapshot() const;

 private:
  friend class AttemptGuard;
  struct Shared {
    mutable std::mutex mutex;
    Record record;
  };
  std::shared_ptr<Shared> shared_;
};

// Closes its attempt as "cancelled_or_host_stopped" when it is dropped before
// the attempt ended: a cancelled or aborted session still closes its record.
class AttemptGuard {
 public:
  explicit AttemptGuard(Attempt attempt) : attempt_(std::move(attempt)) {}
  ~AttemptGuard();
  AttemptGuard(const AttemptGuard&) = delete;
  AttemptGuard& operator=(const AttemptGuard&) = delete;
  Attempt& operator*() { return attempt_; }
  Attempt* operator->() { return &attempt_; }

 private:
  Attempt attempt_;
};

// The store App keeps: the polling loop's state and the newest eight attempts.
// Lock order: the store, then an attempt.
class Diagnostics {
 public:
  struct Transport {
    std::string_view poll_state;  // empty before the first cycle
    std::optional<std::uint64_t> last_poll_unix;
    std::optional<Failure> poll_error;
    std::uint64_t attempt_counter = 0;
    std::uint64_t request_failures = 0;
    std::uint64_t busy_requests = 0;
    std::vector<Record> attempts;  // oldest first
  };

  Attempt begin();
  void poll(std::string_view state, std::optional<Failure> error);
  void busy();
  void failed_request();
  // Whether some kept attempt runs through a relay and has not ended.
  bool active_relay() const;
  // The counters and a copy of every kept record, taken under one lock.
  Transport snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::string_view poll_state_;
  std::optional<std::uint64_t> last_poll_unix_;
  std::optional<Failure> poll_error_;
  std::uint64_t attempt_counter_ = 0;
  std::uint64_t request_failures_ = 0;
  std::uint64_t busy_requests_ = 0;
  std::deque<Attempt> attempts_;
};

// The classification of an error that ended an attempt or a poll: a
// direct::Fault by its kind, an operating-system error by io_failure, anything
// else "protocol_or_setup". An error that carries a nested one is classified by
// the nested one when the outer says nothing more.
Failure failure(const std::exception& error);
Failure failure(const std::exception_ptr& error);
Failure io_failure(const std::error_code& error);
Failure io_failure(const boost::system::error_code& error);

}  // namespace direct::diagnostics
