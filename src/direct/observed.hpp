#pragma once
#include <cstddef>
#include <memory>
#include <system_error>
#include <variant>

#include <boost/asio/ip/udp.hpp>

#include "direct/diagnostics.hpp"
#include "direct/quic/endpoint.hpp"

// What the QUIC route's sockets did, counted into its attempt per family:
// the endpoint's own datagrams at its socket layer, and the punches.
namespace direct::diagnostics {

// The endpoint's socket layer as the attempt sees it: every datagram and byte
// the endpoint sends or receives, and every socket error.
class ObservedUdp : public quic::Observer {
 public:
  ObservedUdp(Attempt attempt, bool v6) : attempt_(std::move(attempt)), v6_(v6) {}

  void sent(std::size_t datagrams, std::size_t bytes) override;
  void send_failed(const boost::system::error_code& error) override;
  void received(std::size_t datagrams, std::size_t bytes) override;
  void receive_failed(const boost::system::error_code& error) override;

 private:
  Attempt attempt_;
  bool v6_;
};

// The socket becomes a QUIC server endpoint whose traffic counts into the
// attempt's family. Its executor runs the endpoint.
std::shared_ptr<quic::Server> observed_endpoint(boost::asio::ip::udp::socket socket,
                                                std::shared_ptr<const quic::ServerConfig> config,
                                                Attempt attempt, bool ipv6);

// One punch send: its size, or the error it failed with.
void punch_result(Attempt& attempt, bool ipv6,
                  const std::variant<std::size_t, boost::system::error_code>& result);

}  // namespace direct::diagnostics
