/*
 * Runs an HTTP server over TLS for peers on loopback or private networks. start() builds the TLS
 * context and binds the port, then hands one shared server to two long-running tasks: serve()
 * accepts connections, and watch_shutdown() stops the server once the app's flag is set. A request
 * passes through boundary(), which turns away peers outside the private ranges before the remote
 * access-control service and the router behind it see anything.
 */
#include "lan/listener.hpp"

#include <chrono>
#include <iostream>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/io_loop.hpp"
#include "core/tasks.hpp"
#include "core/tls.hpp"

namespace lan {
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long downloads and other requests in progress may go on at shutdown.
constexpr auto kStopGrace = 1s;
constexpr auto kHandshakeLimit = 10s;

// Stops the server once the shutdown flag is set, looking every 100 ms.
asio::awaitable<void> watch_shutdown(std::shared_ptr<App> app,
                                     std::shared_ptr<core::http::Server> server) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // The flag is polled, so stop() can follow it by about 100 ms. The shared pointers held by this
  // coroutine keep the app and the server alive until then.
  while (!app->shutdown_requested.load()) {
    pause.expires_after(100ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  server->stop();
}

asio::awaitable<void> serve(std::shared_ptr<core::http::Server> server,
                            asio::ip::tcp::acceptor acceptor) {
  try {
    co_await server->serve(std::move(acceptor));
  } catch (const std::exception& error) {
    // An exception that ends serving is logged and goes no further, so the long-task group sees a
    // normal end.
    core::log_line(std::string("Local encrypted listener: ") + error.what());
  }
}

}  // namespace

bool private_peer(const asio::ip::address& address) {
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    // The mask keeps the upper four bits of the second byte: 172.31 gives 0x1f & 0xf0 = 0x10 and
    // passes, 172.32 gives 0x20 and fails.
    return bytes[0] == 10 || bytes[0] == 127 || (bytes[0] == 172 && (bytes[1] & 0xf0) == 0x10) ||
           (bytes[0] == 192 && bytes[1] == 168);
  }
  const auto v6 = address.to_v6();
  if (v6 == asio::ip::address_v6::loopback()) return true;
  const auto bytes = v6.to_bytes();
  // A /10 prefix ends inside the second byte, so two bytes are joined: 0xfebf & 0xffc0 is 0xfe80
  // and passes, 0xfec0 stays 0xfec0 and fails.
  const unsigned first16 = (static_cast<unsigned>(bytes[0]) << 8) | bytes[1];
  return bytes[0] == 0xfc || bytes[0] == 0xfd || (first16 & 0xffc0) == 0xfe80;
}

core::http::Service boundary(std::shared_ptr<App> app,
                             std::shared_ptr<const core::http::Router> router) {
  // Built once and shared by all requests; the handler's capture keeps it alive.
  auto remote = std::make_shared<const core::http::Service>(auth::remote_boundary(app, router));
  return [remote](core::http::Request& request) -> asio::awaitable<core::http::Response> {
    // A connection always has its peer; an unknown one reads as 0.0.0.0, which
    // is in no admitted range.
    if (!private_peer(request.peer.address())) co_return core::http::empty(403);
    request.headers.set("x-forwarded-proto", "https");
    core::http::Response response = co_await (*remote)(request);
    co_return response;
  };
}

std::shared_ptr<core::http::Server> start(std::shared_ptr<App> app, const Identity& identity,
                                          std::shared_ptr<const core::http::Router> router,
                                          const asio::any_io_executor& executor) {
  core::http::Server::Protocols protocols;
  // Made before the port is bound, so an unusable identity fails without taking the port.
  protocols.tls = core::tls::ServerContext::create(identity.certificate, identity.key);
  protocols.http2_prior_knowledge = true;

  asio::ip::tcp::acceptor acceptor(executor);
  try {
    acceptor = core::http::bind_listener(
        executor, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), kListenerPort));
  } catch (const boost::system::system_error& error) {
    throw StartError(
        "Encrypted local library port 19477 unavailable",
        error.code().message() + " (os error " + std::to_string(error.code().value()) + ")");
  }

  acceptor.non_blocking(true);

  core::http::Server::Limits limits;
  limits.stop_grace = kStopGrace;
  limits.handshake = kHandshakeLimit;
  auto server = std::make_shared<core::http::Server>(boundary(app, std::move(router)), limits,
                                                     std::move(protocols));
  server->spread_over(core::connection_loops());
  // Both tasks start after the bind succeeded, so a StartError leaves no task behind.
  core::long_tasks().spawn(executor, watch_shutdown(app, server), "Local listener watcher");
  core::long_tasks().spawn(executor, serve(server, std::move(acceptor)),
                           "Local encrypted listener");
  std::cerr << "Encrypted same-network library ready for " + identity.host + "\n" << std::flush;
  return server;
}

}  // namespace lan
