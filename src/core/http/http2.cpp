#include "core/http/http2.hpp"

namespace core::http {

boost::asio::awaitable<void> serve_http2(Http2Stream& stream, std::string received, Service service,
                                         boost::asio::ip::tcp::endpoint peer) {
  // Not served yet: the connection is closed.
  static_cast<void>(stream);
  static_cast<void>(received);
  static_cast<void>(service);
  static_cast<void>(peer);
  co_return;
}

}  // namespace core::http
