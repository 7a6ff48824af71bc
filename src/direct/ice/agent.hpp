#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

// Full ICE over UDP for one component (libnice), answered on the owner's
// executor. The library runs on a thread of its own; nothing of ours is touched
// there: every report is copied and posted to the owner.
namespace direct::ice {

// A TURN server over UDP, by numeric address.
struct Relay {
  std::string address;
  std::uint16_t port = 0;
  std::string username;
  std::string password;
};

struct Settings {
  bool controlling = true;
  // Only relayed candidates are gathered.
  bool relay_only = false;
  // Numeric local addresses to gather on; empty: every interface but loopback.
  std::vector<std::string> interfaces;
  // STUN servers by numeric address, at most one per address family.
  std::vector<std::pair<std::string, std::uint16_t>> stun;
  // TURN servers; a server of both families appears once per family.
  std::vector<Relay> relays;
};

struct Credentials {
  std::string ufrag;
  std::string pwd;
};

struct IceEvent {
  enum class Kind {
    kGathered,   // candidate gathering is complete
    kConnected,  // a working pair; datagrams can flow
    kFailed,     // no pair works, or consent was lost: final
    kSelected,   // a pair was selected; `relayed` tells whether it uses a relay
    kDatagram,   // `data` came from the peer
  };
  Kind kind;
  bool relayed = false;
  std::vector<std::uint8_t> data;
};

class Agent {
 public:
  using Handler = std::function<void(IceEvent)>;

  // Reports reach `handler` on `executor` (a strand of the owner) until close().
  // Throws std::runtime_error when the library refuses a setting.
  Agent(boost::asio::any_io_executor executor, const Settings& settings, Handler handler);
  // Closes when close() was not called.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  void gather();
  Credentials credentials() const;
  // Whole "a=candidate:" lines of what was gathered.
  std::vector<std::string> candidates() const;
  // The other side's credentials and "a=candidate:" lines; false when none of
  // the lines could be used.
  bool set_remote(const Credentials& credentials, const std::vector<std::string>& candidates);
  // One datagram to the peer over the selected pair; dropped before there is one.
  void send(std::span<const std::uint8_t> datagram);
  // Stops the reports and releases the library's agent on its thread, after
  // removing its TURN allocations. Returns at once.
  void close();

  // How many agents the library still holds, closing ones included.
  static std::size_t alive();

  struct Bridge;

 private:
  Bridge* bridge_;                    // owned by the library's thread once close() ran
  std::shared_ptr<Handler> handler_;  // the bridge holds it weakly
  bool closed_ = false;
};

}  // namespace direct::ice
