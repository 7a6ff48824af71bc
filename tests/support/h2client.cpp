/*
 * Drives an nghttp2 client session over one blocking socket, and offers raw frames beside it.
 * There is no background thread: bytes move only inside calls. request() queues a stream and
 * flushes it, while run_until() polls the socket and feeds what arrives to the session, whose
 * callbacks fill the replies in State. RawConnection bypasses nghttp2 and exchanges plain bytes,
 * which frame() can build and goaway_in() can search.
 */
#include "support/h2client.hpp"

#include "support/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace test {
namespace {

// With a small receive buffer a server writing to a client that does not read
// is soon blocked.
int connect_with_buffer(std::uint16_t port, int receive_buffer) {
  const int descriptor = connect_loopback(port);
  // Zero leaves the system's default buffer size in place.
  if (receive_buffer > 0) {
    ::setsockopt(descriptor, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  return descriptor;
}

}  // namespace

// Returns the first match by exact comparison. HTTP/2 field names travel in lower case, so ask for
// "content-type". A missing field and an empty one both give an empty string; has() tells them
// apart.
std::string H2Client::Reply::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

bool H2Client::Reply::has(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return true;
  }
  return false;
}

// Everything the nghttp2 callbacks touch. It lives on the heap because the session keeps a pointer
// to it as user data, so its address must not change.
struct H2Client::State {
  int socket = -1;
  nghttp2_session* session = nullptr;
  // Map nodes do not move, so references handed out by finish() and reply() survive later
  // requests.
  std::map<std::int32_t, Reply> replies;
  // Each pair is allocated separately because nghttp2 holds a raw pointer to it while sending;
  // growth of the vector must not move it.
  std::vector<std::unique_ptr<std::pair<std::string, std::size_t>>>
      bodies;  // request bodies and how far they were sent
  // Set when the socket fails or closes, when the session rejects input, and by close(). Once it
  // is set, flush() sends nothing more.
  bool ended = false;
  std::optional<std::uint32_t> goaway;

  ~State() {
    if (session) nghttp2_session_del(session);
    if (socket >= 0) ::close(socket);
  }

  // Sends what the session has to send; false once the socket refuses.
  bool flush() {
    while (!ended) {
      const std::uint8_t* data = nullptr;
      // The returned bytes belong to the session and stay valid only until the next call, so the
      // inner loop must send the whole chunk first. A count of 0 means nothing is left to send; a
      // negative one is an error.
      const ssize_t count = nghttp2_session_mem_send(session, &data);
      if (count <= 0) return count == 0;
      std::size_t sent = 0;
      while (sent < static_cast<std::size_t>(count)) {
        // A send may take only part: of 100 bytes it may accept 60, and the next round sends 40
        // from offset 60. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that
        // would end the test process.
        const ssize_t done = ::send(socket, data + sent, count - sent, MSG_NOSIGNAL);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
          ended = true;
          return false;
        }
        sent += static_cast<std::size_t>(done);
      }
    }
    return false;
  }
};

namespace {

H2Client::State& state_of(void* user) {
  return *static_cast<H2Client::State*>(user);
}

// Runs once for each received field. Repeated fields such as set-cookie are kept separately in
// order of arrival, and trailers join the same list. After an interim 1xx answer, the later
// :status overwrites the earlier one.
int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
              std::size_t name_length, const std::uint8_t* value, std::size_t value_length,
              std::uint8_t, void* user) {
  auto& reply = state_of(user).replies[frame->hd.stream_id];
  const std::string key(reinterpret_cast<const char*>(name), name_length);
  const std::string text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":status") {
    reply.status = static_cast<unsigned>(std::stoul(text));
  } else {
    reply.headers.emplace_back(key, text);
  }
  return 0;
}

int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
            std::size_t length, void* user) {
  state_of(user).replies[stream].body.append(reinterpret_cast<const char*>(data), length);
  return 0;
}

// Also runs for streams that reset() cancelled, in which case error holds the cancel code.
int on_close(nghttp2_session*, std::int32_t stream, std::uint32_t error, void* user) {
  auto& reply = state_of(user).replies[stream];
  reply.closed = true;
  reply.error = error;
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  // A later GOAWAY replaces the code of an earlier one.
  if (frame->hd.type == NGHTTP2_GOAWAY) state_of(user).goaway = frame->goaway.error_code;
  return 0;
}

// Copies the next piece of the body and advances the stored offset. With 40000 bytes and room for
// 16384 each time, the calls return 16384, 16384 and 7232, and the third sets EOF. An empty body
// sets EOF on the first call.
ssize_t read_request_body(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                          std::uint32_t* flags, nghttp2_data_source* source, void*) {
  auto& [body, offset] = *static_cast<std::pair<std::string, std::size_t>*>(source->ptr);
  const std::size_t count = std::min(length, body.size() - offset);
  std::memcpy(buffer, body.data() + offset, count);
  offset += count;
  if (offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

}  // namespace

H2Client::H2Client(std::uint16_t port) : H2Client(port, Options{}) {}

H2Client::H2Client(std::uint16_t port, Options options) : state_(std::make_unique<State>()) {
  state_->socket = connect_loopback(port);
  // Disables Nagle's algorithm, so small frames leave at once instead of waiting for an
  // acknowledgement.
  const int one = 1;
  ::setsockopt(state_->socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // The nghttp2 option is the negation of ours: 1 means that windows reopen only through
  // consume().
  nghttp2_option_set_no_auto_window_update(option, options.auto_window ? 0 : 1);
  nghttp2_option_set_max_send_header_block_length(option, options.max_header_block);
  nghttp2_session_client_new2(&state_->session, callbacks, state_.get(), option);
  // The session has taken over the options and callbacks it needs, so both objects can be freed
  // here.
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // HTTP/2 requires a SETTINGS frame at the start of the connection; nghttp2 sends the client
  // preface ahead of it. With no entries the protocol defaults apply.
  nghttp2_submit_settings(state_->session, NGHTTP2_FLAG_NONE, nullptr, 0);
  state_->flush();
}

H2Client::~H2Client() = default;

std::int32_t H2Client::request(const std::string& method, const std::string& path, Fields headers,
                               std::optional<std::string> body) {
  // Pseudo-header fields must precede ordinary ones, so the caller's fields are appended last. A
  // caller supplying its own :authority keeps that order only by listing it first.
  Fields fields = {{":method", method}, {":scheme", "http"}, {":path", path}};
  bool authority = false;
  for (const auto& field : headers) authority = authority || field.first == ":authority";
  if (!authority) fields.emplace_back(":authority", "127.0.0.1");
  for (auto& field : headers) fields.push_back(std::move(field));
  std::vector<nghttp2_nv> list;
  for (auto& [name, value] : fields) {
    // These entries point into the strings of fields, which must not change until the submit call
    // has copied them.
    list.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(name.data()),
                              reinterpret_cast<std::uint8_t*>(value.data()), name.size(),
                              value.size(), NGHTTP2_NV_FLAG_NONE});
  }
  std::unique_ptr<std::pair<std::string, std::size_t>> pending;
  nghttp2_data_provider provider{};
  // No body ends the stream with the HEADERS frame, whereas an empty string still goes through the
  // provider and ends it with an empty DATA frame.
  if (body) {
    pending = std::make_unique<std::pair<std::string, std::size_t>>(std::move(*body), 0);
    provider.source.ptr = pending.get();
    provider.read_callback = read_request_body;
  }
  const std::int32_t stream = nghttp2_submit_request(
      state_->session, nullptr, list.data(), list.size(), body ? &provider : nullptr, nullptr);
  if (stream < 0) throw std::runtime_error("submit_request");
  if (pending) state_->bodies.push_back(std::move(pending));
  // Creates an empty reply, so reply() works before anything has arrived.
  state_->replies[stream];
  state_->flush();
  return stream;
}

bool H2Client::run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::uint8_t buffer[16384];
  while (!done()) {
    if (state_->ended) return done();
    // Sends what earlier input called for, such as SETTINGS acknowledgements and window updates;
    // without it the server could stall.
    state_->flush();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd watched{state_->socket, POLLIN, 0};
    // Waits in slices of at most 50 ms, so done() is checked regularly even on a silent
    // connection. A limit of 120 ms gives waits of about 50, 50 and 20.
    const int ready = ::poll(&watched, 1, static_cast<int>(std::min<long>(left.count(), 50)));
    if (ready <= 0) continue;
    const ssize_t count = ::recv(state_->socket, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    // Zero is an orderly close and a negative count an error. Either way the loop goes round once
    // more, so done() can still hold on what was received.
    if (count <= 0) {
      state_->ended = true;
      continue;
    }
    if (nghttp2_session_mem_recv(state_->session, buffer, static_cast<std::size_t>(count)) < 0) {
      state_->ended = true;
    }
  }
  state_->flush();
  return true;
}

// Returns the reply even when the time limit passed or the connection ended first, so check closed
// before relying on it.
const H2Client::Reply& H2Client::finish(std::int32_t stream) {
  run_until([&] { return state_->replies[stream].closed; });
  return state_->replies[stream];
}

// Does no I/O, and throws std::out_of_range for a stream without an entry.
const H2Client::Reply& H2Client::reply(std::int32_t stream) const {
  return state_->replies.at(stream);
}

void H2Client::reset(std::int32_t stream) {
  nghttp2_submit_rst_stream(state_->session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
  state_->flush();
}

// Meant for clients with auto_window off. nghttp2 may hold back the WINDOW_UPDATE until enough
// bytes have been consumed.
void H2Client::consume(std::int32_t stream, std::size_t bytes) {
  nghttp2_session_consume(state_->session, stream, bytes);
  state_->flush();
}

bool H2Client::ended() const {
  return state_->ended;
}

std::optional<std::uint32_t> H2Client::goaway() const {
  return state_->goaway;
}

void H2Client::close() {
  if (state_->socket >= 0) ::close(state_->socket);
  // Keeps the destructor from closing the descriptor a second time. The replies received so far
  // remain readable.
  state_->socket = -1;
  state_->ended = true;
}

RawConnection::RawConnection(std::uint16_t port, bool small_receive_buffer)
    : socket_(connect_with_buffer(port, small_receive_buffer ? 4096 : 0)) {}

RawConnection::~RawConnection() {
  if (socket_ >= 0) ::close(socket_);
}

bool RawConnection::send(std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd watched{socket_, POLLOUT, 0};
    // Gives up when the peer makes no room for five seconds. MSG_DONTWAIT below keeps a large
    // write from blocking past this wait.
    if (::poll(&watched, 1, 5000) <= 0) return false;
    const ssize_t done =
        ::send(socket_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (done < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (done <= 0) return false;
    sent += static_cast<std::size_t>(done);
  }
  return true;
}

// On reaching the limit it returns what has arrived so far and closed_ stays false, which tells a
// silent server from one that hung up.
std::string RawConnection::read_to_end(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string result;
  char buffer[16384];
  while (std::chrono::steady_clock::now() < end) {
    pollfd watched{socket_, POLLIN, 0};
    if (::poll(&watched, 1, 50) <= 0) continue;
    const ssize_t count = ::recv(socket_, buffer, sizeof buffer, 0);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      closed_ = true;
      break;
    }
    result.append(buffer, static_cast<std::size_t>(count));
  }
  return result;
}

// Writes the header big-endian, each cast keeping the low eight bits: a 300-byte payload has the
// length bytes 00 01 2c. Type, flags and payload are not checked against each other, so malformed
// frames can be built. The mask clears the reserved top bit of the stream number.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                  std::string_view payload) {
  std::string bytes;
  const auto length = static_cast<std::uint32_t>(payload.size());
  bytes += static_cast<char>(length >> 16);
  bytes += static_cast<char>(length >> 8);
  bytes += static_cast<char>(length);
  bytes += static_cast<char>(type);
  bytes += static_cast<char>(flags);
  bytes += static_cast<char>((stream >> 24) & 0x7f);
  bytes += static_cast<char>(stream >> 16);
  bytes += static_cast<char>(stream >> 8);
  bytes += static_cast<char>(stream);
  bytes += payload;
  return bytes;
}

// Walks from frame to frame, so bytes must begin at a frame boundary. A GOAWAY payload holds a
// four-byte last stream number and then the code: after an empty SETTINGS frame of 9 bytes, the
// code starts at 9 + 9 + 4 = 22. A frame cut off at the end stops the search.
std::optional<std::uint32_t> goaway_in(std::string_view bytes) {
  std::size_t at = 0;
  // The unsigned cast keeps bytes from 0x80 upward from being sign-extended in the shifts.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  while (at + 9 <= bytes.size()) {
    const std::size_t length = (byte(at) << 16) | (byte(at + 1) << 8) | byte(at + 2);
    const std::uint8_t type = byte(at + 3);
    if (at + 9 + length > bytes.size()) break;
    if (type == 0x7 && length >= 8) {
      const std::size_t code = at + 9 + 4;
      return (std::uint32_t{byte(code)} << 24) | (std::uint32_t{byte(code + 1)} << 16) |
             (std::uint32_t{byte(code + 2)} << 8) | byte(code + 3);
    }
    at += 9 + length;
  }
  return std::nullopt;
}

}  // namespace test
