#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/http/server.hpp"

// HTTP/2 by prior knowledge: a client that opens its connection with the
// HTTP/2 preface is served HTTP/2 on the same listener.
namespace core::http {

// The bytes such a client opens its connection with.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// The connection an HTTP/2 session runs over, as the server's connection loop
// lends it (a plain or a TLS stream, with the connection's time-outs applied).
// One read and one write may be in progress at the same time. Either ends
// promptly when its coroutine is cancelled (terminal), as an Asio operation
// awaited there does: a read waits as long as the client is quiet, so the
// session cancels it to end the connection. A read time-out, if any, should be
// no shorter than the session's own (30 s with no stream open).
class Http2Stream {
 public:
  virtual ~Http2Stream() = default;
  // Reads some bytes into `buffer`; 0 once the peer closed, or the read failed,
  // timed out or was cancelled.
  virtual boost::asio::awaitable<std::size_t> read_some(boost::asio::mutable_buffer buffer) = 0;
  // Writes all of `bytes`; false when the peer is gone or the write timed out.
  virtual boost::asio::awaitable<bool> write(boost::asio::const_buffer bytes) = 0;
  // Whether the server is stopping: the session takes no new stream and ends
  // once the streams it took are answered.
  virtual bool stopping() const = 0;
};

// Serves one HTTP/2 connection whose first bytes, `received`, were already read
// (the preface, and maybe more). Each stream becomes a Request for `service`
// with `peer` as its peer, handled on its own coroutine on the executor
// serve_http2 is awaited on, which must run one thing at a time (the
// connection's strand or loop). Bodies are sent under flow control as they are
// produced, never buffered whole. A reset stream, or the end of the connection,
// cancels its handler (terminal). Cancelling serve_http2 ends the connection.
// Returns when the connection has ended and every handler with it.
boost::asio::awaitable<void> serve_http2(Http2Stream& stream, std::string received, Service service,
                                         boost::asio::ip::tcp::endpoint peer);

}  // namespace core::http
