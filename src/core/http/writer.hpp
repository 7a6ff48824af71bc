#pragma once
// Inside the HTTP server: writing answers to a connection's stream (the plain
// socket or a TlsStream). Included by the server's own files only.
#include <chrono>
#include <string>

#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/http/write.hpp>

#include "core/http/connection.hpp"
#include "core/http/message.hpp"

namespace core::http {

inline constexpr auto kWriteTimeout = std::chrono::seconds(60);

// Writes `buffers` at once when the stream takes them, which is the rule for
// answers that fit the socket's send buffer: no completion then passes between
// threads. What does not fit is written by an asynchronous write within the
// write time-out.
template <class Stream, class Buffers>
boost::asio::awaitable<bool> write_buffers(Connection& connection, Stream& stream,
                                           Buffers buffers) {
  namespace asio = boost::asio;
  boost::system::error_code error;
  const std::size_t done = asio::write(stream, buffers, error);
  if (!error) co_return true;
  if (error != asio::error::would_block && error != asio::error::try_again) co_return false;
  boost::beast::buffers_suffix<Buffers> rest(buffers);
  rest.consume(done);
  expire_after(connection, kWriteTimeout);
  auto [write_error, count] = co_await asio::async_write(stream, rest, use_tuple);
  expire_never(connection);
  co_return !write_error;
}

// The same for a serialised message: its header only when `header_only`.
template <class Stream, class Serializer>
boost::asio::awaitable<bool> write_message(Connection& connection, Stream& stream,
                                           Serializer& serializer, bool header_only) {
  namespace asio = boost::asio;
  namespace bh = boost::beast::http;
  auto finished = [&serializer, header_only] {
    return header_only ? serializer.is_header_done() : serializer.is_done();
  };
  boost::system::error_code error;
  while (!finished()) {
    bh::write_some(stream, serializer, error);
    if (error) break;
  }
  if (finished()) co_return true;
  if (error != asio::error::would_block && error != asio::error::try_again) co_return false;
  expire_after(connection, kWriteTimeout);
  if (header_only) {
    auto [write_error, count] = co_await bh::async_write_header(stream, serializer, use_tuple);
    expire_never(connection);
    co_return !write_error;
  }
  auto [write_error, count] = co_await bh::async_write(stream, serializer, use_tuple);
  expire_never(connection);
  co_return !write_error;
}

// A short plain-text answer that closes the connection (a refused request).
template <class Stream>
boost::asio::awaitable<void> write_plain(Connection& connection, Stream& stream, unsigned status,
                                         std::string body);

// Writes a handler's answer: a whole body, or a streamed one chunk by chunk
// (file slices by sendfile on a plain socket, read and encrypted on TLS).
// False when the connection cannot be used any more.
template <class Stream>
boost::asio::awaitable<bool> write_response(Connection& connection, Stream& stream,
                                            Response& response, bool head, bool keep_alive);

// Reads and drops what the client still sends after a refused body, so that
// closing the socket does not reset the connection before the answer is read.
boost::asio::awaitable<void> linger(Connection& connection);

}  // namespace core::http
