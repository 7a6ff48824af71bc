#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The line transport of the host line protocol: JSON lines on standard input and
// output between a client mode and the host application that started it. The
// coordination client asks the host for signatures over it.
namespace direct {

// Lines of one descriptor, read through an 8192-byte buffer. Blocking: the
// client modes call it on the blocking pool.
class LineReader {
 public:
  explicit LineReader(int descriptor) : descriptor_(descriptor) {}

  // The next line without its ending (LF or CR LF); a last line without an
  // ending counts; nothing at the end of input. Throws a deadline Fault when
  // `wait` passes first, Error(`too_long`) as soon as the line is known to be longer
  // than `limit` bytes (so at most limit + 8192 bytes are ever held), and
  // std::system_error for a read error.
  std::optional<std::string> read(std::size_t limit, std::chrono::milliseconds wait,
                                  const char* too_long);

 private:
  int descriptor_;
  std::string buffer_;
  bool ended_ = false;
};

// Writes one output line: the compact JSON text with every object's keys in
// ascending order, then a line feed, flushed at once. The only writer of
// standard output in the client modes; a failed write is ignored.
void emit(const nlohmann::json& line);

}  // namespace direct
