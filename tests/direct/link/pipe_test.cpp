// The byte pipe's frames and its inbound queue.
#include <gtest/gtest.h>

#include <random>

#include "direct/link/pipe.hpp"

namespace {

namespace connect = direct::connect;
using Bytes = std::vector<std::uint8_t>;
using Push = connect::PipeInbound::Push;
using Next = connect::PipeInbound::Next::Kind;

// An empty payload has no data form: it comes out as the lone byte 1, the end mark. Other payloads
// get a leading 0, so {9, 8} becomes {0, 9, 8}.
TEST(PipeFrame, DataAndTheEndMark) {
  EXPECT_EQ(connect::pipe_message({}), Bytes{1});
  EXPECT_EQ(connect::pipe_message(Bytes{9, 8}), (Bytes{0, 9, 8}));
  // The type byte counts toward the message limit, so a full chunk is 16383 payload bytes plus
  // one.
  EXPECT_EQ(connect::pipe_message(Bytes(connect::kPipeChunk, 5)).size(), 16384u);
}

TEST(PipeFrame, ReceivingRules) {
  struct Case {
    const char* name;
    bool binary;
    Bytes message;
    Push result;
    Next next;  // what the bridge then takes
  };
  // Byte 0 is reset to the data type in both buffers, so that size alone decides: 16384 passes and
  // 16385 closes.
  Bytes largest(16384, 3);
  largest[0] = 0;
  Bytes too_large(16385, 3);
  too_large[0] = 0;
  const Case cases[] = {
      {"data", true, {0, 1, 2}, Push::kQueued, Next::kData},
      {"largest data", true, largest, Push::kQueued, Next::kData},
      {"end mark", true, {1}, Push::kQueued, Next::kEnd},
      {"text message", false, {0, 1}, Push::kClose, Next::kNothing},
      {"empty message", true, {}, Push::kClose, Next::kNothing},
      {"16385 bytes", true, too_large, Push::kClose, Next::kNothing},
      {"type 0 without payload", true, {0}, Push::kClose, Next::kNothing},
      {"end mark with a byte", true, {1, 0}, Push::kClose, Next::kNothing},
      {"type 2", true, {2, 1}, Push::kClose, Next::kNothing},
      {"type 255", true, {255}, Push::kClose, Next::kNothing},
  };
  for (const auto& item : cases) {
    // A fresh queue for each row means that kNothing after a refused push proves the bad message
    // left no entry behind.
    connect::PipeInbound inbound;
    EXPECT_EQ(inbound.push(item.binary, item.message), item.result) << item.name;
    const auto next = inbound.take();
    EXPECT_EQ(next.kind, item.next) << item.name;
    if (item.next == Next::kData) {
      // The type byte is stripped on the way out: pushing {0, 1, 2} must give back {1, 2}.
      EXPECT_EQ(next.data, Bytes(item.message.begin() + 1, item.message.end())) << item.name;
    }
  }
}

TEST(PipeInbound, HoldsThirtyTwoMessagesAndTakesNothingWhenFull) {
  connect::PipeInbound inbound;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(inbound.push(true, Bytes{0, 1}), Push::kQueued);
  EXPECT_EQ(inbound.push(true, Bytes{0, 2}), Push::kFull);
  // The end mark needs a free place like data does, so a sender must keep it and offer it again.
  EXPECT_EQ(inbound.push(true, Bytes{1}), Push::kFull);
  EXPECT_EQ(inbound.push(true, Bytes{7}), Push::kClose)
      << "a broken frame is refused even when full";
  EXPECT_EQ(inbound.queued(), 32u);
  // One take frees exactly the place that the next push needs.
  inbound.take();
  EXPECT_EQ(inbound.push(true, Bytes{0, 2}), Push::kQueued);
}

TEST(PipeInbound, WritesEveryQueuedEntryBeforeTheClose) {
  // The peer writes its stream, its end mark, and closes the channel at once:
  // all of it may be waiting when the bridge looks. Ten thousand streams of
  // random length, with the bridge and the peer interleaved at random.
  std::mt19937 random(33);
  std::uniform_int_distribution<std::size_t> length(0, 24000);
  // The range starts at 1 because an empty chunk would be encoded as an end mark in mid-stream.
  std::uniform_int_distribution<std::size_t> chunk(1, connect::kPipeChunk);
  for (int stream = 0; stream < 10000; ++stream) {
    Bytes source(length(random));
    const auto seed = static_cast<std::uint8_t>(random());
    for (std::size_t i = 0; i < source.size(); ++i) {
      // The i * 131 part repeats every 256 bytes, and the shifted part moves the pattern every
      // 512, which helps lost or swapped chunks show. With seed 10, positions 0, 256 and 512 hold
      // 10, 10 and 11.
      source[i] = static_cast<std::uint8_t>(seed + i * 131 + (i >> 9));
    }
    std::vector<Bytes> messages;
    for (std::size_t at = 0; at < source.size();) {
      // The last chunk is cut to what remains: 20000 bytes with draws of 16383 and 9000 give
      // chunks of 16383 and 3617.
      const std::size_t size = std::min(chunk(random), source.size() - at);
      messages.push_back(
          connect::pipe_message(std::span<const std::uint8_t>(source).subspan(at, size)));
      at += size;
    }
    messages.push_back(connect::pipe_message({}));

    connect::PipeInbound inbound;
    Bytes written;
    bool ended = false;
    std::size_t next_message = 0;
    bool closed = false;
    for (;;) {
      // The peer's side moves first about half the time.
      if (!closed && random() % 2 == 0) {
        if (next_message < messages.size()) {
          // The index moves only on kQueued, so a message refused by a full queue is offered again
          // after the bridge has taken something.
          if (inbound.push(true, messages[next_message]) == Push::kQueued) ++next_message;
        } else {
          inbound.close();
          closed = true;
        }
        continue;
      }
      const auto next = inbound.take();
      // Only kClosed leaves the loop; a take that finds nothing yet goes round again. A close
      // reported ahead of queued entries would fail the checks below.
      if (next.kind == Next::kClosed) break;
      if (next.kind == Next::kData) {
        ASSERT_FALSE(ended);
        written.insert(written.end(), next.data.begin(), next.data.end());
      }
      if (next.kind == Next::kEnd) ended = true;
    }
    ASSERT_TRUE(ended) << "stream " << stream;
    ASSERT_EQ(written, source) << "stream " << stream;
  }
}

}  // namespace
