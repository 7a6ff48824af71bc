#pragma once
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "direct/address.hpp"
#include "direct/allowance.hpp"
#include "direct/connect.hpp"
#include "direct/fault.hpp"
#include "direct/signal/signal.hpp"
#include "direct/state.hpp"
#include "lan/lan.hpp"

struct App;
namespace core::http {
class Router;
}  // namespace core::http

// Remote access: signed signalling, the home identity that signs it, the client
// modes, the attempt diagnostics and the relay allowance.
namespace direct {

// The home TLS identity for the public origin's host; throws Error or lan::Error.
lan::Identity identity(App& app);

// Starts the home polling task in the long-task group: it polls the
// coordination service while remote access is switched on and hands each new
// remote request to a session task; a browser's calls run through `router`.
// Returns at once.
void start(std::shared_ptr<App> app, const boost::asio::any_io_executor& executor,
           std::shared_ptr<const core::http::Router> router);

// The QUIC route for one remote request; returns when its session
// ended or the route failed (the error is thrown).
boost::asio::awaitable<void> handle(std::shared_ptr<App> app, Envelope envelope);

namespace connect {
// The WebRTC route for a "connect-request" or a "browser-connect-request": our
// offer, the client's answer, then the session while the device stays approved
// and, when relayed, while the allowance lasts. A browser's calls run through
// `router`. Throws the session's error; a request refused before its attempt
// opened leaves no attempt behind.
boost::asio::awaitable<void> handle(std::shared_ptr<App> app, Envelope request,
                                    std::shared_ptr<const core::http::Router> router);
}  // namespace connect

// The ICE probe for one "ice-request": answers the families the computer
// offered and probes them while its approval holds; the error is thrown.
boost::asio::awaitable<void> handle_probe(std::shared_ptr<App> app, Envelope envelope);

// The two client modes of the executable: the native remote client and the ICE
// probe. Writes the closing JSON lines on standard output; returns the exit status.
int client_main(bool probe);

}  // namespace direct
