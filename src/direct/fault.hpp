#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace direct {

// An error that keeps what kind of failure it was through every layer, so that
// the diagnostics classify it by kind and never by its text. Operating-system
// errors stay std::system_error (or boost::system::system_error); a plain
// direct::Error or any other exception counts as a protocol or setup failure.
class Fault : public std::runtime_error {
 public:
  enum class Kind {
    kDeadline,     // a deadline of ours elapsed
    kQuic,         // a QUIC connection error, with its Quic kind
    kHttpTimeout,  // the coordination service's HTTP client timed out
    kHttp,         // any other HTTP client failure, with the status when one came
  };
  enum class Quic {
    kVersionMismatch,
    kTransport,           // code: the QUIC transport error code
    kPeerTransportClose,  // code: the peer's error code
    kPeerApplicationClose,
    kPeerReset,
    kIdleTimeout,
    kLocallyClosed,
    kIdsExhausted,
  };

  static Fault deadline(const std::string& message) { return Fault(Kind::kDeadline, message); }
  static Fault quic(Quic quic, std::optional<std::uint64_t> code, const std::string& message) {
    Fault fault(Kind::kQuic, message);
    fault.quic_ = quic;
    fault.code_ = code;
    return fault;
  }
  static Fault http_timeout(const std::string& message,
                            std::optional<std::uint16_t> status = std::nullopt) {
    Fault fault(Kind::kHttpTimeout, message);
    fault.status_ = status;
    return fault;
  }
  static Fault http(const std::string& message, std::optional<std::uint16_t> status) {
    Fault fault(Kind::kHttp, message);
    fault.status_ = status;
    return fault;
  }

  Kind kind() const { return kind_; }
  std::optional<Quic> quic_kind() const { return quic_; }
  std::optional<std::uint64_t> quic_code() const { return code_; }
  std::optional<std::uint16_t> http_status() const { return status_; }

 private:
  Fault(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}

  Kind kind_;
  std::optional<Quic> quic_;
  std::optional<std::uint64_t> code_;
  std::optional<std::uint16_t> status_;
};

// Throws Fault::deadline(message) once `limit` has passed: the losing side of
// `work || time_limit(...)`.
boost::asio::awaitable<void> time_limit(std::chrono::steady_clock::duration limit,
                                        std::string message);

}  // namespace direct
