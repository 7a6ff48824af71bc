// The link: flags, ready channel, admission and channel tasks, close on drop.
#include "direct/link/link.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/config.hpp"
#include "core/gates.hpp"
#include "core/tasks.hpp"
#include "direct/direct.hpp"
#include "direct/link/browser.hpp"
#include "direct/link/browser_channel.hpp"
#include "direct/link/channel_io.hpp"

namespace direct::connect {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

// ---- Flag -----------------------------------------------------------------------

Flag::Setter::Setter(std::shared_ptr<State> state) : state_(std::move(state)) {
  ++state_->setters;
}

// Copies count too: a setter captured by a handler is copied whenever the handler is, and each
// copy can still set the flag.
Flag::Setter::Setter(const Setter& other) : state_(other.state_) {
  ++state_->setters;
}

Flag::Setter::~Setter() {
  // With the last setter gone the value is final, so waiters are woken to find that out through
  // stuck().
  if (--state_->setters == 0) state_->signal.cancel();
}

void Flag::Setter::set() const {
  if (state_->value) return;
  // Written before the cancel, so that a woken waiter reads the new value.
  state_->value = true;
  state_->signal.cancel();
}

asio::awaitable<void> Flag::changed() const {
  // Holds the shared state, and with it the timer, across the suspension even if the Flag goes
  // away meanwhile.
  const auto state = state_;
  // Cancelling wakes only waits already pending. A wait started after the last cancel would hang,
  // so the final states are checked first.
  if (state->value || state->setters == 0) co_return;
  boost::system::error_code ignored;
  // Cancellation is the normal way out, hence the discarded error. The return does not tell what
  // happened; callers look at the flag again.
  co_await state->signal.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

// ---- Labels and servers ---------------------------------------------------------------

bool admitted_label(std::string_view label, bool browser_session) {
  const auto with_uuid = [label](std::string_view prefix) {
    // Everything after the prefix must pass as a UUID, so a label with extra text behind a valid
    // one is judged as a whole.
    return label.starts_with(prefix) && normalize_uuid(label.substr(prefix.size())).has_value();
  };
  // The two kinds of session exclude each other: a TLS label is refused on a browser session, and
  // a browser label on any other.
  return browser_session ? with_uuid(kBrowserV1Prefix) || with_uuid(kBrowserV2Prefix)
                         : with_uuid(kTlsPrefix);
}

namespace {

struct ServerUrl {
  bool turn = false;
  std::string host;
  // The standard STUN and TURN port, kept when the URL names none.
  std::uint16_t port = 3478;
};

// "stun:" or "turn:" URLs over UDP; nothing for any other.
std::optional<ServerUrl> parse_url(std::string_view url) {
  ServerUrl parsed;
  if (url.starts_with("stun:")) {
    url.remove_prefix(5);
  } else if (url.starts_with("turn:")) {
    parsed.turn = true;
    url.remove_prefix(5);
  } else {
    // "turns:" also ends here, since its fifth character is not the colon that "turn:" asks for.
    return std::nullopt;
  }
  if (const auto query = url.find('?'); query != std::string_view::npos) {
    const auto options = url.substr(query + 1);
    // The query is compared whole, so a further parameter beside the transport refuses the URL
    // too.
    if (options != "transport=udp") return std::nullopt;
    url = url.substr(0, query);
  }
  std::string_view port;
  if (url.starts_with('[')) {
    const auto close = url.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // Brackets keep an IPv6 literal's own colons apart from the port's. With the closing bracket
    // at index 4, substr(1, 3) takes the three characters between them.
    parsed.host = std::string(url.substr(1, close - 1));
    const auto rest = url.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else {
    const auto colon = url.rfind(':');
    // Without a colon, rfind() gives npos and substr() takes the whole text as host. "relay:3479"
    // splits into "relay" and 3479, while "relay:" leaves the port empty and so keeps the default.
    parsed.host = std::string(url.substr(0, colon));
    if (colon != std::string_view::npos) port = url.substr(colon + 1);
  }
  if (parsed.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned value = 0;
    for (const char digit : port) {
      // Checking after each digit also prevents overflow: value is at most 65535 before a step, so
      // it reaches at most 655359. "65536" passes 6553 and is refused at the last digit.
      if (digit < '0' || digit > '9' || (value = value * 10 + (digit - '0')) > 65535) {
        return std::nullopt;
      }
    }
    if (value == 0) return std::nullopt;
    parsed.port = static_cast<std::uint16_t>(value);
  }
  return parsed;
}

// Judges the list as the caller gave it, before turn_tls::prepare() has run, so "turns:" URLs
// count here although parse_url() refuses them.
bool relay_usable(const std::vector<IceServer>& servers) {
  for (const auto& server : servers) {
    if (server.username.empty() || server.credential.empty()) continue;
    for (const auto& url : server.urls) {
      if (url.starts_with("turn:") || url.starts_with("turns:")) return true;
    }
  }
  return false;
}

// Serves one TLS channel: waits for it to open, connects to the bridge's target and copies until
// both directions have ended. The permit is held throughout, so it limits how many channels are
// served at once.
asio::awaitable<void> serve_tls_channel(core::Permit permit, std::shared_ptr<ChannelIo> io,
                                        LinkBridge bridge, std::shared_ptr<PeerConnection> peer,
                                        std::shared_ptr<DataChannel> channel) {
  try {
    co_await io->wait_open();
    asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
    asio::steady_timer limit(co_await asio::this_coro::executor, 5s);
    // The first success wins and cancels the other: index 0 is the connection, index 1 the 5 s
    // timer. A failed connect does not end the wait by itself; the timer then decides.
    const auto connected = co_await (socket.async_connect(bridge.target, asio::use_awaitable) ||
                                     limit.async_wait(asio::use_awaitable));
    if (connected.index() == 1) throw Fault::deadline("The local listener did not answer in time");
    // Filled in member by member: GCC 12 destroys some braced temporaries of a
    // coroutine twice.
    std::optional<Metering> metering(std::in_place);
    metering->app = bridge.app;
    // The peer is passed rather than a fixed answer, because charge() asks it for every chunk
    // whether the bytes are relayed.
    metering->peer = peer;
    co_await io->bridge(std::move(socket), std::move(metering));
  } catch (...) {
    // The channel's own end: nothing is reported.
  }
  // Success and failure both come through here, so the channel is closed before its permit is free
  // for another.
  channel->close();
  permit.release();
}

asio::awaitable<void> serve_browser_channel(core::Permit permit, browser::Caller caller,
                                            std::shared_ptr<browser::Channel> channel,
                                            std::unique_ptr<browser::Inbound> inbound) {
  co_await browser::serve(std::move(caller), std::move(channel), std::move(inbound));
  permit.release();
}

// Admission of a channel that the client announced on a home link.
void admit(const std::shared_ptr<DataChannel>& channel, const std::optional<DevicePair>& device,
           const LinkBridge& bridge, const std::shared_ptr<core::AsyncSemaphore>& permits,
           const std::weak_ptr<PeerConnection>& weak) {
  const bool allowed = admitted_label(channel->label(), device.has_value());
  // Does not wait for a permit: while all 8 of a link are in use, a further channel is closed
  // instead of queued.
  auto permit = permits->try_acquire();
  if (!permit || !allowed) {
    channel->close();
    return;
  }
  const auto peer = weak.lock();
  if (!peer) return;
  if (device) {
    if (!bridge.router) {
      channel->close();
      return;
    }
    // Done here and not in the spawned task, so the data channel's handlers are in place before
    // on_channel returns and no early message is missed.
    auto browser_side = browser_channel(channel, peer->executor());
    auto inbound = browser::listen(browser_side);
    browser::Caller caller;
    caller.app = bridge.app;
    caller.router = bridge.router;
    caller.device = device->id;
    caller.device_key = device->key;
    // Owns the peer, so the connection object lives as long as the caller does, and asks it anew
    // at each call.
    caller.relayed = [peer] { return relayed(*peer); };
    core::long_tasks().spawn(peer->executor(),
                             serve_browser_channel(std::move(*permit), std::move(caller),
                                                   std::move(browser_side), std::move(inbound)),
                             "Browser channel");
    return;
  }
  // Installs the message and close handlers before the task is spawned, as ChannelIo::create()
  // requires.
  auto io = ChannelIo::create(channel, peer->executor());
  core::long_tasks().spawn(
      peer->executor(), serve_tls_channel(std::move(*permit), std::move(io), bridge, peer, channel),
      "Link channel");
}

}  // namespace

asio::awaitable<ice::Settings> ice_settings(const std::vector<IceServer>& servers, bool controlling,
                                            bool relay_only) {
  ice::Settings settings;
  settings.controlling = controlling;
  settings.relay_only = relay_only;
  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  // A name that resolves to both families serves both: each base is asked of
  // a server of its own family. The first STUN URL that resolves is the one.
  bool stun_found = false;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      const auto parsed = parse_url(url);
      // Only STUN stops at the first server that resolves; every usable TURN URL is still added.
      if (!parsed || (!parsed->turn && stun_found)) continue;
      if (parsed->turn && (server.username.empty() || server.credential.empty())) continue;
      boost::system::error_code error;
      const auto found =
          co_await resolver.async_resolve(parsed->host, std::to_string(parsed->port),
                                          asio::redirect_error(asio::use_awaitable, error));
      if (error || found.empty()) continue;  // an unknown server is no server
      bool ipv4_taken = false;
      bool ipv6_taken = false;
      for (const auto& entry : found) {
        const auto address = entry.endpoint().address();
        // One address per family is kept: results of IPv4, IPv4, IPv6 give two entries, from the
        // first and the third.
        bool& taken = address.is_v4() ? ipv4_taken : ipv6_taken;
        if (taken) continue;
        taken = true;
        if (parsed->turn) {
          ice::Relay& relay = settings.relays.emplace_back();
          relay.address = address.to_string();
          relay.port = parsed->port;
          relay.username = server.username;
          relay.password = server.credential;
        } else {
          settings.stun.emplace_back(address.to_string(), parsed->port);
        }
      }
      // Set after the address loop, so the chosen server can supply both families. A name that
      // fails to resolve does not get here, and the next STUN URL has its turn.
      if (!parsed->turn) stun_found = true;
    }
  }
  // libnice hands every datagram from a TURN server's address and port to that
  // allocation, so a STUN server at the same place never gets its answers
  // through and its discovery waits out every retransmission. The allocation
  // reports the mapped address itself.
  std::erase_if(settings.stun, [&settings](const auto& stun) {
    // Runs after all servers are read, since a TURN entry may follow the STUN entry it displaces.
    // Comparing resolved addresses also matches servers listed under different names.
    return std::any_of(settings.relays.begin(), settings.relays.end(), [&stun](const auto& relay) {
      return relay.address == stun.first && relay.port == stun.second;
    });
  });
  co_return settings;
}

// ---- Link -----------------------------------------------------------------------

Link::Link(std::shared_ptr<PeerConnection> peer_connection, std::vector<turn_tls::Gateway> made)
    : peer(std::move(peer_connection)),
      gateways(std::move(made)),
      ready(peer->executor()),
      closed(peer->executor()) {}

Link Link::over(std::shared_ptr<PeerConnection> peer, std::optional<DevicePair> device,
                std::optional<LinkBridge> bridge, std::vector<turn_tls::Gateway> gateways) {
  Link link(peer, std::move(gateways));
  // Handlers capture setters, not the link: the setters share the flag's state and stay valid when
  // the link is moved out to the caller.
  peer->on_state = [closed = link.closed.setter()](PeerState state) {
    if (state == PeerState::kFailed || state == PeerState::kClosed) closed.set();
  };
  if (bridge) {
    // One semaphore per link, shared by all calls of the handler, so the limit covers TLS and
    // browser channels together.
    auto permits = std::make_shared<core::AsyncSemaphore>(kChannelPermits);
    // The peer stores this handler, so a strong pointer to it in here would keep the peer alive
    // for good.
    peer->on_channel = [device = std::move(device), bridge = std::move(*bridge), permits,
                        weak = std::weak_ptr(peer)](std::shared_ptr<DataChannel> channel) {
      admit(channel, device, bridge, permits, weak);
    };
    // The home creates the ready channel and the client below recognises it by label. Its opening
    // is the whole signal; neither side needs to send anything on it.
    auto ready_channel = peer->create_channel(std::string(kReadyLabel));
    ready_channel->on_open = [ready = link.ready.setter()] { ready.set(); };
  } else {
    peer->on_channel = [ready = link.ready.setter()](std::shared_ptr<DataChannel> channel) {
      if (channel->label() == kReadyLabel) {
        channel->on_open = [ready] { ready.set(); };
      } else {
        // A client serves no channels, so it closes any that the home announces besides the ready
        // channel.
        channel->close();
      }
    };
  }
  return link;
}

asio::awaitable<Link> Link::new_inner(std::vector<IceServer> servers,
                                      std::optional<DevicePair> device,
                                      std::optional<LinkBridge> bridge, bool relay_only) {
  // Checked first, so that a relay-only link without usable credentials fails before any gateway
  // or name lookup.
  if (relay_only && !relay_usable(servers)) {
    throw Error("The home host did not provide enabled relay credentials");
  }
  // The provider's TLS TURN service is reached through a loopback gateway; a
  // gateway that cannot be opened is simply missing. Should anything below
  // fail, the gateways made go with `prepared`.
  auto prepared = co_await turn_tls::prepare(std::move(servers));
  // The side with a bridge, the home, takes the controlling role in ICE; the client is controlled.
  const auto settings = co_await ice_settings(prepared.servers, bridge.has_value(), relay_only);
  auto peer = PeerConnection::create(co_await asio::this_coro::executor, settings);
  co_return over(std::move(peer), std::move(device), std::move(bridge),
                 std::move(prepared.gateways));
}

asio::awaitable<Link> Link::with_relay_policy(std::vector<IceServer> servers, bool relay_only) {
  co_return co_await new_inner(std::move(servers), std::nullopt, std::nullopt, relay_only);
}

Link::~Link() {
  // A moved-from link has an empty peer and nothing to close.
  if (!peer) return;
  // The close runs on the peer connection's strand; the drop does not wait.
  const auto executor = peer->executor();
  // The posted function owns the peer, which keeps it alive until close() has run. The executor is
  // fetched beforehand because the peer is moved away within this call.
  asio::post(executor, [closing = std::move(peer)] { closing->close(); });
  gateways.clear();
}

asio::awaitable<std::string> Link::local(bool offer) const {
  const std::string description = co_await peer->local_description(offer, 6s);
  co_return public_sdp(description);
}

asio::awaitable<void> Link::wait_ready() const {
  // Created once outside the loop, so the 40 s cover all rounds together and a wake does not
  // extend them.
  asio::steady_timer deadline(co_await asio::this_coro::executor, 40s);
  for (;;) {
    // Tested before closed, so a link on which both flags are set still counts as ready.
    if (ready.value()) co_return;
    if (closed.value()) throw Error("Encrypted connection closed");
    // changed() returns at once for a stuck flag, so without this check the loop would spin
    // without ever waiting.
    if (ready.stuck() || closed.stuck()) throw Error("The connection's state can no longer change");
    // Indexes 0 and 1 mean that a flag woke the wait, and the loop reads both again; index 2 is
    // the deadline.
    const auto woke =
        co_await (ready.changed() || closed.changed() || deadline.async_wait(asio::use_awaitable));
    if (woke.index() == 2) throw Fault::deadline("The connection was not ready in time");
  }
}

bool relayed(const PeerConnection& peer) {
  const auto pair = peer.relayed();
  // An empty answer means that no pair is selected yet and counts as relayed, the same rule that
  // charge() applies to the channel's bytes.
  return !pair || *pair;
}

}  // namespace direct::connect
