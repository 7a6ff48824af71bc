// The test lab itself: its hosts reach each other by name on public test
// addresses, coturn answers STUN and TURN with REST credentials and TLS with the
// test CA's certificate, a host can lose its UDP path, and nothing is left
// behind once the lab ends.
#include "support/lab.hpp"

#include <netdb.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.hpp"
#include "support/turn.hpp"

namespace {

using test::lab::Inside;
using test::lab::Lab;

// The addresses the host's resolver gives for a name, as text.
std::vector<std::string> resolve(const std::string& name) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    if (::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text);
    }
  }
  ::freeaddrinfo(found);
  return addresses;
}

TEST(Lab, HostsResolveEachOtherAndCoturnAnswersStunAndTurn) {
  Lab lab({"home"});
  const auto& home = lab.host("home");
  const auto& turn = lab.turn();
  Inside inside(home);

  const auto addresses = resolve("turn.lab.test");
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), turn.ipv4()), addresses.end());
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), turn.ipv6()), addresses.end());
  EXPECT_TRUE(resolve("example.com").empty()) << "only the lab's names resolve";

  struct Case {
    std::string server;
    std::string mapped_prefix;
    std::string relayed_prefix;
  };
  const std::vector<Case> cases = {
      {turn.ipv4(), home.ipv4() + ":", turn.ipv4() + ":"},
      // Without REQUESTED-ADDRESS-FAMILY the relay is IPv4 whatever the way in.
      {turn.ipv6(), "[" + home.ipv6() + "]:", turn.ipv4() + ":"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.server);
    test::turn::Client client(item.server, Lab::kTurnPort);
    EXPECT_EQ(client.binding().rfind(item.mapped_prefix, 0), 0u);
    const auto credentials = lab.credentials("home");
    EXPECT_EQ(
        client.allocate(credentials.username, credentials.password).rfind(item.relayed_prefix, 0),
        0u);
    client.release();
  }

  // A password made with another secret is refused.
  test::turn::Client client(turn.ipv4(), Lab::kTurnPort);
  try {
    client.allocate(lab.credentials("home").username, "d3JvbmcgcGFzc3dvcmQ=");
    ADD_FAILURE() << "allocated with a wrong password";
  } catch (const test::turn::Refused& refused) {
    EXPECT_EQ(refused.code, 401);
  }
}

TEST(Lab, TheTlsPortPresentsTheTestAuthoritysCertificate) {
  Lab lab({"home"});
  const auto result =
      lab.host("home").run({"/usr/bin/openssl", "s_client", "-connect", "turn.lab.test:443",
                            "-servername", "turn.lab.test", "-verify_hostname", "turn.lab.test",
                            "-CAfile", lab.ca_file().string(), "-verify_return_error", "-brief"});
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.err.find("Verification: OK"), std::string::npos) << result.err;
}

TEST(Lab, DroppedUdpLeavesTcpToTheSameHost) {
  Lab lab({"home"});
  const auto& home = lab.host("home");
  home.drop_udp(lab.turn(), Lab::kTurnPort);
  Inside inside(home);
  test::turn::Client client(lab.turn().ipv4(), Lab::kTurnPort);
  EXPECT_THROW(client.binding(), std::runtime_error);
  const auto tls = home.run({"/usr/bin/openssl", "s_client", "-connect", "turn.lab.test:443",
                             "-CAfile", lab.ca_file().string(), "-brief"});
  EXPECT_EQ(tls.status, 0) << tls.err;
}

TEST(Lab, EndsEveryProcessItStarted) {
  std::vector<pid_t> processes;
  {
    Lab lab({"home", "peer"});
    for (const char* name : {"home", "peer", "turn"}) processes.push_back(lab.host(name).holder());
    processes.push_back(std::stoi(processes::read_text(lab.folder() / "turn.pid")));
  }
  for (const pid_t pid : processes) {
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
  }
}

}  // namespace
