/*
 * Reads text lines from a descriptor under a length limit and a deadline, and writes JSON values
 * to standard output, one per line. The reader keeps surplus bytes and the end of input between
 * calls, so a read that times out loses nothing already received. Writers share a lock, so lines
 * from several threads do not mix.
 */
#include "direct/signal/lines.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "direct/direct.hpp"

namespace direct {
namespace {

constexpr std::size_t kBufferSize = 8192;

}  // namespace

// A complete line already in the buffer is returned before the deadline is looked at. At the end
// of input, remaining bytes count as a last line, and nothing is returned after that.
std::optional<std::string> LineReader::read(std::size_t limit, std::chrono::milliseconds wait,
                                            const char* too_long) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      // The line has already left the buffer, so the next call starts after the refused one.
      if (line.size() > limit) throw Error(too_long);
      return line;
    }
    // Without a line feed yet: a line already past the limit (a carriage return
    // before the feed aside) is refused before more of it is read.
    if (buffer_.size() > limit + 1) throw Error(too_long);
    if (ended_) {
      if (buffer_.empty()) return std::nullopt;
      std::string line = std::move(buffer_);
      buffer_.clear();
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.size() > limit) throw Error(too_long);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The cast rounds down, so less than a millisecond left counts as elapsed.
    if (left.count() <= 0) throw Fault::deadline("deadline has elapsed");
    pollfd watched{descriptor_, POLLIN, 0};
    const int ready = ::poll(&watched, 1, static_cast<int>(left.count()));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), "standard input");
    }
    if (ready == 0) continue;
    char chunk[kBufferSize];
    const ssize_t count = ::read(descriptor_, chunk, sizeof chunk);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      throw std::system_error(errno, std::generic_category(), "standard input");
    }
    if (count == 0) {
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(count));
  }
}

void emit(const nlohmann::json& line) {
  static std::mutex output;
  // Line feeds inside strings are escaped, so the only real one ends the line. Invalid UTF-8 is
  // replaced instead of throwing.
  const std::string text =
      line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(output);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace direct
