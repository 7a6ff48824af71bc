#pragma once
// Test support: home-to-home links in the lab (support/lab.hpp) as a native
// client uses them. Each side runs on a thread of its own inside its lab host:
// "home" serves the real encrypted listener (lan::start with a home identity
// for studio.local, on 19477 inside the host) in front of the test's router and
// makes home links whose TLS channels lead to it; "peer" makes client links
// and, for each, a port on its own 127.0.0.1 whose every connection is carried
// over a fresh "tamorix-tls-v1-" channel, as the client's local proxy does. A
// curl run inside the peer reaches the listener through the link with
//   --connect-to studio.local:19477:127.0.0.1:<port> --cacert <certificate>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "direct/direct.hpp"
#include "support/lab.hpp"

struct App;
namespace core::http {
class Router;
}
namespace direct::connect {
class Link;
}

namespace test::link_lab {

// One event loop on a thread that lives inside a lab host: the sockets that
// its tasks make are the host's.
class Side {
 public:
  explicit Side(const lab::Host& host);
  ~Side();  // stops the loop
  Side(const Side&) = delete;
  Side& operator=(const Side&) = delete;

  boost::asio::any_io_executor executor() { return io_.get_executor(); }
  // Runs the coroutine on the loop and waits for it; its exception is rethrown.
  template <class T>
  T run(std::function<boost::asio::awaitable<T>()> make) {
    return boost::asio::co_spawn(io_, make(), boost::asio::use_future).get();
  }

 private:
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The two sides, the listener, and links between them.
class Homes {
 public:
  static constexpr const char* kHost = "studio.local";

  // `router` is what the listener serves (behind its boundaries). `app` is the
  // home's state; its origin must be "https://studio.local:19477".
  Homes(const lab::Lab& lab, std::shared_ptr<App> app,
        std::shared_ptr<const core::http::Router> router);
  ~Homes();  // drops the links on their loops and waits for their ICE agents
  Homes(const Homes&) = delete;
  Homes& operator=(const Homes&) = delete;

  Side& home() { return home_; }
  Side& peer() { return peer_; }
  // The home certificate (PEM file) that curl trusts.
  const std::filesystem::path& certificate() const { return certificate_; }

  struct Joined {
    std::uint16_t port = 0;  // the peer's local port carried over the link
    bool home_relayed = false;
    bool peer_relayed = false;
    std::size_t home_gateways = 0;  // TURN-over-TLS gateways of the home link
  };
  // A home link and a client link with the servers, offer and answer
  // exchanged, both ready; the home link's TLS channels lead to `target`
  // (default: the listener). Throws what the links throw.
  Joined join(const std::vector<direct::connect::IceServer>& servers, bool relay_only,
              std::optional<boost::asio::ip::tcp::endpoint> target = std::nullopt);
  // Drops every link (the close runs on each side's loop).
  void drop();

  // The argument vector of a curl run inside the peer that GETs `path` through
  // the link at `port`; `extra` goes before the URL.
  std::vector<std::string> curl(std::uint16_t port, const std::string& path,
                                std::vector<std::string> extra = {}) const;

 private:
  struct Links;
  const lab::Lab& lab_;
  Side home_;
  Side peer_;
  std::shared_ptr<App> app_;
  std::filesystem::path certificate_;
  std::unique_ptr<Links> links_;
};

}  // namespace test::link_lab
