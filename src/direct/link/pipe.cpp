// The byte pipe's frames and its inbound queue.
#include "direct/link/pipe.hpp"

#include <utility>

namespace direct::connect {
namespace {

// Frames a byte stream as typed messages, and checks and queues the peer's messages until take()
// hands them out in order.
constexpr std::uint8_t kData = 0;
constexpr std::uint8_t kEnd = 1;

}  // namespace

std::vector<std::uint8_t> pipe_message(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> message;
  message.reserve(bytes.size() + 1);
  message.push_back(bytes.empty() ? kEnd : kData);
  message.insert(message.end(), bytes.begin(), bytes.end());
  return message;
}

PipeInbound::Push PipeInbound::push(bool binary, std::span<const std::uint8_t> message) {
  if (!binary || message.empty() || message.size() > kPipeMessage) return Push::kClose;
  const std::uint8_t type = message[0];
  // A lone type 0 is refused: stored without its type byte it would be an empty entry, which
  // take() reads as the end mark.
  const bool data = type == kData && message.size() > 1;
  const bool end = type == kEnd && message.size() == 1;
  if (!data && !end) return Push::kClose;
  // Checked after the frame, so a broken message asks for a close even when the queue is full.
  if (entries_.size() >= kPipeQueue) return Push::kFull;
  entries_.emplace_back(message.begin() + 1, message.end());
  return Push::kQueued;
}

PipeInbound::Next PipeInbound::take() {
  if (!entries_.empty()) {
    std::vector<std::uint8_t> entry = std::move(entries_.front());
    entries_.pop_front();
    if (entry.empty()) return {Next::Kind::kEnd, {}};
    return {Next::Kind::kData, std::move(entry)};
  }
  if (closed_) return {Next::Kind::kClosed, {}};
  return {Next::Kind::kNothing, {}};
}

}  // namespace direct::connect
