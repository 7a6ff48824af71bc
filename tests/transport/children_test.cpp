// The relay at start-up and its two supervised children, with the server copied
// beside stand-in `caddy` and `ssh` scripts that log their arguments and
// environment. A public origin binds the fixed backend port, so every server runs
// in a network namespace of its own.
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/config.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "support/temp.hpp"
#include "transport/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ServerProcess;

constexpr const char* kProxyDown = "home TLS is unavailable; retrying after a short delay.";
constexpr const char* kTunnelDown = "SSH relay is unavailable; retrying after a short delay.";

// Logs one start: its time, each argument, what its standard input and output
// are, and its environment, then writes its process id.
std::string logging(const fs::path& log) {
  // The single quotes keep a path with spaces as one word in the shell.
  const std::string file = "'" + log.string() + "'";
  // Inside $( ) the shell's $$ is still the script's own id, so readlink sees the script's
  // descriptors and not the pipe of the substitution. Both are read before the braces, whose
  // redirection would make standard output the log itself. The process id is written last, so once
  // it is there the log entry for that start is complete.
  return "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1)\n"
         "{ echo \"start $(date +%s.%N)\"; for a in \"$@\"; do echo \"arg $a\"; done\n"
         "  echo \"stdin $in\"; echo \"stdout $out\"; env | sed 's/^/env /'; } >> " +
         file + "\necho $$ > " + file + ".pid\n";
}
// ... and then runs until it is killed, ignoring SIGTERM.
std::string stubborn(const fs::path& log) {
  // The loop keeps the shell itself running under the process id it logged, with no exec that
  // would replace it.
  return logging(log) + "trap '' TERM\nwhile :; do sleep 1; done";
}

// Returns what follows the prefix, in file order and over every start in the log: "arg --config"
// gives "--config" for the prefix "arg ".
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(prefix)) found.push_back(line.substr(prefix.size()));
  }
  return found;
}

// The search resumes one character after each match, so overlapping matches count too; the
// messages counted here cannot overlap.
std::size_t count(const std::string& text, const std::string& part) {
  std::size_t found = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++found;
  return found;
}

// Signal 0 delivers nothing and just tests for the process. ESRCH is required because a permission
// error would mean that it exists. A zombie still exists as well, so a true result means the child
// was also reaped.
bool gone(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Gives each test a network namespace, a folder with key and certificate files, and a state folder
// below it. A test first saves a configuration with configure, then starts the server on that
// state.
class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    // Entered before any server starts, since child processes inherit the namespace of the thread
    // that starts them.
    network_.emplace(std::vector<std::string>{});
    ASSERT_TRUE(network_->entered() && network_->failure().empty()) << network_->failure();
    processes::write_text(dir_ / "key", "key");
    ::chmod((dir_ / "key").c_str(), 0600);
    // The mode stays as write_text leaves it. The "an open key" case passes this file as the SSH
    // key and expects a refusal, so it must not become owner-only.
    processes::write_text(dir_ / "cert.pem", "cert");
    processes::write_text(dir_ / "ca.pem", "ca");
    fs::create_directories(state());
  }

  fs::path state() const { return dir_ / "state"; }

  transport::Settings settings() const {
    // The fields are given by position: relay, SSH key, certificate, TLS key and client CA. One
    // key file serves as both keys.
    return {"me@relay.example.com", dir_ / "key", dir_ / "cert.pem", dir_ / "key", std::nullopt};
  }

  // Writes the configuration the server starts with.
  void configure(std::optional<std::string> origin, std::optional<transport::Settings> relay) {
    // Begins from a fresh configuration on each call, so nothing set for an earlier case is
    // carried into the next.
    Config config = Config::fresh();
    config.public_origin = std::move(origin);
    config.transport = std::move(relay);
    save_config(state(), config);
  }

  // Runs the server (whichever executable) until it ends by itself.
  processes::Outcome run_to_end(std::vector<std::string> extra = {}, std::string program = {}) {
    processes::Launch launch;
    launch.program = std::move(program);
    launch.args = {"--state", state().string(), "--listen",
                   "127.0.0.1:" + std::to_string(test::free_port())};
    launch.args.insert(launch.args.end(), extra.begin(), extra.end());
    return processes::run(launch);
  }

  // The process id a stand-in wrote, once it is there.
  pid_t wait_for_pid(const fs::path& log) const {
    const fs::path file = log.string() + ".pid";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(file)) {
        const std::string text = processes::read_text(file);
        // The shell creates the file before echo fills it, so it can be seen empty. The final
        // newline shows that the whole number has been written.
        if (!text.empty() && text.back() == '\n') return std::stoi(text);
      }
      std::this_thread::sleep_for(20ms);
    }
    // No process id within 30 s; callers check for a value above 0 before they go on.
    return -1;
  }

  std::optional<test::NetworkNamespace> network_;
  test::TempDir dir_;
};

// Each case departs from a working setup in one respect and must end the server with status 1, its
// own message and no Caddyfile.home. The last part lets the checks pass and makes the write itself
// fail.
TEST_F(Relay, StartUpRefusals) {
  struct Case {
    const char* name;
    std::optional<std::string> origin;
    // A plain function pointer is enough because the lambdas below capture nothing.
    void (*change)(transport::Settings&);
    std::vector<std::string> arguments;
    std::string message;
  };
  // For the cases where the origin or the arguments, not the settings, are at fault.
  auto same = [](transport::Settings&) {};
  const Case cases[] = {
      {"no origin", std::nullopt, same, {}, "Remote HTTPS address missing"},
      {"another port",
       "https://relay.lab.test:8443",
       same,
       {},
       "Integrated relay requires public port 443"},
      {"the local-network origin",
       std::nullopt,
       same,
       {"--lan-host", "studio.local"},
       "Integrated relay requires public port 443"},
      {"no @",
       "https://relay.lab.test",
       [](transport::Settings& s) { s.relay = "relay"; },
       {},
       "Relay must be user@hostname."},
      {"an open key",
       "https://relay.lab.test",
       [](transport::Settings& s) { s.ssh_key = s.tls_cert; },
       {},
       "Private key permissions must be owner-only (chmod 600)."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    transport::Settings relay = settings();
    test.change(relay);
    configure(test.origin, relay);
    const processes::Outcome outcome = run_to_end(test.arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_NE(outcome.err.find("Error: " + test.message + "\n"), std::string::npos) << outcome.err;
    // The checks come before the proxy's configuration is written, so a refusal leaves no file
    // behind.
    EXPECT_FALSE(fs::exists(state() / "Caddyfile.home"));
  }

  // A file that cannot be written is the operating system's error.
  configure("https://relay.lab.test", settings());
  // A folder of that name makes opening the file for writing fail with EISDIR, which is 21 on
  // Linux. It is created after the loop, whose cases expect the name to be free.
  fs::create_directory(state() / "Caddyfile.home");
  const processes::Outcome outcome = run_to_end();
  EXPECT_EQ(outcome.status, 1);
  EXPECT_NE(outcome.err.find("Error: Is a directory (os error 21)\n"), std::string::npos)
      << outcome.err;
}

TEST_F(Relay, NothingStartsWithoutSettingsOrWhenLocalOnly) {
  const fs::path log = dir_ / "caddy.log";
  const fs::path binary =
      processes::binary_beside(dir_ / "bin", {{"caddy", stubborn(log)}, {"ssh", stubborn(log)}});
  for (const bool local_only : {false, true}) {
    SCOPED_TRACE(local_only ? "local only" : "no settings");
    transport::Settings broken = settings();
    // The same kind of value ends a normal start with "Relay must be user@hostname.", as in
    // StartUpRefusals. A server that comes up in local-only mode has therefore not acted on its
    // relay settings.
    broken.relay = "no-at";
    configure("https://relay.lab.test", local_only ? std::optional(broken) : std::nullopt);
    ServerProcess::Options options;
    options.binary = binary;
    options.state = state();
    if (local_only) options.args = {"--local-only"};
    ServerProcess server(options);
    // The server answers after start-up has ended.
    EXPECT_EQ(server.request("GET", "/api/auth/mode").status, 200u);
    // Stopped before the files are looked for, so nothing can still appear after the checks.
    EXPECT_EQ(server.stop(), 0);
    EXPECT_FALSE(fs::exists(state() / "Caddyfile.home"));
    EXPECT_FALSE(fs::exists(log));
  }
}

TEST_F(Relay, ChildrenRunWithTheirCommandLinesAndAreRetriedAndKilled) {
  const fs::path caddy_log = dir_ / "caddy.log";
  const fs::path ssh_log = dir_ / "ssh.log";
  const fs::path binary = processes::binary_beside(
      dir_ / "bin", {{"caddy", stubborn(caddy_log)},
                     {"ssh", logging(ssh_log) + "echo 'stand-in ssh refused' >&2\nexit 255"}});
  transport::Settings relay = settings();
  relay.client_ca = dir_ / "ca.pem";
  configure("https://relay.lab.test", relay);
  ServerProcess::Options options;
  options.binary = binary;
  options.state = state();
  // Set in the server's own environment. The first must reach the proxy unchanged; the second must
  // be replaced by the client CA from the settings.
  options.environment = {{"VORLIN_RELAY_TEST", "passed on"}, {"VORLIN_CLIENT_CA", "stale"}};
  ServerProcess server(options);

  const pid_t proxy = wait_for_pid(caddy_log);
  ASSERT_GT(proxy, 0) << server.stderr_text();
  EXPECT_EQ(processes::read_text(state() / "Caddyfile.home"), transport::caddyfile(true));
  const std::string proxy_log = processes::read_text(caddy_log);
  EXPECT_EQ(lines_starting(proxy_log, "arg "),
            (std::vector<std::string>{"run", "--config", (state() / "Caddyfile.home").string()}));
  EXPECT_EQ(lines_starting(proxy_log, "stdin "), std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(lines_starting(proxy_log, "stdout "), std::vector<std::string>{"/dev/null"});
  const auto environment = lines_starting(proxy_log, "env ");
  // Compares whole lines, so a variable counts only with exactly this value.
  auto has = [&](const std::string& variable) {
    return std::find(environment.begin(), environment.end(), variable) != environment.end();
  };
  EXPECT_TRUE(has("VORLIN_DOMAIN=relay.lab.test"));
  EXPECT_TRUE(has("VORLIN_TLS_CERT=" + (dir_ / "cert.pem").string()));
  EXPECT_TRUE(has("VORLIN_TLS_KEY=" + (dir_ / "key").string()));
  EXPECT_TRUE(has("VORLIN_CLIENT_CA=" + (dir_ / "ca.pem").string()));
  EXPECT_FALSE(has("VORLIN_CLIENT_CA=stale"));
  EXPECT_TRUE(has("VORLIN_RELAY_TEST=passed on"));

  // The tunnel fails at once: two messages, and the second start about 5 s after
  // the first. Its own standard error is the server's.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // Waits for the second message rather than a fixed time: it follows the second failure, so by
  // then the log holds two starts.
  while (count(server.stderr_text(), kTunnelDown) < 2 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_GE(count(server.stderr_text(), kTunnelDown), 2u) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("stand-in ssh refused\n"), std::string::npos);
  const std::string tunnel_log = processes::read_text(ssh_log);
  const auto starts = lines_starting(tunnel_log, "start ");
  ASSERT_GE(starts.size(), 2u);
  // The times are seconds with a fraction, from date. The bounds allow a little under 5 s and up
  // to 3 s of delay on a busy machine.
  const double gap = std::stod(starts[1]) - std::stod(starts[0]);
  EXPECT_GT(gap, 4.5);
  EXPECT_LT(gap, 8.0);
  std::vector<std::string> expected = {"-N", "-T", "-i", (dir_ / "key").string()};
  for (const char* option : {"BatchMode=yes", "IdentitiesOnly=yes", "StrictHostKeyChecking=yes",
                             "ExitOnForwardFailure=yes", "ServerAliveInterval=20",
                             "ServerAliveCountMax=3", "ConnectTimeout=15", "ForwardAgent=no"}) {
    expected.insert(expected.end(), {"-o", option});
  }
  // The remote forward binds the relay's loopback address and uses the same port number at both
  // ends.
  expected.insert(expected.end(),
                  {"-R", "127.0.0.1:19475:127.0.0.1:19475", "me@relay.example.com"});
  const auto arguments = lines_starting(tunnel_log, "arg ");
  // The log has the arguments of each start one after another. Only the first start is compared,
  // and this check keeps the range below within the vector.
  ASSERT_GE(arguments.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(arguments.begin(), arguments.begin() + expected.size()),
            expected);
  // The variables for the proxy are not handed to the tunnel.
  EXPECT_TRUE(lines_starting(tunnel_log, "env VORLIN_DOMAIN=").empty());

  // Shutdown kills the running proxy (SIGTERM would not end it) before the
  // server ends; the proxy never counted as gone.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(gone(proxy));
  EXPECT_EQ(server.stderr_text().find(kProxyDown), std::string::npos);
}

TEST_F(Relay, AProgramThatVanishedCannotStart) {
  const fs::path ssh_log = dir_ / "ssh.log";
  const fs::path binary = processes::binary_beside(
      dir_ / "bin", {{"caddy", "rm -f \"$0\"\nexit 1"}, {"ssh", stubborn(ssh_log)}});
  configure("https://relay.lab.test", settings());
  ServerProcess::Options options;
  options.binary = binary;
  options.state = state();
  ServerProcess server(options);
  const std::string cannot = "home TLS could not start: No such file or directory (os error 2)\n";
  ASSERT_TRUE(server.wait_for_stderr(cannot, 30000ms)) << server.stderr_text();
  // The two messages must follow each other directly: a start that fails is retried after the same
  // delay as a child that ended.
  ASSERT_TRUE(server.wait_for_stderr(cannot + kProxyDown, 5000ms)) << server.stderr_text();
  const std::string errors = server.stderr_text();
  // Compares the first place of each: the proxy had already ended once before a start failed, so
  // the first start did succeed.
  EXPECT_LT(errors.find(kProxyDown), errors.find(cannot));
  // These settings name no client CA, hence false here and true in the test above.
  EXPECT_EQ(processes::read_text(state() / "Caddyfile.home"), transport::caddyfile(false));
  const pid_t tunnel = wait_for_pid(ssh_log);
  ASSERT_GT(tunnel, 0);
  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(gone(tunnel));
}

}  // namespace
