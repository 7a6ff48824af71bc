/*
 * Keeps a playback queue in step with what its speaker reports. event() reads one speaker line and
 * updates position, length and state, and when a track has ended by itself it uses next() to move
 * the record on and returns the new index for the caller to start. Position is a stored value plus
 * the time since it was stored, so each change of state first settles the position under the old
 * state. snapshot() renders the record as JSON, and current_queue() tells whether a queue is still
 * the one in force.
 */
#include <limits>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "heos/channel.hpp"
#include "heos/playback.hpp"

namespace heos {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
// A stop this close to the end of a track counts as the track ending by itself.
constexpr std::uint64_t kEndSlack = 1200;

// The test subtracts instead of adding, so it cannot itself overflow.
std::uint64_t saturating_add(std::uint64_t left, std::uint64_t right) {
  return right > kLargest - left ? kLargest : left + right;
}

// An unsigned decimal: an optional "+" and digits, within 64 bits.
std::optional<std::uint64_t> unsigned_number(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication: the largest 64-bit value ends in 5 and passes, while the
    // same digits ending in 6 are refused.
    if (value > (kLargest - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view trimmed(std::string_view text) {
  constexpr std::string_view kBlank = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlank);
  return text.substr(first, last - first + 1);
}

}  // namespace

// Repeat "one" returns the same index again. With three tracks at index 2, "all" wraps to 0 and
// "off" gives nothing.
std::optional<std::size_t> PlaybackQueue::next() const {
  if (repeat == "one") return index;
  if (index + 1 < tracks.size()) return index + 1;
  if (repeat == "all") return 0;
  return std::nullopt;
}

// Time counts only in the "play" state: a stored 30000 read 2500 ms later gives 32500, but still
// 30000 when paused.
std::uint64_t PlaybackQueue::position() const {
  if (state != "play") return stored_position;
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - position_at);
  const auto played_ms = elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
  return saturating_add(stored_position, played_ms);
}

std::optional<std::size_t> PlaybackQueue::event(std::string_view command,
                                                std::string_view message) {
  // Lines that arrive after cancellation change nothing, so a replaced queue cannot advance.
  if (cancelled) return std::nullopt;
  const auto fields = message_fields(message);
  const std::string_view name = trimmed(command);
  if (name == "event/player_now_playing_progress") {
    if (fields.empty()) return std::nullopt;
    if (auto found = fields.find("cur_pos"); found != fields.end()) {
      if (auto current = unsigned_number(found->second)) {
        // The speaker counts from the start of the stream, not of the track: 5000 in a stream
        // resumed at 60000 is 65000 in the track.
        stored_position = saturating_add(*current, offset);
        position_at = Clock::now();
      }
    }
    if (auto found = fields.find("duration"); found != fields.end()) {
      // A resumed stream is shorter than the track: the library's length stays.
      if (auto length = unsigned_number(found->second); length && *length != 0 && offset == 0) {
        duration = *length;
      }
    }
    return std::nullopt;
  }
  if (name == "event/player_state_changed" || name == "player/get_play_state") {
    const auto found = fields.find("state");
    if (found == fields.end()) return std::nullopt;
    const std::string_view value = found->second;
    if (value == "play" || value == "pause") {
      // position() depends on the old state and the old instant, so it is read before either is
      // overwritten.
      stored_position = position();
      position_at = Clock::now();
      state = std::string(value);
      if (value == "play") played = true;
      return std::nullopt;
    }
    if (value != "stop") return std::nullopt;
    const std::uint64_t current = position();
    // A length of 180000 puts the threshold at 178800. Tracks no longer than the slack get 0, so a
    // stop at any point counts as their end.
    const std::uint64_t end = duration > kEndSlack ? duration - kEndSlack : 0;
    // An unknown length never counts as ended, nor does a stop while paused or before a play
    // report for this track.
    const bool ended = played && state == "play" && duration != 0 && current >= end;
    stored_position = current;
    position_at = Clock::now();
    state = "stop";
    if (!ended) return std::nullopt;
    const auto following = next();
    if (!following) return std::nullopt;
    // The record moves to the next track at once and from its beginning. `duration` keeps the old
    // track's value until start_stream() stores the new one.
    index = *following;
    state = "loading";
    stored_position = 0;
    offset = 0;
    played = false;
    return following;
  }
  if (name == "event/player_playback_error") {
    error = "The receiver could not play this track. Choose Next or another song.";
    state = "stop";
    // Cancelling means the queue does not skip on to the next track after an error.
    cancelled = true;
  }
  return std::nullopt;
}

nlohmann::json PlaybackQueue::snapshot() const {
  nlohmann::json value = nlohmann::json::object();
  value["cancelled"] = cancelled;
  // Times are kept in milliseconds and reported in seconds.
  value["duration"] = static_cast<double>(duration) / 1000.0;
  value["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  value["index"] = index;
  value["length"] = tracks.size();
  value["position"] = static_cast<double>(position()) / 1000.0;
  value["repeat"] = repeat;
  value["state"] = state;
  value["stream_ready"] = stream_ready;
  // at() throws if the index is ever outside the tracks.
  value["track"] = tracks.at(index);
  value["version"] = version;
  return value;
}

bool current_queue(App& app, const std::string& pid, const SharedQueue& queue) {
  const bool mapped = app.heos_queues.with([&](auto& queues) {
    auto found = queues.find(pid);
    // Compares the shared pointers, so a newer queue with the same tracks is still a different
    // queue.
    return found != queues.end() && found->second == queue;
  });
  if (!mapped) return false;
  return !queue->with([](PlaybackQueue& record) { return record.cancelled; });
}

}  // namespace heos
