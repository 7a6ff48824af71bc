/*
 * Runs two event loops, one inside each lab host, and joins them with links whose offer and answer
 * are passed over by plain function calls. Homes starts the listener on the home loop. Each join
 * then adds one link per side and a local port on the peer, where accept_loop hands every
 * connection to carry, which bridges it over a channel. Links are touched only by coroutines on
 * their own side's loop, so even reading a count or dropping them goes through Side::run. Drop the
 * links while the loops still run.
 */
#include "support/link_lab.hpp"

#include <chrono>
#include <cstdio>
#include <random>
#include <utility>

#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/http/router.hpp"
#include "core/http/server.hpp"
#include "direct/ice/agent.hpp"
#include "direct/link/channel_io.hpp"
#include "direct/link/link.hpp"
#include "lan/listener.hpp"
#include "support/io.hpp"
#include "support/process.hpp"

namespace test::link_lab {
namespace {

namespace asio = boost::asio;
namespace connect = direct::connect;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Prints 128 random bits in the 8-4-4-4-12 form: 32 hex digits and four dashes make 36 characters,
// and the 37th byte ends the string. high fills the first three groups, low the last two.
std::string random_uuid() {
  static std::mt19937_64 random{std::random_device{}()};
  const std::uint64_t high = random(), low = random();
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(high >> 32),
                static_cast<unsigned>(high >> 16 & 0xffff), static_cast<unsigned>(high & 0xffff),
                static_cast<unsigned>(low >> 48),
                static_cast<unsigned long long>(low & 0xffffffffffffULL));
  return text;
}

// One connection to the peer's port, carried over a channel of its own.
asio::awaitable<void> carry(tcp::socket socket, std::shared_ptr<connect::PeerConnection> peer) {
  // The peer pointer lives in this coroutine, so the connection object stays alive for as long as
  // one socket is being carried.
  auto channel = peer->create_channel("tamorix-tls-v1-" + random_uuid());
  auto io = connect::ChannelIo::create(channel, peer->executor());
  try {
    co_await io->wait_open();
    co_await io->bridge(std::move(socket), std::nullopt);
  } catch (...) {
    // The connection's own end.
  }
  // Reached after a normal end and after an exception alike, so the channel is closed either way.
  channel->close();
}

// Ends when the acceptor is closed, which makes the pending accept finish with an error, or when
// the peer is gone. The weak pointer keeps an idle loop from holding a dropped link's connection
// alive.
asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor,
                                  std::weak_ptr<connect::PeerConnection> weak) {
  for (;;) {
    boost::system::error_code error;
    tcp::socket socket =
        co_await acceptor->async_accept(asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return;
    const auto peer = weak.lock();
    if (!peer) co_return;
    // Detached, so the loop accepts the next connection while this one is still being carried.
    asio::co_spawn(acceptor->get_executor(), carry(std::move(socket), peer), asio::detached);
  }
}

}  // namespace

// ---- Side -----------------------------------------------------------------------

Side::Side(const lab::Host& host) : io_(lasting_io_context()), work_(asio::make_work_guard(io_)) {
  // The constructor returns only once the new thread is inside the host, so a task given to the
  // loop never runs outside it. A failure to enter travels back through the promise.
  std::promise<void> inside;
  auto entered = inside.get_future();
  thread_ = std::thread([this, &host, &inside] {
    // Declared outside the try block so that the thread stays inside the host until run() returns.
    std::optional<lab::Inside> there;
    try {
      there.emplace(host);
    } catch (...) {
      inside.set_exception(std::current_exception());
      return;
    }
    inside.set_value();
    io_.run();
  });
  try {
    entered.get();
  } catch (...) {
    // The destructor does not run for a constructor that throws, and destroying a thread that was
    // not joined ends the process.
    thread_.join();
    throw;
  }
}

// stop() makes run() return without finishing the waiting tasks, so whatever needs the loop for
// its cleanup must be done before this.
Side::~Side() {
  work_.reset();
  io_.stop();
  thread_.join();
}

// ---- Homes ----------------------------------------------------------------------

struct Homes::Links {
  std::shared_ptr<core::http::Server> listener;
  std::vector<std::optional<connect::Link>> home;     // on the home loop only
  std::vector<std::optional<connect::Link>> client;   // on the peer loop only
  std::vector<std::shared_ptr<tcp::acceptor>> ports;  // on the peer loop only
};

Homes::Homes(const lab::Lab& lab, std::shared_ptr<App> app,
             std::shared_ptr<const core::http::Router> router)
    : lab_(lab),
      home_(lab.host("home")),
      peer_(lab.host("peer")),
      app_(std::move(app)),
      certificate_(lab.folder() / "home.pem"),
      links_(std::make_unique<Links>()) {
  const lan::Identity identity = lan::prepare(app_->state_dir, kHost);
  processes::write_text(certificate_, identity.certificate);
  // Started by a coroutine on the home loop, so the listener gets that loop's executor and its
  // sockets belong to the home host.
  links_->listener = home_.run<std::shared_ptr<core::http::Server>>(
      [&]() -> asio::awaitable<std::shared_ptr<core::http::Server>> {
        co_return lan::start(app_, identity, router, co_await asio::this_coro::executor);
      });
}

Homes::~Homes() {
  try {
    drop();
  } catch (...) {
    // Teardown goes on.
  }
  // Waits at most 500 times 10 ms, about five seconds. Both loops still run here, because the two
  // sides are destroyed only after this body.
  for (int i = 0; i < 500 && direct::ice::Agent::alive() > 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  app_->shutdown_requested = true;
}

// The steps depend on each other: the client needs the offer before it can answer, and the home
// link needs that answer before it can become ready. Each run() blocks the calling thread, so
// never call this from one of the two loops.
Homes::Joined Homes::join(const std::vector<connect::IceServer>& servers, bool relay_only,
                          std::optional<tcp::endpoint> target) {
  const tcp::endpoint to =
      target.value_or(tcp::endpoint(asio::ip::make_address("127.0.0.1"), lan::kListenerPort));
  Links& links = *links_;
  const std::string offer = home_.run<std::string>([&]() -> asio::awaitable<std::string> {
    std::optional<connect::LinkBridge> bridge(std::in_place);
    bridge->app = app_;
    bridge->target = to;
    // The link is stored before its offer is made, so drop() finds it even when a later step
    // throws.
    links.home.emplace_back(
        co_await connect::Link::new_inner(servers, std::nullopt, std::move(bridge), relay_only));
    co_return co_await links.home.back()->local(true);
  });
  Joined joined;
  const std::string answer = peer_.run<std::string>([&]() -> asio::awaitable<std::string> {
    links.client.emplace_back(co_await connect::Link::with_relay_policy(servers, relay_only));
    connect::Link& client = *links.client.back();
    client.peer->set_remote_description(offer);
    // Port 0 lets the system pick a free port, which is read back for the caller on the next line.
    auto acceptor = std::make_shared<tcp::acceptor>(
        co_await asio::this_coro::executor, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    joined.port = acceptor->local_endpoint().port();
    links.ports.push_back(acceptor);
    asio::co_spawn(acceptor->get_executor(),
                   accept_loop(acceptor, std::weak_ptr<connect::PeerConnection>(client.peer)),
                   asio::detached);
    co_return co_await client.local(false);
  });
  // Waiting for the home side first does not hold up the client, whose loop goes on in its own
  // thread.
  joined.home_relayed = home_.run<bool>([&]() -> asio::awaitable<bool> {
    connect::Link& home = *links.home.back();
    home.peer->set_remote_description(answer);
    co_await home.wait_ready();
    co_return connect::relayed(*home.peer);
  });
  joined.home_gateways = home_.run<std::size_t>(
      [&]() -> asio::awaitable<std::size_t> { co_return links.home.back()->gateways.size(); });
  joined.peer_relayed = peer_.run<bool>([&]() -> asio::awaitable<bool> {
    connect::Link& client = *links.client.back();
    co_await client.wait_ready();
    co_return connect::relayed(*client.peer);
  });
  return joined;
}

// Closing the ports ends their accept loops before the client links go. The listener stays, so
// join() can be called again afterwards.
void Homes::drop() {
  Links& links = *links_;
  home_.run<void>([&]() -> asio::awaitable<void> {
    links.home.clear();
    co_return;
  });
  peer_.run<void>([&]() -> asio::awaitable<void> {
    for (const auto& port : links.ports) {
      boost::system::error_code ignored;
      port->close(ignored);
    }
    links.ports.clear();
    links.client.clear();
    co_return;
  });
}

std::vector<std::string> Homes::curl(std::uint16_t port, const std::string& path,
                                     std::vector<std::string> extra) const {
  std::vector<std::string> argv = {
      "/usr/bin/curl", "-sS",
      "--max-time",    "300",
      "--cacert",      certificate_.string(),
      "--connect-to",  std::string(kHost) + ":19477:127.0.0.1:" + std::to_string(port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("https://" + std::string(kHost) + ":19477" + path);
  return argv;
}

}  // namespace test::link_lab
