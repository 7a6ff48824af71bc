// Counting the QUIC route's socket traffic into its attempt.
#include "direct/observed.hpp"

namespace direct::diagnostics {
namespace {

// Turns socket callbacks and punch results into counters of one attempt, kept apart for IPv4 and
// IPv6. An observer's family is fixed when it is made, and side() maps that flag for each update.
// Successes add to the counts; failures add one and overwrite the last socket error, which sends,
// receives and punches of a family share.
Side side(bool v6) {
  return v6 ? Side::kIpv6 : Side::kIpv4;
}

}  // namespace

void ObservedUdp::sent(std::size_t datagrams, std::size_t bytes) {
  attempt_.family(side(v6_), [&](Family& family) {
    family.udp_sent += datagrams;
    family.udp_sent_bytes += bytes;
  });
}

void ObservedUdp::send_failed(const boost::system::error_code& error) {
  attempt_.family(side(v6_), [&](Family& family) {
    ++family.send_errors;
    family.last_socket_error = io_failure(error);
  });
}

void ObservedUdp::received(std::size_t datagrams, std::size_t bytes) {
  attempt_.family(side(v6_), [&](Family& family) {
    family.udp_received += datagrams;
    family.udp_received_bytes += bytes;
  });
}

void ObservedUdp::receive_failed(const boost::system::error_code& error) {
  attempt_.family(side(v6_), [&](Family& family) {
    ++family.receive_errors;
    family.last_socket_error = io_failure(error);
  });
}

std::shared_ptr<quic::Server> observed_endpoint(boost::asio::ip::udp::socket socket,
                                                std::shared_ptr<const quic::ServerConfig> config,
                                                Attempt attempt, bool ipv6) {
  // The observer takes over the attempt handle and is passed to the server, whose socket events
  // then reach the counters.
  auto observer = std::make_shared<ObservedUdp>(std::move(attempt), ipv6);
  return std::make_shared<quic::Server>(std::move(socket), std::move(config), std::move(observer));
}

void punch_result(Attempt& attempt, bool ipv6,
                  const std::variant<std::size_t, boost::system::error_code>& result) {
  attempt.family(side(ipv6), [&](Family& family) {
    // Only the kind of result matters: the size is not added to the bytes sent.
    if (std::holds_alternative<std::size_t>(result)) {
      ++family.punch_sent;
    } else {
      ++family.punch_errors;
      family.last_socket_error = io_failure(std::get<boost::system::error_code>(result));
    }
  });
}

}  // namespace direct::diagnostics
