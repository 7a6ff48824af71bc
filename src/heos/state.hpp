#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/guarded.hpp"

// The speaker values that App holds: the players found by the last discovery,
// each player's play queue and the stream grants of the speaker listener.
namespace heos {

// One player of the HEOS system, as discovery found it.
struct Player {
  std::string pid;    // decimal, as the speaker reported it; compared byte for byte
  std::string name;   // "HEOS player" when the speaker sent none
  std::string model;  // "Denon / HEOS" when the speaker sent none
  std::string host;   // the dotted IPv4 address of the device that listed the player
};

// One player's queue of library tracks and the play state its speaker reports.
// Every member function is called with the queue's mutex held.
struct PlaybackQueue {
  std::string version;  // random UUID text, lower-case and hyphenated
  std::vector<std::string> tracks;
  std::size_t index = 0;  // always below tracks.size()
  std::string repeat = "off";
  std::string state = "loading";
  std::optional<std::string> error;
  // Milliseconds into the track at the instant `position_at`; position() adds the
  // time played since then.
  std::uint64_t stored_position = 0;
  std::uint64_t offset = 0;    // where the current stream begins in the track
  std::uint64_t duration = 0;  // 0 when unknown
  std::chrono::steady_clock::time_point position_at = std::chrono::steady_clock::now();
  bool stream_ready = false;
  bool played = false;
  bool cancelled = false;  // stopped, failed or replaced; never cleared

  // The entry to play after the current one, or nothing at the end of the queue.
  std::optional<std::size_t> next() const;
  // Applies one speaker line; returns the index the queue moved to when the
  // track ended by itself and another should start.
  std::optional<std::size_t> event(std::string_view command, std::string_view message);
  // The current position in milliseconds.
  std::uint64_t position() const;
  nlohmann::json snapshot() const;
};

using SharedQueue = std::shared_ptr<core::Guarded<PlaybackQueue>>;

// Where a resumed stream starts: the queue's offset at issue time, counted on by
// the time that has passed since.
struct Resume {
  std::chrono::steady_clock::time_point start;
  std::uint64_t offset_ms = 0;
  SharedQueue queue;
};

// The right to fetch one track through the speaker listener, keyed by the
// digest of its token.
struct Grant {
  std::string track;
  std::chrono::steady_clock::time_point expires;
  SharedQueue queue;
  std::optional<Resume> resume;
};

}  // namespace heos
