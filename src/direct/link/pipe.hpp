#pragma once
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

// The framing of a byte stream carried over one data channel, and the inbound
// side of a pipe as the bridge sees it. Pure: the channel and the TCP
// connection belong to the caller.
namespace direct::connect {

// Bytes read from TCP at once: with the type byte a message is at most 16384.
constexpr std::size_t kPipeChunk = 16383;
constexpr std::size_t kPipeMessage = kPipeChunk + 1;
// Queued messages from the peer that wait for the TCP side.
constexpr std::size_t kPipeQueue = 32;
// The sender waits while more than this waits in the channel's send buffer.
constexpr std::size_t kPipeSendBuffer = 131072;

// One binary pipe message: type 0 and the bytes, or the end mark [1] when
// there are none. At most kPipeChunk bytes.
std::vector<std::uint8_t> pipe_message(std::span<const std::uint8_t> bytes);

// The inbound queue of one pipe and the channel's closed flag.
class PipeInbound {
 public:
  enum class Push {
    kQueued,
    kFull,   // nothing taken: push the same message again once there is room
    kClose,  // a broken frame: close the channel
  };
  // Applies the receiving rules to one message from the peer.
  Push push(bool binary, std::span<const std::uint8_t> message);
  // The channel closed.
  void close() { closed_ = true; }

  struct Next {
    enum class Kind {
      kNothing,  // wait for a message or the close
      kData,
      kEnd,     // the peer's end-of-stream mark
      kClosed,  // the channel closed and nothing is left to write
    };
    Kind kind;
    std::vector<std::uint8_t> data;
  };
  // What the bridge acts on next. Every entry queued before the channel closed
  // comes first: acting on the close at once would drop the stream's tail.
  Next take();

  std::size_t queued() const { return entries_.size(); }

 private:
  std::deque<std::vector<std::uint8_t>> entries_;  // empty: the end mark
  bool closed_ = false;
};

}  // namespace direct::connect
