#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "direct/direct.hpp"

namespace core::fetch {
class Client;
}

namespace direct {

class LineReader;

// The coordination service's HTTP client with the program's settings: no
// redirects, 12 s per exchange, 5 s to connect, the system's roots plus the
// anchors of VORLIN_EXTRA_CA_FILE. Throws when that file cannot be used.
std::shared_ptr<const core::fetch::Client> http();

// The one client of the coordination service: builds, signs and posts one
// envelope and answers the service's reply. A Coord belongs to one task.
struct Coord {
  std::shared_ptr<const core::fetch::Client> client;
  Grant grant;
  std::optional<core::crypto::Key> key;  // the home's; absent in the client modes
  LineReader* signer = nullptr;          // the host application's signatures

  // The home's client: the settings' HTTP client, a host grant and the home key.
  static Coord home(Grant grant, core::crypto::Key key);

  // Posts `op` with the session and body; the whole reply when its "ok" is true.
  // Throws Fault (an HTTP kind) for transport failures, time-outs and statuses
  // outside 2xx, Error for a refused or oversized reply, and the signing
  // exchange's errors. A cancelled caller ends the exchange within about a second.
  boost::asio::awaitable<nlohmann::json> send(std::string op, std::optional<std::string> session,
                                              nlohmann::json body);
};

}  // namespace direct
