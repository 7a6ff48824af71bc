#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/http/message.hpp"
#include "core/tls.hpp"

namespace core {
class ConnectionLoops;
}

namespace core::http {

using Service = std::function<boost::asio::awaitable<Response>(Request&)>;

// HTTP/1.1 over TCP or TLS: one coroutine per connection with keep-alive,
// header and idle time-outs, and a graceful stop that lets requests in progress
// finish. A listener may also serve HTTP/2 to clients that open with its preface.
//
// Whatever a client sends, the process goes on: the header and the trailer
// section are bounded together by the read buffer, a new connection must send
// its first byte within a short time, and the listener holds a bounded number
// of connections (past it the longest-idle one is closed, or the newcomer is
// refused with 503 when none is idle). A client that hangs up while its
// request is handled cancels the handler (a terminal cancellation, which also
// kills a child process the handler waits for).
class Server {
 public:
  struct Limits {
    std::size_t connections = 0;  // per listener; 0 takes a share of the descriptor limit
    std::chrono::steady_clock::duration first_byte = std::chrono::seconds(10);
    // How long requests in progress may go on once the server stops.
    std::chrono::steady_clock::duration stop_grace = std::chrono::seconds(5);
    // How long a TLS connection may take for its handshake (it holds a slot meanwhile).
    std::chrono::steady_clock::duration handshake = std::chrono::seconds(10);
  };

  // What the listener speaks besides plain HTTP/1.1.
  struct Protocols {
    std::optional<tls::ServerContext> tls;  // TLS on every connection
    bool http2_prior_knowledge = false;     // HTTP/2 for a client that opens with its preface
  };

  explicit Server(Service service);
  Server(Service service, Limits limits);
  Server(Service service, Limits limits, Protocols protocols);
  ~Server();

  // Accepts until stop(), then waits until every open connection has closed:
  // requests in progress get a grace period, after which they are cancelled.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor);
  // Stops accepting, closes idle connections and takes no new request on busy
  // ones. Safe from any thread.
  void stop();
  std::size_t connections() const;
  // Places each connection accepted from now on on one of `loops` in turn,
  // instead of on a strand of the acceptor's executor; `loops` outlives the server.
  void spread_over(ConnectionLoops& loops);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Binds a listening socket (address reuse on, close-on-exec).
boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& executor,
                                             const boost::asio::ip::tcp::endpoint& endpoint);

// Raises the soft limit on open descriptors to the hard limit, so that the
// connection caps, not the limit, decide when connections are refused.
void raise_descriptor_limit();

}  // namespace core::http
