#pragma once
// Test support: a home with remote access in the lab's host "home": the
// encrypted listener on 19477 (GET /api/status, GET /blob of `blob` bytes, a
// remote-only GET /api/tracks, GET /api/stream/<any id> of `kSong` bytes with
// ranges), the polling loop (polls 100 ms apart) with the
// server's routes, the coordination stand-in handing out coturn's credentials,
// and the native client mode driven like a host application. Make it on the
// test's thread, after the lab: the thread stays inside "home".
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "direct/connect.hpp"
#include "direct/diagnostics.hpp"
#include "direct/direct.hpp"
#include "direct/link/link.hpp"
#include "support/coordination.hpp"
#include "support/home.hpp"
#include "support/io.hpp"
#include "support/lab.hpp"
#include "support/process.hpp"

namespace core::http {
class Router;
}  // namespace core::http

namespace test {

class RemoteHome {
 public:
  static constexpr const char* kOrigin = "https://studio.local:19477";
  static constexpr std::size_t kSong = 4 << 20;

  // The router that answers a browser session's calls, made for the home's
  // App; the listener's own routes when none is given.
  using Routes = std::function<std::shared_ptr<const core::http::Router>(std::shared_ptr<App>)>;
  RemoteHome(lab::Lab& lab, std::size_t blob, Routes browser_routes = nullptr);
  ~RemoteHome();
  RemoteHome(const RemoteHome&) = delete;
  RemoteHome& operator=(const RemoteHome&) = delete;

  // A paired computer: its row on the home and its device grant.
  struct Computer {
    core::crypto::Key key;
    std::string device;
    direct::Grant grant;
  };
  Computer pair_computer();
  // The row of a device whose key (hexadecimal DER) is held elsewhere; its grant.
  direct::Grant pair_device(const std::string& device, const std::string& key_hex);

  // `vorlin --direct-client` inside the host, standard input from the test.
  std::unique_ptr<processes::Child> start_client() const;
  // Plays the host application up to "ready" (or the mode's end): writes the
  // saved approval and signs every request. The lines read so far.
  std::vector<nlohmann::json> drive_until_ready(processes::Child& child, const Computer& computer,
                                                bool relay_only) const;
  // curl for https://studio.local:19477 + path, through the proxy on `port`,
  // or straight to the listener without one.
  processes::Outcome curl(std::optional<std::uint16_t> port, const std::string& path,
                          const std::vector<std::string>& options = {}) const;

  App& app() { return **home_; }
  const std::string& fingerprint() const { return fingerprint_; }
  Coordination& service() { return *service_; }
  // The errors the routes ended with, in order.
  std::vector<std::string> errors() const;
  direct::diagnostics::Record last_attempt() const;
  // The last attempt once its link is up, or after 5 s: the client may be
  // ready a moment before the home notices.
  direct::diagnostics::Record connected_attempt() const;
  // The last attempt once it ended, or after 5 s.
  direct::diagnostics::Record ended_attempt() const;

  struct Errors {
    mutable std::mutex mutex;
    std::vector<std::string> texts;
  };

 private:
  lab::Lab& lab_;
  std::optional<Coordination> service_;
  std::filesystem::path anchors_;
  std::optional<auth_test::Home> home_;
  std::filesystem::path certificate_;
  std::string fingerprint_;
  std::shared_ptr<Errors> errors_ = std::make_shared<Errors>();
  // Lives until the process ends: the listener joined the long-task group, which
  // outlives the test.
  boost::asio::io_context& io_ = lasting_io_context();
  std::atomic<bool> polling_done_{false};
  std::thread io_thread_;
};

// A remote browser played by our own link: it posts browser-connect-request
// with `challenge` for the paired computer, answers the home's offer and waits
// until the link is ready. Throws when no offer comes within 20 s.
struct BrowserLink {
  direct::connect::Link link;
  std::string offer_op;  // the op of the envelope that carried the offer
  direct::connect::Message offer;
  std::size_t answer_size = 0;  // bytes of the answer's JSON
};
boost::asio::awaitable<BrowserLink> open_browser_link(const RemoteHome::Computer& computer,
                                                      std::string session, std::string challenge);

}  // namespace test
