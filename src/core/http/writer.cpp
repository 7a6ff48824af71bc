#include "core/http/writer.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http.hpp>

#include "core/error.hpp"
#include "core/http/file_body.hpp"
#include "core/http/withdrawn.hpp"

namespace core::http {
namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

using Socket = asio::ip::tcp::socket;

template <class Stream>
asio::awaitable<void> write_plain(Connection& connection, Stream& stream, unsigned status,
                                  std::string body) {
  beast::http::response<beast::http::string_body> response{static_cast<beast::http::status>(status),
                                                           11};
  response.set(beast::http::field::content_type, "text/plain; charset=utf-8");
  response.set(beast::http::field::connection, "close");
  response.body() = std::move(body);
  response.prepare_payload();
  beast::http::response_serializer<beast::http::string_body> serializer{response};
  co_await write_message(connection, stream, serializer, false);
}

asio::awaitable<void> linger(Connection& connection) {
  boost::system::error_code ignored;
  // A TLS client is told the session ends before the socket stops sending.
  if (connection.tls) connection.tls->close();
  connection.socket.shutdown(Socket::shutdown_send, ignored);
  std::array<char, 16384> sink{};
  std::size_t total = 0;
  expire_after(connection, 2s);
  while (total < (4u << 20)) {
    auto [error, count] = co_await connection.socket.async_read_some(asio::buffer(sink), use_tuple);
    if (error) break;
    total += count;
  }
}

namespace {

// The most one sendfile call moves, so that one connection does not keep its
// I/O thread for long.
constexpr std::uint64_t kSendfileStep = 256 * 1024;
// What one read of a file slice takes on its way through TLS.
constexpr std::size_t kReadStep = 128 * 1024;

// Waits until the socket takes more bytes, for at most the write time-out.
asio::awaitable<bool> wait_writable(Connection& connection) {
  expire_after(connection, kWriteTimeout);
  auto [error] = co_await connection.socket.async_wait(asio::socket_base::wait_write, use_tuple);
  expire_never(connection);
  co_return !error;
}

// Sends a file slice with sendfile on the non-blocking socket. False when the
// peer is gone, the write timed out, or the file ended early (it shrank after
// it was opened).
asio::awaitable<bool> send_slice(Connection& connection, Socket& socket, FileSlice slice) {
  off_t offset = static_cast<off_t>(slice.offset);
  std::uint64_t left = slice.length;
  while (left > 0) {
    const ssize_t sent = ::sendfile(socket.native_handle(), slice.descriptor, &offset,
                                    static_cast<std::size_t>(std::min(left, kSendfileStep)));
    if (sent > 0) {
      left -= static_cast<std::uint64_t>(sent);
      continue;
    }
    if (sent == 0) co_return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) co_return false;
    const bool writable = co_await wait_writable(connection);
    if (!writable) co_return false;
  }
  co_return true;
}

// The same through TLS: the kernel cannot encrypt, so the slice is read in
// bounded steps and each step written through the session.
asio::awaitable<bool> send_slice(Connection& connection, TlsStream& stream, FileSlice slice) {
  const auto buffer = std::make_unique<char[]>(kReadStep);
  std::uint64_t offset = slice.offset;
  std::uint64_t left = slice.length;
  while (left > 0) {
    const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadStep));
    const ssize_t count =
        ::pread(slice.descriptor, buffer.get(), wanted, static_cast<off_t>(offset));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) co_return false;
    const auto bytes = asio::buffer(buffer.get(), static_cast<std::size_t>(count));
    const bool written = co_await write_buffers(connection, stream, bytes);
    if (!written) co_return false;
    offset += static_cast<std::uint64_t>(count);
    left -= static_cast<std::uint64_t>(count);
  }
  co_return true;
}

// Writes one chunk of a streamed body, framed as a chunk when `chunked`.
template <class Stream>
asio::awaitable<bool> write_chunk(Connection& connection, Stream& stream, BodyChunk chunk,
                                  bool chunked) {
  namespace bh = beast::http;
  if (auto* bytes = std::get_if<std::string>(&chunk)) {
    if (chunked) {
      const auto framed = bh::make_chunk(asio::buffer(*bytes));
      const bool written = co_await write_buffers(connection, stream, framed);
      co_return written;
    }
    const auto plain = asio::buffer(*bytes);
    const bool written = co_await write_buffers(connection, stream, plain);
    co_return written;
  }
  const FileSlice slice = std::get<FileSlice>(chunk);
  if (chunked) {
    const bh::chunk_header framing(static_cast<std::size_t>(slice.length));
    const bool written = co_await write_buffers(connection, stream, framing);
    if (!written) co_return false;
  }
  const bool sent = co_await send_slice(connection, stream, slice);
  if (!sent) co_return false;
  if (chunked) {
    const bh::chunk_crlf end_of_chunk;
    const bool written = co_await write_buffers(connection, stream, end_of_chunk);
    co_return written;
  }
  co_return true;
}

std::uint64_t chunk_size(const BodyChunk& chunk) {
  if (const auto* bytes = std::get_if<std::string>(&chunk)) return bytes->size();
  return std::get<FileSlice>(chunk).length;
}

// Writes a whole answer held in memory; the headers are moved, not copied.
template <class Stream>
asio::awaitable<bool> write_whole(Connection& connection, Stream& stream, Response& response,
                                  bool head, bool keep_alive) {
  namespace bh = beast::http;
  bh::response_header<Fields> header(std::move(response.headers));
  header.result(response.status);
  header.version(11);
  bh::response<bh::string_body, Fields> message(std::move(header), std::move(response.body));
  message.keep_alive(keep_alive);
  message.prepare_payload();
  bh::response_serializer<bh::string_body, Fields> serializer{message};
  const bool written = co_await write_message(connection, stream, serializer, head);
  co_return written;
}

// The next chunk of a streamed body; `failed` when the body cannot be completed
// (its fault is logged here unless it was withdrawn or cancelled on purpose).
struct Fetched {
  std::optional<BodyChunk> chunk;
  bool failed = false;
};

// Logs what a body threw, unless it was cut off or cancelled on purpose.
void note_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const BodyWithdrawn&) {
    // cut off on purpose: not a fault of the server
  } catch (const boost::system::system_error& error) {
    // Cancelled with its connection (a hang-up, the end of the grace period).
    if (error.code() != asio::error::operation_aborted) {
      log_line(std::string("API error: ") + error.what());
    }
  } catch (const std::exception& error) {
    log_line(std::string("API error: ") + error.what());
  }
}

asio::awaitable<Fetched> fetch_chunk(BodySource& source, ChunkSource* chunks) {
  Fetched fetched;
  try {
    if (chunks) {
      fetched.chunk = co_await chunks->next_chunk();
    } else {
      std::optional<std::string> bytes = co_await source.next();
      if (bytes) fetched.chunk = BodyChunk(std::move(*bytes));
    }
  } catch (const std::exception&) {
    note_failure(std::current_exception());
    fetched.failed = true;
  }
  co_return fetched;
}

// The same without a coroutine when the body has its next chunk at hand (a
// file's slice): false when it must be awaited through fetch_chunk.
bool fetch_ready(ChunkSource* chunks, Fetched& fetched) {
  if (!chunks) return false;
  try {
    return chunks->ready_chunk(fetched.chunk);
  } catch (const std::exception&) {
    note_failure(std::current_exception());
    fetched.chunk.reset();
    fetched.failed = true;
    return true;
  }
}

// A slice this small is read into the buffer behind the headers and leaves
// with them in one send: cheaper than a sendfile after the headers.
constexpr std::uint64_t kInlineLimit = 16 * 1024;

// The header section of a streamed answer as Beast's serializer writes it. An
// answer of known length on a connection that stays open, without a field that
// Beast would rewrite, is written here directly: the status line, the fields in
// their order, then Content-Length. Every other answer goes through Beast.
// `room` is reserved behind the headers for a small body.
std::string header_text(Response& response, bool keep_alive, std::size_t room) {
  namespace bh = beast::http;
  auto& fields = response.headers;
  bool direct =
      response.stream_length && keep_alive && response.status >= 100 && response.status <= 999;
  // One pass over the fields both decides and measures.
  std::size_t fields_size = 0;
  if (direct) {
    for (const auto& field : fields) {
      const bh::field name = field.name();
      if (name == bh::field::connection || name == bh::field::content_length ||
          name == bh::field::transfer_encoding) {
        direct = false;
        break;
      }
      fields_size += field.name_string().size() + field.value().size() + 4;
    }
  }
  std::string header;
  if (direct) {
    constexpr std::string_view kLength = "Content-Length: ";
    const unsigned code = response.status;
    const auto reason = bh::obsolete_reason(static_cast<bh::status>(code));
    char length[24];
    const std::size_t length_size = static_cast<std::size_t>(
        std::to_chars(length, length + sizeof length, *response.stream_length).ptr - length);
    const std::size_t size =
        13 + reason.size() + 2 + fields_size + kLength.size() + length_size + 4;
    header.reserve(size + room);
    header.resize(size);
    char* out = header.data();
    const auto put = [&out](const char* bytes, std::size_t count) {
      std::memcpy(out, bytes, count);
      out += count;
    };
    put("HTTP/1.1 ", 9);
    *out++ = static_cast<char>('0' + code / 100);
    *out++ = static_cast<char>('0' + code / 10 % 10);
    *out++ = static_cast<char>('0' + code % 10);
    *out++ = ' ';
    put(reason.data(), reason.size());
    put("\r\n", 2);
    for (const auto& field : fields) {
      const auto name = field.name_string();
      const auto value = field.value();
      put(name.data(), name.size());
      put(": ", 2);
      put(value.data(), value.size());
      put("\r\n", 2);
    }
    put(kLength.data(), kLength.size());
    put(length, length_size);
    put("\r\n\r\n", 4);
    return header;
  }
  bh::response_header<Fields> head(std::move(fields));
  head.result(response.status);
  head.version(11);
  bh::response<bh::empty_body, Fields> message(std::move(head));
  message.keep_alive(keep_alive);
  if (response.stream_length) {
    message.content_length(*response.stream_length);
  } else {
    message.chunked(true);
  }
  bh::response_serializer<bh::empty_body, Fields> serializer{message};
  boost::system::error_code error;
  while (!error && !serializer.is_header_done()) {
    serializer.next(error, [&serializer, &header](boost::system::error_code&, const auto& buffers) {
      const std::size_t before = header.size();
      for (const auto buffer : beast::buffers_range_ref(buffers)) {
        header.append(static_cast<const char*>(buffer.data()), buffer.size());
      }
      serializer.consume(header.size() - before);
    });
  }
  // Serialising fields into memory has no way to fail.
  if (error) throw boost::system::system_error(error);
  return header;
}

// Appends the bytes of `slice` to `buffer`; false when the file ended early (it
// shrank after it was opened) or cannot be read.
bool append_slice(std::string& buffer, const FileSlice& slice) {
  const std::size_t before = buffer.size();
  const auto length = static_cast<std::size_t>(slice.length);
  buffer.resize(before + length);
  std::size_t done = 0;
  while (done < length) {
    const ssize_t count = ::pread(slice.descriptor, buffer.data() + before + done, length - done,
                                  static_cast<off_t>(slice.offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
}

// Writes `header` with MSG_MORE: the kernel holds it until the body's first
// bytes follow (sendfile pushes its last page), so both share a segment. What
// the socket does not take at once is written as usual.
asio::awaitable<bool> write_before_more(Connection& connection, Socket& socket,
                                        const std::string& header) {
  std::size_t done = 0;
  while (done < header.size()) {
    const ssize_t count = ::send(socket.native_handle(), header.data() + done, header.size() - done,
                                 MSG_MORE | MSG_NOSIGNAL);
    if (count > 0) {
      done += static_cast<std::size_t>(count);
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    co_return false;
  }
  if (done == header.size()) co_return true;
  const auto rest = asio::buffer(header.data() + done, header.size() - done);
  const bool written = co_await write_buffers(connection, socket, rest);
  co_return written;
}

}  // namespace

template <class Stream>
asio::awaitable<bool> write_response(Connection& connection, Stream& stream, Response& response,
                                     bool head, bool keep_alive) {
  namespace bh = beast::http;
  if (!response.stream) {
    const bool written = co_await write_whole(connection, stream, response, head, keep_alive);
    co_return written;
  }

  const bool chunked = !response.stream_length;
  auto* chunks = response.stream->chunks();
  // A body of known length sent from a file on a plain socket: its first chunk is
  // asked for before the headers are written, so that the headers leave with it
  // in one segment (a small range is one packet).
  std::optional<BodyChunk> first;
  bool have_first = false;
  if constexpr (std::is_same_v<Stream, Socket>) {
    if (!head && !chunked && chunks) {
      Fetched fetched;
      if (!fetch_ready(chunks, fetched)) fetched = co_await fetch_chunk(*response.stream, chunks);
      if (fetched.failed) co_return false;
      first = std::move(fetched.chunk);
      have_first = true;
    }
  }
  const FileSlice* slice = first ? std::get_if<FileSlice>(&*first) : nullptr;
  const bool inline_slice = slice && slice->length > 0 && slice->length <= kInlineLimit &&
                            slice->length <= *response.stream_length;
  std::string header =
      header_text(response, keep_alive, inline_slice ? static_cast<std::size_t>(slice->length) : 0);
  std::uint64_t sent = 0;
  // Whether the first slice follows the headers by sendfile (only on a plain
  // socket, the one stream a first chunk is asked for on).
  bool more = false;
  // The first chunk leaves with the headers when it is a small slice, read into
  // the room behind them, or bytes already in memory (a guarded answer's body),
  // gathered beside them in the same write; `sent` counts it then.
  const std::string* bytes = first ? std::get_if<std::string>(&*first) : nullptr;
  if (inline_slice) {
    if (!append_slice(header, *slice)) co_return false;
    sent = slice->length;
  } else {
    more = slice && slice->length > 0;
  }
  bool headed = false;
  if (bytes && !bytes->empty() && bytes->size() <= *response.stream_length) {
    const std::array<asio::const_buffer, 2> both = {asio::buffer(header), asio::buffer(*bytes)};
    headed = co_await write_buffers(connection, stream, both);
    sent = bytes->size();
  } else {
    if constexpr (std::is_same_v<Stream, Socket>) {
      if (more) headed = co_await write_before_more(connection, stream, header);
    }
    if (!more) headed = co_await write_buffers(connection, stream, asio::buffer(header));
  }
  if (!headed) co_return false;
  if (sent > 0) {
    first.reset();
    have_first = false;
  }
  if (head) co_return true;
  while (true) {
    std::optional<BodyChunk> chunk;
    if (have_first) {
      chunk = std::move(first);
      have_first = false;
    } else {
      Fetched fetched;
      if (!fetch_ready(chunks, fetched)) fetched = co_await fetch_chunk(*response.stream, chunks);
      if (fetched.failed) co_return false;
      chunk = std::move(fetched.chunk);
    }
    if (!chunk) break;
    const std::uint64_t size = chunk_size(*chunk);
    if (size == 0) continue;
    // Never more than announced: the rest of the connection would be garbage.
    if (!chunked && size > *response.stream_length - sent) co_return false;
    const bool written = co_await write_chunk(connection, stream, std::move(*chunk), chunked);
    if (!written) co_return false;
    sent += size;
  }
  if (chunked) {
    const auto last = bh::make_chunk_last();
    const bool written = co_await write_buffers(connection, stream, last);
    if (!written) co_return false;
  } else if (sent != *response.stream_length) {
    co_return false;  // a short body: the client must not reuse this connection
  }
  co_return true;
}

template asio::awaitable<void> write_plain(Connection&, Socket&, unsigned, std::string);
template asio::awaitable<void> write_plain(Connection&, TlsStream&, unsigned, std::string);
template asio::awaitable<bool> write_response(Connection&, Socket&, Response&, bool, bool);
template asio::awaitable<bool> write_response(Connection&, TlsStream&, Response&, bool, bool);

}  // namespace core::http
