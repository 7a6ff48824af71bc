/*
 * Keeps a short history of connection attempts and turns errors into fixed category names with
 * optional numeric codes. Diagnostics::begin stores one Attempt and returns a copy that shares its
 * locked record, so what a session writes shows up in later snapshots. Errors go through failure,
 * which tries the exception itself, then the one nested in it, and falls back to a general
 * category. AttemptGuard ends a record that nobody finished. Where both locks are needed, the one
 * in Diagnostics is taken before an attempt's; keep that order to avoid a deadlock.
 */
#include "direct/diagnostics.hpp"

#include <cerrno>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "direct/fault.hpp"
#include "direct/signal/signal.hpp"

namespace direct::diagnostics {
namespace {

// When a ninth attempt begins, the oldest leaves the list: 1 to 8 become 2 to 9. Its holder can
// still write to it, as the record is shared.
constexpr std::size_t kKeptAttempts = 8;

using Json = nlohmann::json;

Json optional_number(const std::optional<std::uint64_t>& value) {
  return value ? Json(*value) : Json(nullptr);
}

Json to_json(const Family& family) {
  Json json = Json::object();
  json["discovered"] = family.discovered;
  json["discovery_error"] = to_json(family.discovery_error);
  json["peer_candidates"] = family.peer_candidates;
  json["selected_source_matches_advertised"] =
      family.selected_source_matches_advertised ? Json(*family.selected_source_matches_advertised)
                                                : Json(nullptr);
  json["listener_ready"] = family.listener_ready;
  json["punch_sent"] = family.punch_sent;
  json["punch_errors"] = family.punch_errors;
  json["udp_sent"] = family.udp_sent;
  json["udp_sent_bytes"] = family.udp_sent_bytes;
  json["udp_received"] = family.udp_received;
  json["udp_received_bytes"] = family.udp_received_bytes;
  json["send_errors"] = family.send_errors;
  json["receive_errors"] = family.receive_errors;
  json["last_socket_error"] = to_json(family.last_socket_error);
  json["incoming_initials"] = family.incoming_initials;
  json["unexpected_peer"] = family.unexpected_peer;
  json["retries_sent"] = family.retries_sent;
  json["retry_errors"] = family.retry_errors;
  json["handshakes_completed"] = family.handshakes_completed;
  json["handshake_error"] = to_json(family.handshake_error);
  return json;
}

// Expects errno values. A number without a name of its own becomes socket_error, and io_failure
// still reports a nonnegative number beside it.
std::string_view io_category(int number) {
  switch (number) {
    case EACCES:
    case EPERM:
      return "permission_denied";
    case ECONNREFUSED:
      return "connection_refused";
    case EHOSTUNREACH:
      return "host_unreachable";
    case ENETUNREACH:
      return "network_unreachable";
    case EADDRINUSE:
      return "address_in_use";
    case EADDRNOTAVAIL:
      return "address_unavailable";
    case ETIMEDOUT:
      return "io_timeout";
    default:
      return "socket_error";
  }
}

std::string_view quic_category(Fault::Quic quic) {
  // The switch has no default, so compilers can warn when a new kind lacks a case; the return
  // after it serves values outside the enumeration.
  switch (quic) {
    case Fault::Quic::kVersionMismatch:
      return "quic_version";
    case Fault::Quic::kTransport:
      return "quic_transport";
    case Fault::Quic::kPeerTransportClose:
      return "peer_transport_close";
    case Fault::Quic::kPeerApplicationClose:
      return "peer_application_close";
    case Fault::Quic::kPeerReset:
      return "peer_reset";
    case Fault::Quic::kIdleTimeout:
      return "quic_timeout";
    case Fault::Quic::kLocallyClosed:
      return "locally_closed";
    case Fault::Quic::kIdsExhausted:
      return "quic_capacity";
  }
  return "protocol_or_setup";
}

Failure fault_failure(const Fault& fault) {
  switch (fault.kind()) {
    case Fault::Kind::kDeadline:
      return {"deadline", std::nullopt};
    case Fault::Kind::kQuic: {
      // A QUIC fault without a kind is reported as locally_closed, which carries no code.
      const Fault::Quic quic = fault.quic_kind().value_or(Fault::Quic::kLocallyClosed);
      // Only the two closes that carry a transport code report it.
      const bool coded =
          quic == Fault::Quic::kTransport || quic == Fault::Quic::kPeerTransportClose;
      return {quic_category(quic), coded ? fault.quic_code() : std::nullopt};
    }
    case Fault::Kind::kHttpTimeout:
    case Fault::Kind::kHttp: {
      std::optional<std::uint64_t> status;
      if (fault.http_status()) status = *fault.http_status();
      return {fault.kind() == Fault::Kind::kHttpTimeout ? "service_timeout" : "service_request",
              status};
    }
  }
  return {"protocol_or_setup", std::nullopt};
}

// The classification of this error alone; nothing when it is of no known kind.
std::optional<Failure> known(const std::exception& error) {
  // Fault goes first so that its own kind decides, whatever it derives from.
  if (const auto* fault = dynamic_cast<const Fault*>(&error)) return fault_failure(*fault);
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return io_failure(system->code());
  }
  // Boost's system_error does not derive from the standard one, so the cast above misses it.
  if (const auto* system = dynamic_cast<const boost::system::system_error*>(&error)) {
    return io_failure(system->code());
  }
  return std::nullopt;
}

}  // namespace

Json to_json(const std::optional<Failure>& failure) {
  if (!failure) return nullptr;
  Json json = Json::object();
  json["category"] = failure->category;
  json["code"] = optional_number(failure->code);
  return json;
}

Json to_json(const Record& record) {
  Json json = Json::object();
  json["attempt"] = record.attempt;
  json["started_unix"] = record.started_unix;
  json["ended_unix"] = optional_number(record.ended_unix);
  json["stage"] = record.stage;
  json["outcome"] = record.outcome;
  json["error"] = to_json(record.error);
  json["transport"] = record.transport ? Json(*record.transport) : Json(nullptr);
  json["relay_used"] = record.relay_used;
  json["tls_relay_available"] = record.tls_relay_available;
  json["ipv4"] = to_json(record.ipv4);
  json["ipv6"] = to_json(record.ipv6);
  return json;
}

// Copies of an Attempt point to the same Shared block, which is how the session and the kept list
// see one record.
Attempt::Attempt(Record record) : shared_(std::make_shared<Shared>()) {
  shared_->record = record;
}

void Attempt::stage(std::string_view stage) {
  std::lock_guard lock(shared_->mutex);
  shared_->record.stage = stage;
}

void Attempt::route(std::string_view transport, bool relay_used, bool tls_relay_available) {
  // One lock covers the three fields, so a reader cannot see a new transport with the old relay
  // flags.
  std::lock_guard lock(shared_->mutex);
  shared_->record.transport = transport;
  shared_->record.relay_used = relay_used;
  shared_->record.tls_relay_available = tls_relay_available;
}

void Attempt::finish(std::string_view outcome, std::optional<Failure> error) {
  // Read before locking, so the mutex is held only for the assignments. A second call overwrites
  // the first one's outcome, error and end time.
  const std::uint64_t ended = now();
  std::lock_guard lock(shared_->mutex);
  shared_->record.outcome = outcome;
  shared_->record.error = error;
  shared_->record.ended_unix = ended;
}

void Attempt::fail(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& thrown) {
    // A cancelled operation leaves the record open, and AttemptGuard then ends it as
    // cancelled_or_host_stopped. This handler must stay ahead of the next one, since the type also
    // derives from std::exception.
    if (thrown.code() != boost::asio::error::operation_aborted) finish("failed", failure(thrown));
  } catch (const std::exception& thrown) {
    finish("failed", failure(thrown));
  } catch (...) {
  }
}

bool Attempt::ended() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record.ended_unix.has_value();
}

Record Attempt::record() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->record;
}

Json Attempt::snapshot() const {
  return to_json(record());
}

AttemptGuard::~AttemptGuard() {
  const std::uint64_t ended = now();
  std::lock_guard lock(attempt_.shared_->mutex);
  Record& record = attempt_.shared_->record;
  // An outcome already written by finish or fail is kept.
  if (record.ended_unix) return;
  record.outcome = "cancelled_or_host_stopped";
  record.ended_unix = ended;
}

Attempt Diagnostics::begin() {
  Record record;
  record.started_unix = now();
  std::lock_guard lock(mutex_);
  // Numbered and listed under the same lock, so the list stays in the order of the numbers.
  record.attempt = ++attempt_counter_;
  Attempt attempt(record);
  if (attempts_.size() >= kKeptAttempts) attempts_.pop_front();
  attempts_.push_back(attempt);
  return attempt;
}

void Diagnostics::poll(std::string_view state, std::optional<Failure> error) {
  const std::uint64_t written = now();
  std::lock_guard lock(mutex_);
  poll_state_ = state;
  last_poll_unix_ = written;
  // Passing no error clears the one kept from an earlier poll.
  poll_error_ = error;
}

void Diagnostics::busy() {
  std::lock_guard lock(mutex_);
  ++busy_requests_;
}

void Diagnostics::failed_request() {
  std::lock_guard lock(mutex_);
  ++request_failures_;
}

bool Diagnostics::active_relay() const {
  std::lock_guard lock(mutex_);
  for (const Attempt& attempt : attempts_) {
    const Record record = attempt.record();
    if (record.relay_used && !record.ended_unix) return true;
  }
  return false;
}

Diagnostics::Transport Diagnostics::snapshot() const {
  std::lock_guard lock(mutex_);
  Transport transport;
  transport.poll_state = poll_state_;
  transport.last_poll_unix = last_poll_unix_;
  transport.poll_error = poll_error_;
  transport.attempt_counter = attempt_counter_;
  transport.request_failures = request_failures_;
  transport.busy_requests = busy_requests_;
  transport.attempts.reserve(attempts_.size());
  // Each record is copied whole under its own lock, but sessions keep writing, so two records may
  // date from slightly different moments.
  for (const Attempt& attempt : attempts_) transport.attempts.push_back(attempt.record());
  return transport;
}

Failure io_failure(const std::error_code& error) {
  // Only these two categories are read as errno values. On Linux 13 is EACCES, but a 13 from
  // another category may mean something else, so such an error gets neither a specific name nor a
  // code.
  const bool operating_system =
      error.category() == std::system_category() || error.category() == std::generic_category();
  if (!operating_system) return {"socket_error", std::nullopt};
  std::optional<std::uint64_t> code;
  // A negative value would wrap to a huge unsigned number, so it is left out.
  if (error.value() >= 0) code = static_cast<std::uint64_t>(error.value());
  return {io_category(error.value()), code};
}

Failure io_failure(const boost::system::error_code& error) {
  const bool operating_system = error.category() == boost::system::system_category() ||
                                error.category() == boost::system::generic_category();
  if (!operating_system) return {"socket_error", std::nullopt};
  // The number moves into a standard category so that the overload above accepts it. A refused
  // connection arrives as ECONNREFUSED and leaves as connection_refused with that number. Asio's
  // end of file belongs to a category of its own and has already been answered as socket_error.
  return io_failure(std::error_code(error.value(), std::generic_category()));
}

Failure failure(const std::exception& error) {
  if (auto found = known(error)) return *found;
  // The error a wrapper carries decides when the wrapper itself is of no kind.
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) {
    // Goes down one layer at a time, so an error wrapped twice is still found, and the outermost
    // known kind wins. The null test is needed because the other overload rethrows the pointer.
    if (nested->nested_ptr()) return failure(nested->nested_ptr());
  }
  return {"protocol_or_setup", std::nullopt};
}

Failure failure(const std::exception_ptr& error) {
  try {
    // The pointer must not be null: rethrowing a null one is undefined behavior.
    std::rethrow_exception(error);
  } catch (const std::exception& thrown) {
    return failure(thrown);
  } catch (...) {
    return {"protocol_or_setup", std::nullopt};
  }
}

}  // namespace direct::diagnostics
