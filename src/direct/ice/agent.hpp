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
    kDatagrams,  // `datagrams` came from the peer, in this order
  };
  Kind kind;
  bool relayed = false;
  std::vector<std::vector<std::uint8_t>> datagrams;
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

  // Gathers once; kGathered tells the end. Given relays on loopback and
  // elsewhere, it first gathers without those on loopback, and with every
  // setting only when that brought no relay.
  void gather();
  Credentials credentials() const;
  // Whole "a=candidate:" lines of what was gathered.
  std::vector<std::string> candidates() const;
  // The other side's credentials and "a=candidate:" lines, applied once
  // gathering has ended: libnice pairs the candidates found after the remote
  // ones without its relay-only rule, and would check from the host bases.
  void set_remote(const Credentials& credentials, const std::vector<std::string>& candidates);
  // Datagrams to the peer over the selected pair, in one call into the
  // library; dropped before there is a pair, or when the socket is full.
  void send(std::span<const std::vector<std::uint8_t>> datagrams);
  // Stops the reports and releases the library's agent on its thread, after
  // removing its TURN allocations. Returns at once.
  void close();

  // How many agents the library still holds, closing ones included.
  static std::size_t alive();

  struct Bridge;

 private:
  // What a second gathering needs should the first one, without the relays on
  // this machine, end without a relay.
  struct Fallback {
    boost::asio::any_io_executor executor;
    Settings settings;
  };
  bool fall_back();

  Bridge* bridge_ = nullptr;          // owned by the library's thread once released
  std::shared_ptr<Handler> handler_;  // the bridges hold it weakly
  std::unique_ptr<Fallback> fallback_;
  std::optional<std::pair<Credentials, std::vector<std::string>>> remote_;  // until gathered
  bool gathered_ = false;
  bool closed_ = false;
};

}  // namespace direct::ice
