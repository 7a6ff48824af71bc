// The relay end to end with the real programs: Debian's sshd on a "relay" host
// and the server with the real caddy and ssh at "home", each in a network
// namespace of the test's own joined by a veth pair; a client on the relay host
// reaches the library through the reverse tunnel and the home's proxy.
//
// Login: root, allowed by the test sshd's own configuration with
// "PermitRootLogin prohibit-password" (no user is created on the machine). ssh
// reads known_hosts below the login user's home from the password database, not
// from $HOME, so the server runs in a mount namespace of its own in which a
// temporary folder is mounted over /root.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "support/https.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp.hpp"
#include "transport/state.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRelayAddress = "192.88.99.1";
constexpr const char* kHomeAddress = "192.88.99.2";

// Runs a program to completion and fails the test when it does not succeed.
std::string must(const std::vector<std::string>& argv) {
  const test::RunResult result = test::run(argv);
  EXPECT_EQ(result.status, 0) << argv[0] << " " << argv[1] << ": " << result.err;
  return result.out;
}

// A network namespace with nothing in it but a process that holds it open; the
// test enters it for single commands through nsenter.
class HeldNamespace {
 public:
  HeldNamespace() {
    processes::Launch launch;
    launch.program = "/usr/bin/unshare";
    launch.args = {"--net", "/bin/sleep", "600"};
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_ = processes::spawn(launch, null, null);
    ::close(null);
    // unshare execs sleep once the namespace exists.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline &&
           fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe") != "/usr/bin/sleep") {
      std::this_thread::sleep_for(10ms);
    }
  }
  ~HeldNamespace() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  HeldNamespace(const HeldNamespace&) = delete;
  HeldNamespace& operator=(const HeldNamespace&) = delete;

  pid_t pid() const { return pid_; }
  // The argument vector that runs `argv` inside the namespace.
  std::vector<std::string> inside(std::vector<std::string> argv) const {
    argv.insert(argv.begin(),
                {"/usr/bin/nsenter", "--net=/proc/" + std::to_string(pid_) + "/ns/net"});
    return argv;
  }

 private:
  pid_t pid_ = -1;
};

std::string public_key(const fs::path& key) {
  std::string text = processes::read_text(key.string() + ".pub");
  return text.substr(0, text.find(' ', text.find(' ') + 1));  // type and key, no comment
}

TEST(RelayEndToEnd, APublicRequestCrossesTheTunnelAndTheProxy) {
  for (const char* program : {"/usr/sbin/sshd", "/usr/bin/caddy", "/usr/bin/ssh"}) {
    ASSERT_TRUE(fs::exists(program)) << program << " is missing: run scripts/deps";
  }
  // The home network first: the test's thread, and everything it starts, live in it.
  test::NetworkNamespace home({});
  ASSERT_TRUE(home.entered() && home.failure().empty()) << home.failure();
  HeldNamespace relay;
  const std::string relay_pid = std::to_string(relay.pid());
  must({"/usr/sbin/ip", "link", "add", "home0", "type", "veth", "peer", "name", "relay0", "netns",
        relay_pid});
  must({"/usr/sbin/ip", "addr", "add", std::string(kHomeAddress) + "/24", "dev", "home0"});
  must({"/usr/sbin/ip", "link", "set", "home0", "up"});
  must(relay.inside({"/usr/sbin/ip", "link", "set", "lo", "up"}));
  must(relay.inside(
      {"/usr/sbin/ip", "addr", "add", std::string(kRelayAddress) + "/24", "dev", "relay0"}));
  must(relay.inside({"/usr/sbin/ip", "link", "set", "relay0", "up"}));

  // The relay host: sshd with a host key, the home's login key and forwarding on.
  test::TempDir dir;
  must({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "host_key").string()});
  must(
      {"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (dir / "login_key").string()});
  processes::write_text(dir / "authorized_keys", public_key(dir / "login_key") + "\n");
  processes::write_text(dir / "sshd_config", "ListenAddress " + std::string(kRelayAddress) + "\n" +
                                                 "HostKey " + (dir / "host_key").string() + "\n" +
                                                 "AuthorizedKeysFile " +
                                                 (dir / "authorized_keys").string() +
                                                 "\n"
                                                 "PermitRootLogin prohibit-password\n"
                                                 "PasswordAuthentication no\n"
                                                 "KbdInteractiveAuthentication no\n"
                                                 "UsePAM no\n"
                                                 "StrictModes no\n"
                                                 "AllowTcpForwarding yes\n"
                                                 "PidFile none\n");
  // sshd refuses to start without its privilege separation folder.
  fs::create_directories("/run/sshd");
  processes::Launch sshd_launch;
  sshd_launch.program = "/usr/bin/nsenter";
  sshd_launch.args = {"--net=/proc/" + relay_pid + "/ns/net", "/usr/sbin/sshd", "-D", "-e", "-f",
                      (dir / "sshd_config").string()};
  processes::Child sshd(sshd_launch);

  // The home: a certificate for the public name from a test CA, the login key,
  // the relay's host key as known, and the relay settings.
  test::TestAuthority authority(dir / "ca.pem");
  authority.issue(dir / "cert.pem", dir / "tls_key.pem", "relay.lab.test", "DNS:relay.lab.test");
  fs::create_directories(dir / "root" / ".ssh");
  processes::write_text(dir / "root" / ".ssh" / "known_hosts",
                        std::string(kRelayAddress) + " " + public_key(dir / "host_key") + "\n");
  fs::create_directories(dir / "state");
  Config config = Config::fresh();
  config.public_origin = "https://relay.lab.test";
  config.transport = transport::Settings{std::string("root@") + kRelayAddress, dir / "login_key",
                                         dir / "cert.pem", dir / "tls_key.pem", std::nullopt};
  save_config(dir / "state", config);
  processes::write_script(dir / "home-server",
                          "exec /usr/bin/unshare --mount --propagation private /bin/sh -c "
                          "'mount --bind \"$0\" /root && exec \"$@\"' '" +
                              (dir / "root").string() + "' '" + processes::binary().string() +
                              "' \"$@\"");
  test::ServerProcess::Options options;
  options.binary = dir / "home-server";
  options.state = dir / "state";
  options.environment = {
      {"HOME", "/root"}, {"XDG_CONFIG_HOME", std::nullopt}, {"XDG_DATA_HOME", std::nullopt}};
  test::ServerProcess server(options);

  // From the relay host, its loopback port 19475 leads home once the tunnel and
  // the proxy are up.
  const std::vector<std::string> client =
      relay.inside({"/usr/bin/curl", "-sS", "-i", "--max-time", "5", "--resolve",
                    "relay.lab.test:19475:127.0.0.1", "--cacert", (dir / "ca.pem").string(),
                    "https://relay.lab.test:19475/api/auth/mode"});
  test::RunResult answer;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  do {
    answer = test::run(client);
    if (answer.status == 0) break;
    std::this_thread::sleep_for(200ms);
  } while (std::chrono::steady_clock::now() < deadline);
  if (answer.status != 0) {
    sshd.signal(SIGTERM);
    FAIL() << answer.err << "\nserver:\n"
           << server.stderr_text() << "\nsshd:\n"
           << sshd.finish(5000ms).err;
  }
  const auto split = answer.out.find("\r\n\r\n");
  ASSERT_NE(split, std::string::npos) << answer.out;
  std::string head = answer.out.substr(0, split);
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(head.substr(0, head.find("\r\n")).find(" 200"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nstrict-transport-security: max-age=31536000"), std::string::npos)
      << head;
  EXPECT_NE(head.find("\r\nreferrer-policy: no-referrer"), std::string::npos) << head;
  EXPECT_EQ(head.find("\r\nserver:"), std::string::npos) << head;
  const auto body = nlohmann::json::parse(answer.out.substr(split + 4));
  EXPECT_EQ(body["remote"], true) << body;
  EXPECT_EQ(body["origin"], "https://relay.lab.test") << body;

  EXPECT_EQ(server.stop(), 0);
}

}  // namespace
