#pragma once
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/http/message.hpp"

namespace core::http {

using Service = std::function<boost::asio::awaitable<Response>(Request&)>;

// HTTP/1.1 over TCP: one coroutine per connection with keep-alive, header and
// idle time-outs, and a graceful stop that lets requests in progress finish.
class Server {
 public:
  explicit Server(Service service);
  ~Server();

  // Accepts until stop(), then waits until every open connection has closed.
  boost::asio::awaitable<void> serve(boost::asio::ip::tcp::acceptor acceptor);
  // Stops accepting, closes idle connections and takes no new request on busy
  // ones. Safe from any thread.
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// Binds a listening socket (address reuse on, close-on-exec).
boost::asio::ip::tcp::acceptor bind_listener(const boost::asio::any_io_executor& executor,
                                             const boost::asio::ip::tcp::endpoint& endpoint);

}  // namespace core::http
