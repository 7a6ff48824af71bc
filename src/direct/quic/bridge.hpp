#pragma once
#include <cstdint>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace direct::quic {

class Session;

// Copies one QUIC stream to a TCP connection 8192 bytes at a time, and back
// 64 KiB at a time; the peer gets credit for more only as TCP takes what it
// sent, and reading from TCP waits while too much waits for the peer's
// acknowledgement. Ends when both
// directions ended: our FIN acknowledged and the TCP side shut down after the
// peer's FIN. The first failure ends it ("Peer stopped the direct stream" on
// STOP_SENDING), and so does the 3600 s limit.
boost::asio::awaitable<void> bridge(std::shared_ptr<Session> session, std::int64_t stream,
                                    boost::asio::ip::tcp::socket tcp);

}  // namespace direct::quic
