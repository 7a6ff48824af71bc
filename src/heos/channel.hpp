#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/gates.hpp"

// The HEOS command channel: one command line over a fresh TCP connection to the
// speaker's port 1255, answered by one JSON line.
namespace heos {

inline constexpr unsigned short kCommandPort = 1255;
// How long one command may take, from its connection to its matching reply.
inline constexpr auto kCommandLimit = std::chrono::seconds(6);

// Dotted IPv4 text with four decimal octets; nothing for anything else.
std::optional<boost::asio::ip::address_v4> parse_address(std::string_view text);

// Speakers are reached only on private home-network addresses: 10/8,
// 172.16/12, 192.168/16 and the link-local 169.254/16.
bool private_address(const boost::asio::ip::address_v4& address);

// Escapes "%", "&" and "=" of an argument value as %25, %26 and %3D.
std::string escaped(std::string_view value);

// The key=value pieces of a message text joined by "&"; pieces without "=" are
// dropped and a repeated key keeps its last value. Views into `message`.
std::map<std::string_view, std::string_view> message_fields(std::string_view message);

// Why an exchange failed: the connection (connect, write, read) or the reply.
struct ExchangeFailure : std::runtime_error {
  enum class Kind { kTransport, kReply };
  Kind kind;
  ExchangeFailure(Kind failure_kind, const std::string& cause)
      : std::runtime_error(cause), kind(failure_kind) {}
};

// Reads lines of at most `limit` bytes, line feed included, through an 8192-byte
// read buffer. Bytes read stay buffered when a read is cancelled, so a line cut
// by a time-out is completed by the next call. Never throws.
class LineReader {
 public:
  enum class Status { kLine, kClosed, kTooLong, kFailed };
  explicit LineReader(std::size_t limit = 65537) : limit_(limit) {}

  // The next line into `line`. At the end of the stream the bytes after the
  // last line feed make a last line; kClosed once nothing is left.
  boost::asio::awaitable<Status> read(boost::asio::ip::tcp::socket& socket, std::string& line);

 private:
  std::size_t limit_;
  std::string pending_;
};

// One command and its matching reply; no time limit of its own. Throws
// ExchangeFailure.
boost::asio::awaitable<nlohmann::json> exchange(boost::asio::ip::tcp::endpoint address,
                                                std::string command);

// The only way the server asks a speaker something: the private-address rule, a
// time limit and the user-facing failure texts (core::ApiError, 400). The limit
// ends at `deadline`, kCommandLimit after the command was asked for; it may have
// begun before the call (see Turn).
boost::asio::awaitable<nlohmann::json> command(std::string host, std::string command_text,
                                               std::chrono::steady_clock::time_point deadline);

// One turn on the speaker channel (App::heos_lock): commands reach the speakers
// one at a time. The wait for the turn counts within the 6 seconds of the first
// command sent in it, so a silent speaker holding the channel delays no request
// past its own limit.
struct Turn {
  core::Permit permit;
  std::chrono::steady_clock::time_point deadline;  // the first command's
};

// Waits for the channel until the limit of a command asked for now; a channel
// that stays busy that long fails like a speaker that did not answer.
boost::asio::awaitable<Turn> take_turn(core::AsyncMutex& channel);

}  // namespace heos
