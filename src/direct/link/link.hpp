#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "direct/direct.hpp"
#include "direct/ice/agent.hpp"
#include "direct/ice/turn_tls.hpp"
#include "direct/link/peer.hpp"

struct App;
namespace core::http {
class Router;
}  // namespace core::http

// One WebRTC peer connection of one remote-access session: the ready channel,
// the readiness and closed flags, the admission of the client's channels and
// their tasks, and the close on drop.
namespace direct::connect {

constexpr std::string_view kReadyLabel = "tamorix-ready-v1";
constexpr std::string_view kTlsPrefix = "tamorix-tls-v1-";
constexpr std::string_view kBrowserV1Prefix = "tamorix-browser-v1-";
constexpr std::string_view kBrowserV2Prefix = "tamorix-browser-v2-";
constexpr std::size_t kChannelPermits = 8;

// A boolean that only ever turns true, with change notification. The setting
// ends are held by handlers; the link holds the watching end. Strand-bound.
class Flag {
 public:
  struct State {
    // The timer never expires: cancelling it is the notification.
    explicit State(const boost::asio::any_io_executor& executor)
        : signal(executor, boost::asio::steady_timer::time_point::max()) {}
    bool value = false;
    std::size_t setters = 0;
    boost::asio::steady_timer signal;
  };
  class Setter {
   public:
    explicit Setter(std::shared_ptr<State> state);
    Setter(const Setter& other);
    Setter& operator=(const Setter&) = delete;
    ~Setter();
    void set() const;

   private:
    std::shared_ptr<State> state_;
  };

  explicit Flag(const boost::asio::any_io_executor& executor)
      : state_(std::make_shared<State>(executor)) {}
  Setter setter() const { return Setter(state_); }
  bool value() const { return state_->value; }
  // Whether no setter is left to change it.
  bool stuck() const { return !state_->value && state_->setters == 0; }
  // Completes once the flag is true or no setter is left.
  boost::asio::awaitable<void> changed() const;

 private:
  std::shared_ptr<State> state_;
};

struct DevicePair {
  std::string id;
  std::string key;
};

// Where a home link's TLS channels lead, and the state they charge.
struct LinkBridge {
  std::shared_ptr<App> app;
  boost::asio::ip::tcp::endpoint target;
  // Where a browser's calls run; a link without it refuses browser channels.
  std::shared_ptr<const core::http::Router> router;
};

// Whether a home link admits a channel of this label.
bool admitted_label(std::string_view label, bool browser_session);

// The ICE settings of a prepared server list: the first STUN server, every TURN
// server over UDP with its credentials; "turns:" needs a gateway and is left
// out. Host names are resolved. Throws for a refused setting.
boost::asio::awaitable<ice::Settings> ice_settings(const std::vector<IceServer>& servers,
                                                   bool controlling, bool relay_only);

class Link {
 public:
  // The home's link (with a bridge) or a client's (without); `relay_only`
  // needs a TURN server with credentials. Runs on the caller's strand.
  static boost::asio::awaitable<Link> new_inner(std::vector<IceServer> servers,
                                                std::optional<DevicePair> device,
                                                std::optional<LinkBridge> bridge, bool relay_only);
  static boost::asio::awaitable<Link> with_relay_policy(std::vector<IceServer> servers,
                                                        bool relay_only);
  // A link over a peer connection made by the caller (the other constructors
  // and tests that choose their own interfaces).
  static Link over(std::shared_ptr<PeerConnection> peer, std::optional<DevicePair> device,
                   std::optional<LinkBridge> bridge, std::vector<turn_tls::Gateway> gateways = {});

  Link(Link&& other) noexcept = default;
  Link& operator=(Link&&) = delete;
  Link(const Link&) = delete;
  ~Link();  // closes the peer connection on its strand, without waiting

  // This side's description with public candidates only.
  boost::asio::awaitable<std::string> local(bool offer) const;
  // Within 40 s: success once ready; "Encrypted connection closed" once closed.
  boost::asio::awaitable<void> wait_ready() const;

  std::shared_ptr<PeerConnection> peer;
  // The TURN-over-TLS gateways made for this link; dropping one stops it.
  std::vector<turn_tls::Gateway> gateways;
  Flag ready;
  Flag closed;

 private:
  Link(std::shared_ptr<PeerConnection> peer_connection, std::vector<turn_tls::Gateway> made);
};

// Whether the session counts as relayed: also while no pair is selected.
bool relayed(const PeerConnection& peer);

}  // namespace direct::connect
