#pragma once
// Test support: a small internet of the test's own. Each host is a network and a
// mount namespace joined to one segment (a bridge in a namespace of its own) by
// a veth pair, with public test addresses (192.88.99.N/24, 3fff::N/64), a default
// route over it and its own /etc/hosts naming every host "<name>.lab.test". The
// host "turn" runs Debian's coturn: STUN and TURN on UDP 3478 and 443, TURN over
// TLS on TCP 443 with a certificate for "turn.lab.test" from a test CA, and REST
// credentials (a shared secret). Needs root, as CI has; nothing touches the
// network of the machine itself.
//
// Everything the lab started ends with it: the processes holding the namespaces
// and coturn are killed, which removes the namespaces. Should the test process
// die first, the holders see their input end and exit, and coturn is killed
// with the thread that made the lab: make the lab on the thread that keeps it
// (the test's own), not on a helper thread that ends earlier.
//
//   test::lab::Lab lab({"home", "peer"});
//   lab.host("home").drop_udp(lab.turn());               // only TCP to coturn is left
//   const auto result = lab.host("peer").run({"/usr/bin/curl", ...});
//   std::thread([&] { test::lab::Inside inside(lab.host("home")); ... }).join();
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "support/process.hpp"
#include "support/server.hpp"

namespace test::lab {

class Process;

class Host {
 public:
  const std::string& name() const { return name_; }
  std::string domain() const { return name_ + ".lab.test"; }
  const std::string& ipv4() const { return ipv4_; }
  const std::string& ipv6() const { return ipv6_; }

  // The argument vector that runs `argv` inside the host (through nsenter).
  std::vector<std::string> command(std::vector<std::string> argv) const;
  // Runs a program inside to completion.
  RunResult run(const std::vector<std::string>& argv) const;
  // The launch of a processes::Child that runs `launch`'s program inside.
  processes::Launch launch(processes::Launch launch) const;
  // Drops every datagram this host sends to `to`'s addresses, or only those to
  // that UDP port (nftables), so that only the other ways remain.
  void drop_udp(const Host& to, int port = 0) const;

  pid_t holder() const;  // a process in the host's namespaces

 private:
  friend class Lab;
  std::string name_, ipv4_, ipv6_;
  std::shared_ptr<Process> holder_;
};

// Moves the calling thread into a host until it is destroyed: its new sockets,
// the threads and child processes it starts meanwhile (they stay there), and
// the /etc/hosts it resolves names with. Throws when the host cannot be entered.
class Inside {
 public:
  explicit Inside(const Host& host);
  ~Inside();
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  void restore();

  int network_ = -1;
  int mounts_ = -1;
  int directory_ = -1;
};

struct Credentials {
  std::string username;  // "<expiry>:<user>"
  std::string password;  // base64 of HMAC-SHA1(secret, username)
};

class Lab {
 public:
  // The named hosts (for example "home", "peer") and the host "turn" with
  // coturn running. Throws with the failing step when the lab cannot be built.
  explicit Lab(std::vector<std::string> hosts);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  const Host& host(std::string_view name) const;
  const Host& turn() const { return host("turn"); }

  // The test CA that issued coturn's certificate (PEM), and the folder of the
  // lab's own files, removed with it.
  std::filesystem::path ca_file() const;
  const std::filesystem::path& folder() const;

  static constexpr std::string_view kRealm = "lab.test";
  static constexpr int kTurnPort = 3478;
  static constexpr int kTlsPort = 443;
  // REST credentials for the TURN server, valid for `lifetime`.
  Credentials credentials(std::string_view user = "lab",
                          std::chrono::seconds lifetime = std::chrono::hours(1)) const;
  // What coturn has written so far.
  std::string turn_log() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> parts_;
};

}  // namespace test::lab
