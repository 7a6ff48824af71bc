/*
 * Sends one command to a speaker over a fresh TCP connection and waits for the JSON line that
 * answers it. A caller gets a Turn from take_turn(), which fixes the deadline, and hands that
 * deadline to command() with its first command. command() checks the address and races attempt()
 * against a timer; attempt() wraps exchange(), which writes the request and reads lines through
 * LineReader until one matches. Low-level failures travel up as ExchangeFailure, and command()
 * turns them into one of two user-facing sentences.
 */
#include "heos/channel.hpp"

#include <array>
#include <chrono>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "core/error.hpp"

namespace heos {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

using Clock = std::chrono::steady_clock;
// Hands back the error code as a value in a tuple, so the callers below test it instead of
// catching an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kReadBuffer = 8192;

constexpr std::string_view kPrivateOnly = "HEOS must use a private local network address.";
constexpr std::string_view kUnreachable =
    "The home Mac could not reach the HEOS receiver. Check the speaker’s power and Wi-Fi, and "
    "allow Tamorix (or vorlin-server) in the home Mac’s System Settings → Privacy & Security → "
    "Local Network.";
constexpr std::string_view kRejected =
    "The HEOS receiver rejected the request or sent an invalid reply. Check the receiver and try "
    "a supported audio file.";

// The reply's `heos` member text of that name, when it is a string.
const nlohmann::json* heos_text(const nlohmann::json& reply, std::string_view name) {
  if (!reply.is_object()) return nullptr;
  auto heos = reply.find("heos");
  if (heos == reply.end() || !heos->is_object()) return nullptr;
  auto member = heos->find(name);
  if (member == heos->end() || !member->is_string()) return nullptr;
  // Points into `reply`, so the result must not outlive that object or be used after it changes.
  return &*member;
}

// An exchange whose failure is a value, so that it can race a timer: the race
// waits for the first success, and a thrown failure would wait for the timer.
struct Attempt {
  // Set only on success; `failure` has a meaning only while this is empty.
  std::optional<nlohmann::json> reply;
  ExchangeFailure::Kind failure = ExchangeFailure::Kind::kTransport;
};

asio::awaitable<Attempt> attempt(tcp::endpoint address, std::string command_text) {
  Attempt outcome;
  try {
    outcome.reply = co_await exchange(address, std::move(command_text));
  } catch (const ExchangeFailure& failure) {
    outcome.failure = failure.kind;
  } catch (const std::exception&) {
    outcome.failure = ExchangeFailure::Kind::kTransport;
  }
  co_return outcome;
}

}  // namespace

std::optional<asio::ip::address_v4> parse_address(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t octet = 0;
  std::size_t digits = 0;
  unsigned value = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      // No digits means an empty octet, as in "10..0.1" or an empty text. The octet test has to
      // come before the store, which would otherwise write a fifth octet past the four bytes.
      if (digits == 0 || octet > 3) return std::nullopt;
      bytes[octet++] = static_cast<unsigned char>(value);
      digits = 0;
      value = 0;
      continue;
    }
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    if (digits == 1 && value == 0) return std::nullopt;  // a leading zero
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Checked at each digit, so value cannot grow far: "256" fails at its third digit, when 25 *
    // 10 + 6 gives 256.
    if (++digits > 3 || value > 255) return std::nullopt;
  }
  if (octet != 4) return std::nullopt;
  return asio::ip::address_v4(bytes);
}

bool private_address(const asio::ip::address_v4& address) {
  const auto bytes = address.to_bytes();
  return bytes[0] == 10 || (bytes[0] == 172 && bytes[1] >= 16 && bytes[1] <= 31) ||
         (bytes[0] == 192 && bytes[1] == 168) || (bytes[0] == 169 && bytes[1] == 254);
}

// One pass over the input, so an inserted "%" is not escaped again: "a&b=5%" becomes
// "a%26b%3D5%25".
std::string escaped(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '&':
        out += "%26";
        break;
      case '=':
        out += "%3D";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::map<std::string_view, std::string_view> message_fields(std::string_view message) {
  std::map<std::string_view, std::string_view> fields;
  while (true) {
    const auto amp = message.find('&');
    // After the last "&", amp is npos and substr() takes the whole rest; the loop ends once that
    // piece is stored.
    const std::string_view piece = message.substr(0, amp);
    const auto equals = piece.find('=');
    if (equals != std::string_view::npos) {
      fields[piece.substr(0, equals)] = piece.substr(equals + 1);
    }
    if (amp == std::string_view::npos) break;
    message.remove_prefix(amp + 1);
  }
  return fields;
}

asio::awaitable<LineReader::Status> LineReader::read(tcp::socket& socket, std::string& line) {
  try {
    while (true) {
      const std::size_t window = std::min(pending_.size(), limit_);
      const auto feed = pending_.find('\n');
      if (feed != std::string::npos && feed < window) {
        if (feed + 1 >= limit_) co_return Status::kTooLong;
        // Bytes after the line feed stay in pending_, so the next call may return a line without
        // touching the socket.
        line.assign(pending_, 0, feed + 1);
        pending_.erase(0, feed + 1);
        co_return Status::kLine;
      }
      if (pending_.size() >= limit_) co_return Status::kTooLong;
      std::array<char, kReadBuffer> buffer;
      auto [error, count] = co_await socket.async_read_some(asio::buffer(buffer), use_tuple);
      if (error == asio::error::eof) {
        if (pending_.empty()) co_return Status::kClosed;
        line = std::move(pending_);
        pending_.clear();
        co_return Status::kLine;
      }
      if (error) co_return Status::kFailed;
      pending_.append(buffer.data(), count);
    }
  } catch (const std::exception&) {
    // A cancelled coroutine throws at its next wait.
    co_return Status::kFailed;
  }
}

// Can wait as long as the speaker stays silent; command() ends it by cancelling it. The socket is
// a local, so it closes on each way out.
asio::awaitable<nlohmann::json> exchange(tcp::endpoint address, std::string command_text) {
  using Kind = ExchangeFailure::Kind;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  auto [connect_error] = co_await socket.async_connect(address, use_tuple);
  if (connect_error) throw ExchangeFailure(Kind::kTransport, connect_error.message());

  // Must stay a named local: async_write() reads from this memory until the write completes.
  const std::string request = "heos://" + command_text + "\r\n";
  auto [write_error, written] =
      co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  if (write_error || written != request.size()) {
    throw ExchangeFailure(Kind::kTransport, write_error.message());
  }

  // "player/set_volume?pid=1&level=20" gives "player/set_volume"; without a "?" find() returns
  // npos and the whole text is kept.
  const std::string reply_name = command_text.substr(0, command_text.find('?'));
  LineReader reader;
  std::string line;
  while (true) {
    const LineReader::Status status = co_await reader.read(socket, line);
    if (status == LineReader::Status::kFailed)
      throw ExchangeFailure(Kind::kTransport, "read failed");
    if (status != LineReader::Status::kLine)
      throw ExchangeFailure(Kind::kReply, "Invalid HEOS reply");
    nlohmann::json reply = nlohmann::json::parse(line, nullptr, false);
    if (reply.is_discarded()) throw ExchangeFailure(Kind::kReply, "reply is not JSON");
    const nlohmann::json* command_name = heos_text(reply, "command");
    // A line that names another command, or none, is skipped and not treated as an error, so an
    // event arriving before the reply does not end the exchange.
    if (!command_name || command_name->get_ref<const std::string&>() != reply_name) continue;
    const nlohmann::json* message = heos_text(reply, "message");
    // This interim answer carries the same command name as the final one, so it must be filtered
    // out before the result is judged.
    if (message &&
        message->get_ref<const std::string&>().find("command under process") != std::string::npos) {
      continue;
    }
    const nlohmann::json* result = heos_text(reply, "result");
    if (result && result->get_ref<const std::string&>() == "success") co_return reply;
    throw ExchangeFailure(Kind::kReply, "Receiver rejected the command");
  }
}

asio::awaitable<nlohmann::json> command(std::string host, std::string command_text,
                                        Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const auto address = parse_address(host);
  if (!address || !private_address(*address)) throw core::bad(kPrivateOnly);
  // A deadline already past fails here, before a connection is opened.
  if (Clock::now() >= deadline) throw core::bad(kUnreachable);

  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, deadline);
  const tcp::endpoint endpoint(*address, kCommandPort);
  // The side that finishes first wins and the other is cancelled: index 0 holds the attempt, index
  // 1 means the time ran out.
  std::variant<Attempt, std::monostate> first = co_await (
      attempt(endpoint, std::move(command_text)) || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) throw core::bad(kUnreachable);
  Attempt& outcome = std::get<0>(first);
  if (outcome.reply) co_return std::move(*outcome.reply);
  // The cause stays here: the user sees one of the two sentences only.
  if (outcome.failure == ExchangeFailure::Kind::kReply) throw core::bad(kRejected);
  throw core::bad(kUnreachable);
}

asio::awaitable<Turn> take_turn(core::AsyncMutex& channel) {
  // Read before the wait for the channel, so waiting uses up the command's time: 4 seconds spent
  // waiting leave 2 of the 6.
  const Clock::time_point deadline = Clock::now() + kCommandLimit;
  std::optional<core::Permit> permit = co_await channel.lock_for(kCommandLimit);
  if (!permit) throw core::bad(kUnreachable);
  co_return Turn{std::move(*permit), deadline};
}

}  // namespace heos
