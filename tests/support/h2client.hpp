#pragma once
// A small HTTP/2 client by prior knowledge over a blocking loopback socket, for
// tests that need what curl does not offer: several streams at once, a small
// window consumed by hand, resets, and raw frames.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace test {

using Fields = std::vector<std::pair<std::string, std::string>>;

class H2Client {
 public:
  struct Options {
    // The client's receive window; without automatic updates the server may
    // send only that much until consume() is called.
    bool auto_window = true;
    // The largest header block the client agrees to send.
    std::size_t max_header_block = 64 * 1024;
  };
  struct Reply {
    unsigned status = 0;
    Fields headers;
    std::string body;
    bool closed = false;
    std::uint32_t error = 0;  // the RST_STREAM code; 0 when the stream ended cleanly
    std::string header(std::string_view name) const;
    bool has(std::string_view name) const;
  };

  explicit H2Client(std::uint16_t port);
  H2Client(std::uint16_t port, Options options);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  std::int32_t request(const std::string& method, const std::string& path, Fields headers = {},
                       std::optional<std::string> body = std::nullopt);
  // Exchanges frames until `done` holds, the connection ends or `limit` passes;
  // whether `done` held.
  bool run_until(const std::function<bool()>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Runs until the stream has ended; its reply.
  const Reply& finish(std::int32_t stream);
  const Reply& reply(std::int32_t stream) const;
  void reset(std::int32_t stream);
  // Gives `bytes` of the stream's received data back to the windows.
  void consume(std::int32_t stream, std::size_t bytes);
  bool ended() const;  // the server closed the connection
  std::optional<std::uint32_t> goaway() const;
  void close();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A raw loopback connection for frames the client library would not send.
class RawConnection {
 public:
  // With `small_receive_buffer` the client's socket holds little, so that a
  // server writing to a client that does not read is soon blocked.
  explicit RawConnection(std::uint16_t port, bool small_receive_buffer = false);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  // Writes all of `bytes`; false once the peer refuses them.
  bool send(std::string_view bytes);
  // Reads until the server closes the connection or `limit` passes; all read.
  std::string read_to_end(std::chrono::milliseconds limit);
  bool closed_by_peer() const { return closed_; }

 private:
  int socket_ = -1;
  bool closed_ = false;
};

// One frame: its 9-byte header and payload.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload);
// The error code of the first GOAWAY frame in `bytes`, a server's output.
std::optional<std::uint32_t> goaway_in(std::string_view bytes);

}  // namespace test
