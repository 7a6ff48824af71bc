/*
 * Watches one speaker for the lifetime of its play queue and starts the next track when an event
 * calls for it. start_monitor() spawns monitor_queue(), which connects within a limit and hands
 * the socket to follow(). follow() subscribes to events, feeds those about its player into the
 * shared PlaybackQueue and calls start_stream() when the record names a new track. It returns
 * quietly once the queue is no longer current or shutdown begins; a failure is thrown, and
 * monitor_queue() marks the queue as ended.
 */
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/tasks.hpp"
#include "heos/channel.hpp"
#include "heos/playback.hpp"

namespace heos {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectLimit = std::chrono::seconds(6);
constexpr auto kSilence = std::chrono::seconds(5);
constexpr std::string_view kHeartBeat = "heos://system/heart_beat\r\n";
constexpr std::string_view kConnectionEnded =
    "The speaker connection ended. Press Play to reconnect the queue.";

// Why the event connection ended; the queue's text is the same for each.
struct MonitorFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Returns failures as values so that a refused connection wins the race in monitor_queue() at
// once; a thrown one would leave the race waiting for the timer.
asio::awaitable<boost::system::error_code> connect(tcp::socket& socket, tcp::endpoint address) {
  try {
    auto [error] = co_await socket.async_connect(address, use_tuple);
    co_return error;
  } catch (const std::exception&) {
    co_return asio::error::operation_aborted;
  }
}

asio::awaitable<void> write_all(tcp::socket& socket, std::string_view text) {
  auto [error, written] = co_await asio::async_write(socket, asio::buffer(text), use_tuple);
  if (error || written != text.size()) throw MonitorFailure("Receiver event write failed");
}

std::string member_text(const nlohmann::json& line, std::string_view name) {
  if (!line.is_object()) return {};
  auto heos = line.find("heos");
  if (heos == line.end() || !heos->is_object()) return {};
  auto member = heos->find(name);
  if (member == heos->end() || !member->is_string()) return {};
  return member->get<std::string>();
}

// Compares whole pieces, not a prefix: with pid "1", the message "pid=12&state=play" yields
// "pid=12" and "state=play", and neither equals "pid=1".
bool about_player(std::string_view message, const std::string& pid) {
  const std::string wanted = "pid=" + pid;
  while (true) {
    const auto amp = message.find('&');
    if (message.substr(0, amp) == wanted) return true;
    if (amp == std::string_view::npos) return false;
    message.remove_prefix(amp + 1);
  }
}

std::string trimmed(const std::string& text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string::npos) return {};
  // The length is last - first + 1: for " ab\r\n" first is 1 and last is 2, which gives the two
  // characters "ab".
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Listens until the queue is no longer current or shutdown begins; throws
// MonitorFailure (or the failure of a stream start) when the connection fails.
asio::awaitable<void> follow(std::shared_ptr<App> app, Player player, SharedQueue queue,
                             tcp::socket& socket) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Both commands go out in one write. The play state is asked for as well because events report
  // only later changes; its reply arrives as a line in the loop below.
  const std::string subscription =
      "heos://system/register_for_change_events?enable=on\r\n"
      "heos://player/get_play_state?pid=" +
      player.pid + "\r\n";
  co_await write_all(socket, subscription);

  // Lives outside the loop because it holds the bytes of a half-received line when the silence
  // timer cancels a read.
  LineReader reader;
  std::string line;
  while (true) {
    // Tested once per round. A silent speaker still wakes the loop after kSilence, so a replaced
    // queue or a shutdown is noticed without an event.
    if (!current_queue(*app, player.pid, queue) || app->shutdown_requested.load()) co_return;
    // A new timer each round, so a received line, even one about another player, postpones the
    // heart beat.
    asio::steady_timer silence(executor, kSilence);
    std::variant<LineReader::Status, std::monostate> raced =
        co_await (reader.read(socket, line) || silence.async_wait(asio::use_awaitable));
    // Silence is not a failure in itself: the heart beat goes out, and a dead connection shows up
    // as a failed write or read.
    if (raced.index() == 1) {
      co_await write_all(socket, kHeartBeat);
      continue;
    }
    switch (std::get<0>(raced)) {
      case LineReader::Status::kLine:
        break;
      case LineReader::Status::kClosed:
        throw MonitorFailure("Receiver event connection closed");
      case LineReader::Status::kTooLong:
        throw MonitorFailure("Receiver event exceeded its limit");
      case LineReader::Status::kFailed:
        throw MonitorFailure("Receiver event read failed");
    }
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    line.clear();
    if (parsed.is_discarded()) throw MonitorFailure("Receiver event is not JSON");
    const std::string command_name = trimmed(member_text(parsed, "command"));
    const std::string message = member_text(parsed, "message");
    // Lines without this pid, such as the answers to the heart beat and the subscription, are
    // dropped here.
    if (!about_player(message, player.pid)) continue;

    // event() gives an index only when a track has to be started; otherwise the record has taken
    // in what it needs.
    const auto advanced =
        queue->with([&](PlaybackQueue& record) { return record.event(command_name, message); });
    if (!advanced) continue;
    const std::string track =
        queue->with([index = *advanced](PlaybackQueue& record) { return record.tracks.at(index); });
    // Asked again, because the queue may have been replaced since the top of the round. No further
    // line is read until start_stream() finishes.
    if (current_queue(*app, player.pid, queue)) co_await start_stream(app, player, track, queue);
  }
}

}  // namespace

// The coroutine owns its app, player and queue by value, so it does not depend on the caller's
// variables after this returns.
void start_monitor(const asio::any_io_executor& executor, std::shared_ptr<App> app, Player player,
                   SharedQueue queue) {
  core::long_tasks().spawn(executor,
                           monitor_queue(std::move(app), std::move(player), std::move(queue)),
                           "Speaker monitor");
}

asio::awaitable<void> monitor_queue(std::shared_ptr<App> app, Player player, SharedQueue queue) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  bool failed = false;
  const auto address = parse_address(player.host);
  if (!address) {
    failed = true;
  } else {
    asio::steady_timer limit(executor, kConnectLimit);
    std::variant<boost::system::error_code, std::monostate> raced =
        co_await (connect(socket, tcp::endpoint(*address, kCommandPort)) ||
                  limit.async_wait(asio::use_awaitable));
    // The index is tested first because std::get<0> would throw when the timer has won. An error
    // code converts to true when it holds an error.
    failed = raced.index() == 1 || std::get<0>(raced);
  }
  if (!failed) {
    try {
      co_await follow(app, player, queue, socket);
    } catch (const std::exception&) {
      // Every failure, a refused stream start included, ends the queue with the
      // same sentence; the cause is neither logged nor shown.
      failed = true;
    }
  }
  boost::system::error_code ignored;
  socket.close(ignored);
  // A monitor stopped by shutdown leaves its queue as it was.
  if (failed && !app->shutdown_requested.load() && current_queue(*app, player.pid, queue)) {
    queue->with([](PlaybackQueue& record) {
      record.error = std::string(kConnectionEnded);
      record.state = "stop";
      record.cancelled = true;
    });
  }
}

}  // namespace heos
