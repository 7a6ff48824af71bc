/*
 * Builds a small network out of Linux namespaces and runs coturn in it. The Lab constructor works
 * in a fixed order: name files, the segment's namespace, one holder process per host with its link
 * and addresses, then the port forwarding, certificate and secret that coturn needs, and finally a
 * wait until it answers. A host is reached through its holder's /proc entries, either by a child
 * process started with nsenter or by the calling thread, which Inside moves there and back.
 * Process owns each long-lived child, so destroying the parts takes the network down.
 */
#include "support/lab.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "support/https.hpp"
#include "support/temp.hpp"
#include "support/turn.hpp"

namespace test::lab {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kNsenter = "/usr/bin/nsenter";
constexpr const char* kIp = "/usr/sbin/ip";

// For pid 1234 and "net" this is /proc/1234/ns/net, which can be opened only while that process
// exists.
std::string namespace_path(pid_t pid, const char* kind) {
  return "/proc/" + std::to_string(pid) + "/ns/" + kind;
}

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("lab: " + what);
}

void must(const RunResult& result, const std::vector<std::string>& argv) {
  if (result.status == 0) return;
  std::string line;
  for (const auto& word : argv) line += word + " ";
  fail("`" + line + "` failed (" + std::to_string(result.status) + "): " + result.err);
}

void must(const std::vector<std::string>& argv) {
  must(run(argv), argv);
}

}  // namespace

// A child process that the lab owns: killed and reaped with its owner. Its
// standard input is a pipe whose writing end only the lab holds, so a child
// that reads it sees its end when the test process dies.
class Process {
 public:
  Process(const processes::Launch& launch, int output) {
    int input[2];
    // Close-on-exec keeps the writing end out of programs started later; a copy held there would
    // hide the end of input from this child.
    if (::pipe2(input, O_CLOEXEC) != 0) {
      throw std::system_error(errno, std::generic_category(), "pipe");
    }
    // The destructor does not run for a constructor that throws, so both ends are closed here.
    try {
      pid_ = processes::spawn(launch, output, output, input[0]);
    } catch (...) {
      ::close(input[0]);
      ::close(input[1]);
      throw;
    }
    ::close(input[0]);
    input_ = input[1];
  }
  ~Process() {
    ::close(input_);
    ::kill(pid_, SIGKILL);
    // Reaping makes the pid disappear; a killed but unreaped child would still be found by
    // kill(pid, 0). Errors other than EINTR, such as a child already reaped by running(), end the
    // loop.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const {
    int status = 0;
    // Zero means the child is still alive. The first call after its end reaps it and later ones
    // get an error, and both count as not running.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
};

namespace {

// Starts a process that holds new namespaces open: `unshare` runs the shell
// line, which ends by executing cat on the lab's pipe. Returns once cat runs.
std::unique_ptr<Process> hold(std::vector<std::string> unshare, const std::string& line,
                              std::vector<std::string> words) {
  processes::Launch launch;
  launch.program = "/usr/bin/unshare";
  launch.args = std::move(unshare);
  // unshare, the shell and cat replace one another by exec, so the pid stays the same and its
  // namespaces are the new ones. The line has to be empty or end in "&& ", so that a failing step
  // ends the shell instead of reaching cat.
  launch.args.insert(launch.args.end(), {"/bin/sh", "-c", line + "exec /bin/cat >/dev/null"});
  // After `sh -c line`, the first word becomes $0 and the second $1.
  launch.args.insert(launch.args.end(), words.begin(), words.end());
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto process = std::make_unique<Process>(launch, null);
  ::close(null);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  const fs::path exe = "/proc/" + std::to_string(process->pid()) + "/exe";
  while (true) {
    std::error_code error;
    // Once the link names cat, unshare and all steps of the line are done. A failed read gives an
    // empty path and counts as not yet.
    if (fs::read_symlink(exe, error) == "/usr/bin/cat") return process;
    if (!process->running()) fail("the namespace holder `" + line + "` ended");
    if (std::chrono::steady_clock::now() > deadline) fail("the namespace holder did not start");
    std::this_thread::sleep_for(5ms);
  }
}

// Whether a TCP connection to the address and port succeeds.
bool accepts(const std::string& address, int port) {
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &target.sin_addr);
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A completed TCP handshake is enough; no TLS is spoken.
  const bool connected =
      ::connect(descriptor, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0;
  ::close(descriptor);
  return connected;
}

std::string base64(const unsigned char* data, std::size_t size) {
  // Four characters for every three bytes begun, plus the terminator that EVP_EncodeBlock writes:
  // 16 bytes need 25, cut to 24 below.
  std::string text(4 * ((size + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), data, static_cast<int>(size));
  text.resize(static_cast<std::size_t>(length));
  return text;
}

}  // namespace

// ---- Host -----------------------------------------------------------------------

pid_t Host::holder() const {
  return holder_->pid();
}

std::vector<std::string> Host::command(std::vector<std::string> argv) const {
  // The "--" ends nsenter's own options, so those in argv reach the program untouched.
  argv.insert(argv.begin(), {kNsenter, "--net=" + namespace_path(holder(), "net"),
                             "--mount=" + namespace_path(holder(), "mnt"), "--"});
  return argv;
}

RunResult Host::run(const std::vector<std::string>& argv) const {
  return test::run(command(argv));
}

processes::Launch Host::launch(processes::Launch launch) const {
  // The program moves behind nsenter: "curl" with {"-s"} becomes nsenter with {"--net=...",
  // "--mount=...", "--", "curl", "-s"}. The launch's other fields stay as they were.
  std::vector<std::string> argv = command({launch.program});
  launch.program = argv.front();
  launch.args.insert(launch.args.begin(), argv.begin() + 1, argv.end());
  return launch;
}

void Host::drop_udp(const Host& to, int port) const {
  // Port 3478 gives " udp dport 3478", and 0 matches UDP to any port. The rules sit on this host's
  // output hook, so the other direction is unaffected, and a second call adds its rules to those
  // already loaded.
  const std::string match = port > 0 ? " udp dport " + std::to_string(port) : " meta l4proto udp";
  const std::string rules =
      "table inet lab {\n"
      "  chain out { type filter hook output priority 0; policy accept;\n"
      "    ip daddr " +
      to.ipv4() + match +
      " drop\n"
      "    ip6 daddr " +
      to.ipv6() + match +
      " drop\n"
      "  }\n"
      "}\n";
  TempDir folder;
  processes::write_text(folder / "rules.nft", rules);
  // The host's mount namespace began as a copy of the lab's, so the path leads to the same file
  // there.
  const auto argv = command({"/usr/sbin/nft", "-f", (folder / "rules.nft").string()});
  must(test::run(argv), argv);
}

// ---- Inside ---------------------------------------------------------------------

Inside::Inside(const Host& host) {
  const auto own = [](const char* kind) {
    const int descriptor =
        ::open((std::string("/proc/thread-self/ns/") + kind).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) fail(std::string("cannot open this thread's namespace: ") + kind);
    return descriptor;
  };
  network_ = own("net");
  mounts_ = own("mnt");
  // Entering a mount namespace moves the working directory to its root, so the present one is kept
  // for the way back.
  directory_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // A thread may change its mount namespace only once it shares no file
  // system attributes with the other threads.
  if (::unshare(CLONE_FS) != 0) fail(std::string("unshare(CLONE_FS): ") + std::strerror(errno));
  for (const auto& [kind, flag] : {std::pair{"net", CLONE_NEWNET}, {"mnt", CLONE_NEWNS}}) {
    const int descriptor =
        ::open(namespace_path(host.holder(), kind).c_str(), O_RDONLY | O_CLOEXEC);
    const int result = descriptor < 0 ? -1 : ::setns(descriptor, flag);
    // Saved because close() and restore() may overwrite errno before the message is built.
    const int error = errno;
    if (descriptor >= 0) ::close(descriptor);
    if (result != 0) {
      // A throwing constructor skips the destructor, and the thread may already be in the host's
      // network.
      restore();
      fail("cannot enter " + host.name() + " (" + kind + "): " + std::strerror(error));
    }
  }
}

// setns acts on the calling thread, so the object must be destroyed on the thread that made it.
Inside::~Inside() {
  restore();
}

void Inside::restore() {
  // The mount namespace comes back before fchdir, because switching it resets the working
  // directory. The thread keeps its own file system attributes afterwards: the unshare is not
  // undone.
  if (mounts_ >= 0) ::setns(mounts_, CLONE_NEWNS);
  if (network_ >= 0) ::setns(network_, CLONE_NEWNET);
  if (directory_ >= 0 && ::fchdir(directory_) != 0) {
    // The folder went away meanwhile; the thread stays at the root.
  }
  for (int* descriptor : {&network_, &mounts_, &directory_}) {
    if (*descriptor >= 0) ::close(*descriptor);
    *descriptor = -1;
  }
}

// ---- Lab ------------------------------------------------------------------------

struct Lab::Parts {
  // Members are destroyed from last to first, so their order here sets the teardown; the folder
  // comes first to outlast the processes that use its files.
  TempDir folder;
  std::unique_ptr<Process> hub;
  // std::less<> lets host() search by string_view without building a string.
  std::map<std::string, Host, std::less<>> hosts;
  std::optional<TestAuthority> authority;
  std::unique_ptr<Process> coturn;
  std::string secret;
};

Lab::Lab(std::vector<std::string> names) : parts_(std::make_unique<Parts>()) {
  Parts& parts = *parts_;
  if (::geteuid() != 0) fail("needs root to make network namespaces");
  // Being first gives "turn" the address ending in 1. A caller that also names a host "turn" runs
  // into the duplicate check below.
  names.insert(names.begin(), "turn");

  std::string hosts_file = "127.0.0.1 localhost\n::1 localhost\n";
  for (std::size_t index = 0; index < names.size(); ++index) {
    const std::string number = std::to_string(index + 1);
    Host host;
    host.name_ = names[index];
    host.ipv4_ = "192.88.99." + number;
    host.ipv6_ = "3fff::" + number;
    hosts_file += host.ipv4_ + " " + host.domain() + "\n" + host.ipv6_ + " " + host.domain() + "\n";
    // The message takes the name from the list, since `host` may have been moved from.
    if (!parts.hosts.emplace(host.name_, std::move(host)).second)
      fail("two hosts named " + names[index]);
  }
  // Both files must be written before any holder starts, as each one bind-mounts them.
  const fs::path hosts_path = parts.folder / "hosts";
  const fs::path resolver_path = parts.folder / "resolv.conf";
  processes::write_text(hosts_path, hosts_file);
  // No name server: a name missing from the hosts file fails at once.
  processes::write_text(resolver_path, "");

  // The segment: a bridge in a namespace of its own.
  parts.hub = hold({"--net"}, "", {});
  const std::string hub_net = "--net=" + namespace_path(parts.hub->pid(), "net");
  const auto in_hub = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), {kNsenter, hub_net, "--"});
    must(argv);
  };
  // Without a forwarding delay a new port passes frames at once. With snooping off, multicast goes
  // to every port, which IPv6 neighbour discovery relies on.
  in_hub(
      {kIp, "link", "add", "lab0", "type", "bridge", "forward_delay", "0", "mcast_snooping", "0"});
  in_hub({kIp, "link", "set", "lab0", "up"});
  // A switch between machines forwards frames as they are: no packet filter
  // on the bridge (br_netfilter, when loaded, would pass every frame through
  // the firewall and connection tracking of the segment's namespace).
  in_hub({"/bin/sh", "-c",
          "for name in /proc/sys/net/bridge/bridge-nf-call-*; do "
          "[ ! -e \"$name\" ] || echo 0 > \"$name\"; done"});

  int index = 0;
  // The map runs in name order, so port numbers do not follow the addresses: with {"home"}, home
  // is port0 and turn is port1.
  for (auto& [name, host] : parts.hosts) {
    const std::string line =
        "mount --bind \"$0\" /etc/hosts && "
        "{ [ ! -e /etc/resolv.conf ] || mount --bind \"$1\" /etc/resolv.conf; } && ";
    // Private propagation keeps the bind mounts from reaching the machine's own /etc.
    host.holder_ = hold({"--net", "--mount", "--propagation", "private"}, line,
                        {hosts_path.string(), resolver_path.string()});
    const std::string port = "port" + std::to_string(index++);
    // The peer is created directly in the host's namespace, so every host can call its end eth0.
    in_hub({kIp, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns",
            std::to_string(host.holder())});
    in_hub({kIp, "link", "set", port, "master", "lab0", "up"});
    // The order matters: routes are refused while eth0 is down. Loopback also carries what a host
    // sends to its own addresses, and "nodad" makes the IPv6 address usable without waiting for
    // duplicate detection.
    for (std::vector<std::string> step : std::vector<std::vector<std::string>>{
             {kIp, "link", "set", "lo", "up"},
             {kIp, "addr", "add", host.ipv4() + "/24", "dev", "eth0"},
             {kIp, "-6", "addr", "add", host.ipv6() + "/64", "dev", "eth0", "nodad"},
             {kIp, "link", "set", "eth0", "up"},
             {kIp, "route", "add", "default", "dev", "eth0"},
             {kIp, "-6", "route", "add", "default", "dev", "eth0"},
         }) {
      // Reports the plain step, without the nsenter prefix.
      must(host.run(step), step);
    }
  }

  // coturn on "turn". The provider's URLs name UDP 443 as well as 3478, and
  // coturn's port 443 is its TLS one: datagrams to 443 reach 3478.
  const Host& server = turn();
  {
    // Both for datagrams that arrive and for the host's own (the readiness
    // check below); coturn listens on the host's addresses only.
    const std::string port = std::to_string(kTlsPort);
    const std::string to = std::to_string(kTurnPort);
    // Connection tracking rewrites the replies as well, so a client that sent to 443 sees them
    // come from 443.
    const std::string forward = "    ip daddr " + server.ipv4() + " udp dport " + port +
                                " dnat ip to " + server.ipv4() + ":" + to + "\n" +
                                "    ip6 daddr " + server.ipv6() + " udp dport " + port +
                                " dnat ip6 to [" + server.ipv6() + "]:" + to + "\n";
    const std::string rules =
        "table inet lab_turn {\n"
        "  chain arriving { type nat hook prerouting priority dstnat; policy accept;\n" +
        forward +
        "  }\n"
        "  chain own { type nat hook output priority -100; policy accept;\n" +
        forward +
        "  }\n"
        "}\n";
    processes::write_text(parts.folder / "turn.nft", rules);
    const auto argv = server.command({"/usr/sbin/nft", "-f", (parts.folder / "turn.nft").string()});
    must(test::run(argv), argv);
  }
  parts.authority.emplace(parts.folder / "ca.pem");
  // The certificate carries only the DNS name, so clients have to verify against turn.lab.test and
  // not an address.
  parts.authority->issue(parts.folder / "turn.pem", parts.folder / "turn-key.pem", server.domain(),
                         "DNS:" + server.domain());
  unsigned char random[16];
  std::ifstream("/dev/urandom", std::ios::binary).read(reinterpret_cast<char*>(random), 16);
  // The base64 text itself, 24 characters, is the shared key: coturn receives it as an option and
  // credentials() signs with the same characters.
  parts.secret = base64(random, sizeof random);
  processes::Launch coturn;
  // setpriv, nsenter and turnserver also replace one another by exec, so the pid held by the lab
  // is coturn's own.
  coturn.program = "/usr/bin/setpriv";
  coturn.args = server.command({
      "/usr/bin/turnserver",
      "-n",
      "--listening-ip=" + server.ipv4(),
      "--listening-ip=" + server.ipv6(),
      "--relay-ip=" + server.ipv4(),
      "--relay-ip=" + server.ipv6(),
      "--listening-port=" + std::to_string(kTurnPort),
      "--tls-listening-port=" + std::to_string(kTlsPort),
      "--cert=" + (parts.folder / "turn.pem").string(),
      "--pkey=" + (parts.folder / "turn-key.pem").string(),
      "--no-tlsv1",
      "--no-tlsv1_1",
      "--no-dtls",
      "--no-tcp-relay",
      "--no-cli",
      "--use-auth-secret",
      "--static-auth-secret=" + parts.secret,
      "--realm=" + std::string(kRealm),
      "--userdb=" + (parts.folder / "turndb").string(),
      "--pidfile=" + (parts.folder / "turn.pid").string(),
      "--log-file=stdout",
      "--simple-log",
  });
  // Killed when the thread that made the lab ends, should the lab not get to it.
  coturn.args.insert(coturn.args.begin(), {"--pdeathsig", "KILL", "--"});
  // Standard output and error both append to this file, which turn_log() can read while coturn
  // runs.
  const int log =
      ::open((parts.folder / "turn.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) fail("cannot create the coturn log");
  parts.coturn = std::make_unique<Process>(coturn, log);
  ::close(log);

  // Ready once it answers a STUN binding on both UDP ports and takes TCP
  // connections on the TLS port.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (true) {
    if (!parts.coturn->running()) fail("coturn ended:\n" + turn_log());
    bool answered = false;
    try {
      // Entered anew for each attempt and left before the sleep, so the constructor ends with the
      // thread back where it was.
      Inside inside(server);
      answered = accepts(server.ipv4(), kTlsPort) &&
                 !turn::Client(server.ipv4(), kTurnPort).binding().empty() &&
                 !turn::Client(server.ipv4(), kTlsPort).binding().empty();
    } catch (const std::exception&) {
      answered = false;
    }
    if (answered) break;
    // Checked only after a failed attempt, so one slow attempt can run past the 20 seconds.
    if (std::chrono::steady_clock::now() > deadline) fail("coturn did not start:\n" + turn_log());
    std::this_thread::sleep_for(20ms);
  }
}

// The parts end in reverse order: coturn, the hosts, the segment, the folder.
Lab::~Lab() = default;

// The reference stays valid as long as the lab, since hosts are added only during construction.
const Host& Lab::host(std::string_view name) const {
  const auto found = parts_->hosts.find(name);
  if (found == parts_->hosts.end()) fail("no host named " + std::string(name));
  return found->second;
}

std::filesystem::path Lab::ca_file() const {
  return parts_->folder / "ca.pem";
}

const std::filesystem::path& Lab::folder() const {
  return parts_->folder.path();
}

Credentials Lab::credentials(std::string_view user, std::chrono::seconds lifetime) const {
  Credentials credentials;
  // At time 1000 with a lifetime of 3600 seconds, user "lab" becomes "4600:lab". The digest covers
  // this whole text, so changing the expiry or the user invalidates the password.
  credentials.username =
      std::to_string(std::time(nullptr) + lifetime.count()) + ":" + std::string(user);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha1(), parts_->secret.data(), static_cast<int>(parts_->secret.size()),
       reinterpret_cast<const unsigned char*>(credentials.username.data()),
       credentials.username.size(), digest, &size);
  // SHA-1 gives 20 bytes, hence a password of 28 characters.
  credentials.password = base64(digest, size);
  return credentials;
}

std::string Lab::turn_log() const {
  // A log that cannot be opened reads as an empty string.
  std::ifstream file(parts_->folder / "turn.log", std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace test::lab
