#pragma once
// Test support: a stand-in for the coordination service. One HTTPS POST
// /api/direct on 127.0.0.1 with a test CA. It checks every envelope it receives
// on its own (the signed text rebuilt here, the DER signatures checked with the
// grant's certificate or the device key), keeps the clients' requests per home
// and hands them to that home's polls, passes offers and answers through
// per-session mailboxes, answers "turn-credentials" with REST credentials for
// the four provider URLs and "probe" with ok. Faults replace its answers.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp.hpp"

namespace test {

class Coordination {
 public:
  // One envelope as the stand-in received it.
  struct Received {
    std::string op;
    std::optional<std::string> session;  // lowercase
    std::string role;                    // the grant's role
    std::string route;                   // the home fingerprint the grant names
    std::string body;
    std::optional<std::string> refusal;  // why the check failed; none when it passed
    nlohmann::json envelope;
    std::string text;  // the request body as sent
    std::chrono::steady_clock::time_point at;
  };
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
  };
  // Answers a request instead of the service when it gives a reply.
  using Fault = std::function<std::optional<Reply>(const Received&)>;

  Coordination();
  ~Coordination();
  Coordination(const Coordination&) = delete;
  Coordination& operator=(const Coordination&) = delete;

  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // VORLIN_COORDINATION_URL and VORLIN_EXTRA_CA_FILE for a child process.
  std::map<std::string, std::optional<std::string>> environment() const;
  // The same in this process's environment.
  void install() const;

  void fault(Fault fault);
  // Keeps delivered requests pending, so that every poll repeats them.
  void repeat_requests(bool repeat);
  // Adds a request envelope to the home's pending list, as if a client posted it.
  void queue_request(const std::string& fingerprint, nlohmann::json envelope);

  std::vector<Received> received() const;
  std::vector<Received> received(const std::string& op) const;
  // Waits until `count` envelopes of `op` arrived.
  bool wait_for(const std::string& op, std::size_t count, std::chrono::milliseconds timeout) const;
  std::string turn_secret() const { return "stand-in turn secret"; }

  // Named faults of the service.
  static Fault always(Reply reply);
  static Reply declined();                        // {"ok":false}
  static Reply text_ok();                         // {"ok":"true"}
  static Reply status(unsigned code);             // 302 (with a Location) or another status
  static Reply sized(std::size_t bytes);          // {"ok":true,...} padded to exactly `bytes`
  static Reply slow(std::chrono::milliseconds);   // {"ok":true} after the delay
  static Reply messages(nlohmann::json entries);  // {"ok":true,"messages":entries}

  struct State;

 private:
  std::shared_ptr<State> state_;
  TempDir files_;
  std::filesystem::path ca_file_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace test
