// One QUIC stream bridged to one TCP connection.
#include "direct/quic/bridge.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "direct/direct.hpp"
#include "direct/quic/endpoint.hpp"

namespace direct::quic {
namespace {

namespace asio = boost::asio;

// One TCP read, queued on the stream as it is; how much waits for
// acknowledgement at most is the session's business. Larger reads mean fewer
// wake-ups and fuller packet batches on the way out.
constexpr std::size_t kChunk = 64 << 10;
// What goes to TCP at a time; the peer gets that much credit back each time.
constexpr std::size_t kToTcp = 8192;
constexpr auto kStreamLife = std::chrono::seconds(3600);

asio::awaitable<void> tcp_to_quic(std::shared_ptr<Session> session, std::int64_t stream,
                                  asio::ip::tcp::socket& tcp) {
  for (;;) {
    Bytes buffer(kChunk);
    const auto [error, size] =
        co_await tcp.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) break;
    if (error) throw boost::system::system_error(error);
    buffer.resize(size);
    // A short read keeps no more memory than its bytes while it waits.
    if (size < kChunk / 2) buffer.shrink_to_fit();
    co_await session->write(stream, std::move(buffer));
  }
  co_await session->finish(stream);
}

asio::awaitable<void> quic_to_tcp(std::shared_ptr<Session> session, std::int64_t stream,
                                  asio::ip::tcp::socket& tcp) {
  for (;;) {
    const Bytes bytes = co_await session->read(stream, kToTcp);
    if (bytes.empty()) break;
    co_await asio::async_write(tcp, asio::buffer(bytes), asio::use_awaitable);
  }
  tcp.shutdown(asio::ip::tcp::socket::shutdown_send);
}

}  // namespace

asio::awaitable<void> bridge(std::shared_ptr<Session> session, std::int64_t stream,
                             asio::ip::tcp::socket tcp) {
  using namespace asio::experimental::awaitable_operators;
  auto both = tcp_to_quic(session, stream, tcp) && quic_to_tcp(session, stream, tcp);
  auto bounded = std::move(both) || time_limit(kStreamLife, "Direct stream time limit reached");
  co_await std::move(bounded);
}

}  // namespace direct::quic
