/*
 * Drives the playback queue in memory, without a server or speaker, by feeding it the command and
 * message texts a receiver sends and comparing its fields afterwards. next() decides which index
 * follows, and event() returns such an index when a stop ends the track by itself. Positions are
 * held in milliseconds, while snapshot() gives seconds. Further tests cover the version text, the
 * limits of a play request and the ffmpeg arguments for starting inside a track.
 */
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "heos/playback.hpp"
#include "heos/state.hpp"

namespace {

using heos::PlaybackQueue;
using namespace std::chrono_literals;

// Ids get 64 characters and differ only in the last one, which stays a digit for lengths up to
// ten.
PlaybackQueue queue_of(std::size_t length, std::size_t index, std::string repeat) {
  PlaybackQueue queue;
  queue.version = heos::new_version();
  for (std::size_t i = 0; i < length; ++i)
    queue.tracks.push_back(std::string(63, 'a') + char('0' + i));
  queue.index = index;
  queue.repeat = std::move(repeat);
  return queue;
}

// Repeat one returns the current index even on the last track, and all wraps from index 2 of 3 to
// 0. The match is exact, so ALL ends at the last track just as off does.
TEST(HeosQueue, Next) {
  struct Case {
    std::size_t length;
    std::size_t index;
    const char* repeat;
    std::optional<std::size_t> expected;
  };
  const Case cases[] = {
      {3, 1, "off", 2}, {3, 1, "all", 2}, {3, 1, "other", 2}, {3, 1, "one", 1},  {3, 2, "off", {}},
      {3, 2, "all", 0}, {3, 2, "one", 2}, {1, 0, "all", 0},   {1, 0, "off", {}}, {3, 2, "ALL", {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(std::to_string(item.index) + " " + item.repeat);
    EXPECT_EQ(queue_of(item.length, item.index, item.repeat).next(), item.expected);
  }
}

// A start offset is added to the reported position, 30000 + 1500 = 31500, and the reported
// duration of 200000 is then not taken over; with offset 0 it is. 2^64 does not fit and counts as
// unreadable, while the largest value plus offset 10 stays at the maximum instead of wrapping to
// 9.
TEST(HeosQueue, ProgressEvents) {
  struct Case {
    const char* name;
    std::uint64_t offset;
    std::uint64_t duration;
    const char* message;
    std::uint64_t position;  // expected stored position
    std::uint64_t expected_duration;
  };
  const Case cases[] = {
      {"plus sign and offset", 30000, 0, "pid=1&cur_pos=+1500&duration=200000", 31500, 0},
      {"from the start", 0, 0, "pid=1&cur_pos=1500&duration=200000", 1500, 200000},
      {"negative keeps position", 0, 5000, "cur_pos=-5&duration=9000", 777, 9000},
      {"letters keep position", 0, 5000, "cur_pos=abc&duration=9000", 777, 9000},
      {"zero duration never replaces", 0, 5000, "cur_pos=10&duration=0", 10, 5000},
      {"overflow is unreadable", 0, 5000, "cur_pos=18446744073709551616", 777, 5000},
      {"largest value", 0, 5000, "cur_pos=18446744073709551615", 18446744073709551615u, 5000},
      {"capped with offset", 10, 5000, "cur_pos=18446744073709551615", 18446744073709551615u, 5000},
      {"no fields", 0, 5000, "", 777, 5000},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    PlaybackQueue queue = queue_of(1, 0, "off");
    queue.state = "pause";
    queue.offset = item.offset;
    queue.duration = item.duration;
    // No message yields 777, so finding it afterwards proves that the position was left alone.
    queue.stored_position = 777;
    EXPECT_EQ(queue.event("event/player_now_playing_progress", item.message), std::nullopt);
    EXPECT_EQ(queue.stored_position, item.position);
    EXPECT_EQ(queue.duration, item.expected_duration);
  }
}

// A stop counts as the end from 1200 ms before the duration: 60000 - 1200 = 58800 moves on, 58799
// does not. A 1000 ms track is shorter than that margin, so even position 0 is its end.
TEST(HeosQueue, StopAdvancesOnlyAtANaturalEnd) {
  struct Case {
    const char* name;
    std::uint64_t duration;
    std::uint64_t position;
    bool seen_play;
    const char* repeat;
    std::size_t index;
    std::optional<std::size_t> advanced;
  };
  const Case cases[] = {
      {"at the end", 60000, 58800, true, "off", 0, 1},
      {"just before", 60000, 58799, true, "off", 0, {}},
      {"never played", 60000, 60000, false, "off", 0, {}},
      {"unknown length", 0, 60000, true, "off", 0, {}},
      {"short track", 1000, 0, true, "off", 0, 1},
      {"last, repeat off", 60000, 59000, true, "off", 2, {}},
      {"last, repeat all", 60000, 59000, true, "all", 2, 0},
      {"repeat one", 60000, 59000, true, "one", 1, 1},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    PlaybackQueue queue = queue_of(3, item.index, item.repeat);
    queue.duration = item.duration;
    queue.offset = 500;
    // The event marks the queue as having played; setting the state alone does not, and then a
    // stop must not advance.
    if (item.seen_play) {
      queue.event("event/player_state_changed", "pid=1&state=play");
    } else {
      queue.state = "play";
    }
    queue.stored_position = item.position;
    queue.position_at = std::chrono::steady_clock::now();
    EXPECT_EQ(queue.event(" event/player_state_changed\r\n", "pid=1&state=stop"), item.advanced);
    if (item.advanced) {
      // event() has already moved the index and reset the fields of the old track. With played
      // cleared, another stop before the new track plays does not advance again.
      EXPECT_EQ(queue.index, *item.advanced);
      EXPECT_EQ(queue.state, "loading");
      EXPECT_EQ(queue.stored_position, 0u);
      EXPECT_EQ(queue.offset, 0u);
      EXPECT_FALSE(queue.played);
    } else {
      EXPECT_EQ(queue.index, item.index);
      EXPECT_EQ(queue.state, "stop");
      EXPECT_FALSE(queue.cancelled);
    }
  }
}

TEST(HeosQueue, StatesErrorsAndCancellation) {
  PlaybackQueue queue = queue_of(2, 0, "off");
  EXPECT_EQ(queue.event("player/get_play_state", "pid=1&state=pause"), std::nullopt);
  EXPECT_EQ(queue.state, "pause");
  EXPECT_FALSE(queue.played);
  queue.event("event/player_state_changed", "pid=1&state=buffering");
  EXPECT_EQ(queue.state, "pause");
  queue.event("event/player_state_changed", "pid=1");
  EXPECT_EQ(queue.state, "pause");
  queue.event("event/unknown", "pid=1&state=play");
  EXPECT_EQ(queue.state, "pause");

  queue.event("event/player_playback_error", "pid=1&error=whatever");
  EXPECT_TRUE(queue.cancelled);
  EXPECT_EQ(queue.state, "stop");
  EXPECT_EQ(queue.error, "The receiver could not play this track. Choose Next or another song.");
  // Once cancelled, the queue ignores these later lines: neither play nor 9000 ms gets through.
  queue.event("event/player_state_changed", "pid=1&state=play");
  queue.event("event/player_now_playing_progress", "pid=1&cur_pos=9000");
  EXPECT_EQ(queue.state, "stop");
  EXPECT_EQ(queue.stored_position, 0u);
}

TEST(HeosQueue, PositionAdvancesOnlyWhilePlaying) {
  PlaybackQueue queue = queue_of(1, 0, "off");
  queue.stored_position = 1000;
  // Backdating the timestamp replaces waiting: 1000 + 1500 gives at least 2500, and the upper
  // bound leaves a slow machine one second.
  queue.position_at = std::chrono::steady_clock::now() - 1500ms;
  queue.state = "play";
  EXPECT_GE(queue.position(), 2500u);
  EXPECT_LT(queue.position(), 3500u);
  const double playing = queue.snapshot()["position"];
  EXPECT_GE(playing, 2.5);
  queue.state = "pause";
  EXPECT_EQ(queue.position(), 1000u);
  queue.state = "play";
  // Adding the 1500 ms that have passed would overflow, so the sum is capped.
  queue.stored_position = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_EQ(queue.position(), std::numeric_limits<std::uint64_t>::max());
}

TEST(HeosQueue, Snapshot) {
  PlaybackQueue queue = queue_of(3, 1, "all");
  queue.state = "pause";
  queue.duration = 0;
  queue.stored_position = 42500;
  const nlohmann::json snapshot = queue.snapshot();
  // The JSON library sorts object keys by default, which makes the text comparable byte for byte.
  // 42500 ms becomes 42.5, and an empty error becomes null.
  EXPECT_EQ(
      snapshot.dump(),
      R"({"cancelled":false,"duration":0.0,"error":null,"index":1,"length":3,"position":42.5,)"
      R"("repeat":"all","state":"pause","stream_ready":false,"track":")" +
          queue.tracks[1] + R"(","version":")" + queue.version + R"("})");
  EXPECT_TRUE(heos::parse_version(queue.version));
  EXPECT_EQ(queue.version[14], '4');
}

TEST(HeosQueue, VersionSyntax) {
  // Both spellings end up in lower case with hyphens, so versions can be compared as plain text.
  EXPECT_EQ(heos::parse_version("6F1C2A9E-4B7D-4C3E-9A1B-2D3E4F5A6B7C"),
            "6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7c");
  EXPECT_EQ(heos::parse_version("6f1c2a9e4b7d4c3e9a1b2d3e4f5a6b7c"),
            "6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7c");
  for (const char* text :
       {"", "v1", "6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7", "6f1c2a9e_4b7d_4c3e_9a1b_2d3e4f5a6b7c",
        "6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7g"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(heos::parse_version(text));
  }
}

}  // namespace

namespace {

TEST(HeosQueue, QueueLimits) {
  heos::PlayRequest play;
  play.track = std::string(64, 'a');
  play.tracks.assign(10000, play.track);
  EXPECT_TRUE(heos::valid_queue(play));
  play.tracks.push_back(play.track);
  EXPECT_FALSE(heos::valid_queue(play));
  play.tracks.assign(1, std::string(63, 'a') + "G");
  // track must equal the entry at the index, so it changes along with the list and the letter G
  // stays the only reason for refusal.
  play.track = play.tracks[0];
  EXPECT_FALSE(heos::valid_queue(play));
  play.tracks.assign(1, std::string(64, 'F'));
  play.track = play.tracks[0];
  EXPECT_TRUE(heos::valid_queue(play));  // the library check refuses it later
}

}  // namespace

namespace {

// Milliseconds become seconds with three padded decimals, 7 giving 0.007. As -ss stands before -i,
// ffmpeg seeks in the input instead of decoding up to the position.
TEST(HeosQueue, ResumeCommandLine) {
  const std::vector<std::string> expected = {"-nostdin", "-v",   "error", "-ss",  "45.500", "-i",
                                             "in",       "-map", "0:a:0", "-vn",  "-c:a",   "aac",
                                             "-b:a",     "192k", "-f",    "adts", "pipe:1"};
  EXPECT_EQ(heos::resume_arguments(45500, "in"), expected);
  EXPECT_EQ(heos::resume_arguments(57500, "in")[4], "57.500");
  EXPECT_EQ(heos::resume_arguments(7, "in")[4], "0.007");
}

}  // namespace
