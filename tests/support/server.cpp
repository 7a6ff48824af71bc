/*
 * Runs the server binary as a child process and speaks plain HTTP to it over loopback sockets. A
 * start picks a port and spawns the child with two pipes; two reader threads gather its output
 * into out_ and err_ under mutex_, and changed_ wakes whoever waits for a line. A request opens a
 * new connection, sends its bytes, reads until the server closes and then parses the whole answer.
 * The exit is collected in running(), which wait_exit and stop go through, so the child is reaped
 * once and pid_ then becomes -1.
 */
#include "support/server.hpp"
#include "support/process.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "core/text.hpp"

namespace test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

void send_all(int descriptor, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL a peer that has closed yields an error here rather than a SIGPIPE, which
    // would end the whole test process.
    const ssize_t sent = ::send(descriptor, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      if (sent < 0 && errno == EINTR) continue;
      return;  // the server may close early (a refused body); keep what it answered
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

std::string receive_until_close(int descriptor, std::chrono::milliseconds timeout) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (true) {
    // Computed anew each round, so the timeout bounds the whole answer and not each wait: with 10
    // s and a first piece after 4 s, the next poll waits 6 s at most.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{descriptor, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (ready <= 0) break;
    const ssize_t count = ::recv(descriptor, buffer, sizeof buffer, 0);
    // Zero is an orderly close, a negative count an error such as a reset. Both return what has
    // arrived, as a timeout does, so the caller can't tell them apart.
    if (count <= 0) break;
    out.append(buffer, static_cast<std::size_t>(count));
  }
  return out;
}

HttpResponse parse_response(const std::string& raw) {
  HttpResponse response;
  const auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos)
    throw std::runtime_error("no complete response: " + raw.substr(0, 200));
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  if (line.size() < 12) throw std::runtime_error("bad status line: " + line);
  // In "HTTP/1.1 200 OK" the code is the three characters from offset 9, hence the minimum of 12
  // above.
  response.status = static_cast<unsigned>(std::stoi(line.substr(9, 3)));
  while (std::getline(head, line)) {
    // getline splits at the line feed only, so the carriage return is still there.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    // The lookups compare names exactly and rely on this lowercasing. Repeated headers stay
    // separate entries, which all() needs for several set-cookie lines.
    response.headers.emplace_back(core::ascii_lower(line.substr(0, colon)), value);
  }
  std::string body = raw.substr(end + 4);
  if (core::ascii_lower(response.header("transfer-encoding")) == "chunked") {
    std::string decoded;
    std::size_t position = 0;
    // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data is the 5 bytes from 3, and
    // the next position is 1 + 2 + 5 + 2 = 10, where size 0 ends the loop.
    while (position < body.size()) {
      const auto line_end = body.find("\r\n", position);
      if (line_end == std::string::npos) break;
      // The hexadecimal parse stops at the first other character, so a chunk extension after ";"
      // is ignored.
      const std::size_t size = std::stoul(body.substr(position, line_end - position), nullptr, 16);
      if (size == 0) break;
      decoded += body.substr(line_end + 2, size);
      position = line_end + 2 + size + 2;
    }
    body = std::move(decoded);
  } else if (response.has_header("content-length")) {
    const std::size_t length = std::stoul(response.header("content-length"));
    // Surplus bytes are cut, but a body shorter than announced is kept as it came.
    if (body.size() > length) body.resize(length);
  }
  response.body = std::move(body);
  return response;
}

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return {};
}

bool HttpResponse::has_header(std::string_view name) const {
  for (const auto& entry : headers) {
    if (entry.first == name) return true;
  }
  return false;
}

std::vector<std::string> HttpResponse::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : headers) {
    if (key == name) out.push_back(value);
  }
  return out;
}

HttpResponse http(std::uint16_t port, std::string_view method, std::string_view target,
                  const Headers& headers, std::string_view body) {
  std::string request = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  bool has_host = false;
  for (const auto& [name, value] : headers) {
    // A Host given by the caller replaces the default one, so a test can send a foreign name.
    if (core::ascii_lower(name) == "host") has_host = true;
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& [name, value] : headers) request += name + ": " + value + "\r\n";
  // A POST without a body still announces a length of 0.
  if (!body.empty() || method == "POST")
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // The reading side stops at the close, so a connection kept open would hold the call until its
  // 60 s are over.
  request += "Connection: close\r\n\r\n";
  request += body;
  const std::string raw = raw_exchange(port, request, 60s);
  HttpResponse response = parse_response(raw);
  if (method == "HEAD") response.body.clear();
  return response;
}

std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout) {
  const int descriptor = connect_loopback(port);
  send_all(descriptor, bytes);
  std::string out = receive_until_close(descriptor, timeout);
  ::close(descriptor);
  return out;
}

int connect_loopback(std::uint16_t port) {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(descriptor);
    throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
  }
  return descriptor;
}

std::uint16_t free_port() {
  const int descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose; getsockname reads the choice back. The socket is closed before
  // returning, so another process may take the port in between, which start() answers with a new
  // attempt.
  address.sin_port = 0;
  ::bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(descriptor);
  return ntohs(address.sin_port);
}

namespace {

int decode_status(int raw) {
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  // A child ended by SIGKILL gives 128 + 9 = 137, the shell's convention.
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

}  // namespace

RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& environment,
              std::chrono::seconds timeout) {
  processes::Launch launch;
  // at() throws on an empty argv before begin() + 1 is formed below.
  launch.program = argv.at(0);
  launch.args.assign(argv.begin() + 1, argv.end());
  launch.environment = environment;
  processes::Child child(launch);
  processes::Outcome outcome = child.finish(timeout);
  return {outcome.status, std::move(outcome.out), std::move(outcome.err)};
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options options) {
  start(std::move(options));
}

// Body of a reader thread. It owns the descriptor and ends once every write end of the pipe is
// closed.
void ServerProcess::read_pipe(int descriptor, std::string* sink) {
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    // Taken after the read, not around it: a quiet child would otherwise block everyone who wants
    // the text.
    std::lock_guard lock(mutex_);
    sink->append(buffer, static_cast<std::size_t>(count));
    changed_.notify_all();
  }
  ::close(descriptor);
}

void ServerProcess::start(Options options) {
  if (options.state) {
    state_ = *options.state;
  } else {
    temp_.emplace();
    state_ = temp_->path() / "state";
  }
  const fs::path binary = options.binary.empty() ? processes::binary() : options.binary;
  // Bind races with other tests are rare; retry on a fresh port when the bind fails.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    processes::Launch launch;
    launch.program = binary.string();
    launch.args = {"--state", state_.string(), "--listen", "127.0.0.1:" + std::to_string(port_)};
    launch.args.insert(launch.args.end(), options.args.begin(), options.args.end());
    launch.environment = options.environment;
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    {
      // Output of a failed attempt must go, or its "Error:" would end the next wait at once. The
      // earlier readers have been joined by then.
      std::lock_guard lock(mutex_);
      out_.clear();
      err_.clear();
    }
    // The parent closes its own write ends right afterwards. If it kept one, the readers would see
    // no end of file and the join in running() would hang.
    pid_ = processes::spawn(launch, out_pipe[1], err_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    out_reader_ = std::thread([this, fd = out_pipe[0]] { read_pipe(fd, &out_); });
    err_reader_ = std::thread([this, fd = err_pipe[0]] { read_pipe(fd, &err_); });
    const std::string line = "Tamorix listening at http://127.0.0.1:" + std::to_string(port_);
    std::unique_lock lock(mutex_);
    // An "Error:" on standard error ends the wait early, so a failed start needn't use up the 60
    // s.
    const bool ready = changed_.wait_for(lock, 60s, [&] {
      return out_.find(line) != std::string::npos || err_.find("Error:") != std::string::npos;
    });
    if (ready && out_.find(line) != std::string::npos) {
      // The line is printed right after the bind; give the acceptor a moment to be
      // served by checking with a connection.
      lock.unlock();
      return;
    }
    // Copied while the lock is held, which is then released before stop(): that joins the readers,
    // and they need the mutex to finish.
    const std::string errors = err_;
    lock.unlock();
    stop(SIGKILL);
    // A taken port is the one failure worth another try; others throw with the server's own
    // message.
    if (errors.find("Address already in use") == std::string::npos) {
      throw std::runtime_error("server did not start: " + errors);
    }
  }
  throw std::runtime_error("server did not start: no free port");
}

ServerProcess::~ServerProcess() {
  // Stopping also joins the readers, since destroying a joinable thread would terminate the test
  // program.
  if (pid_ > 0) stop(SIGKILL);
}

bool ServerProcess::running() {
  if (pid_ <= 0) return false;
  int raw = 0;
  const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
  if (done == pid_) {
    exit_status_ = decode_status(raw);
    // Forgotten once reaped, because the system may give the number to another process that a
    // later kill would hit.
    pid_ = -1;
    // After the joins the texts are complete, so a test that has seen the exit can read all the
    // output.
    if (out_reader_.joinable()) out_reader_.join();
    if (err_reader_.joinable()) err_reader_.join();
    return false;
  }
  return true;
}

// Polls every 10 ms. Nothing is returned while the process still runs at the deadline; after an
// exit, further calls give the same stored status.
std::optional<int> ServerProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return exit_status_;
}

// Escalates to SIGKILL when the signal doesn't end the process in time. On a process already
// reaped it sends nothing and returns the stored status.
int ServerProcess::stop(int signal_number, std::chrono::seconds timeout) {
  if (pid_ > 0) ::kill(pid_, signal_number);
  auto status = wait_exit(timeout);
  if (!status) {
    ::kill(pid_, SIGKILL);
    status = wait_exit(std::chrono::seconds(10));
  }
  return status.value_or(-1);
}

std::string ServerProcess::password() const {
  std::ifstream in(state_ / "config.json");
  return nlohmann::json::parse(in).at("password").get<std::string>();
}

std::string ServerProcess::local_key() const {
  std::ifstream in(state_ / "config.json");
  return nlohmann::json::parse(in).at("local_key").get<std::string>();
}

HttpResponse ServerProcess::request(std::string_view method, std::string_view target,
                                    const Headers& headers, std::string_view body) const {
  return http(port_, method, target, headers, body);
}

std::optional<std::string> ServerProcess::login() const {
  const nlohmann::json body = {{"password", password()}};
  const auto response =
      request("POST", "/api/login", {{"Content-Type", "application/json"}}, body.dump());
  if (response.status != 200) return std::nullopt;
  for (const auto& cookie : response.all("set-cookie")) {
    const auto semicolon = cookie.find(';');
    const std::string pair = cookie.substr(0, semicolon);
    // From "vorlin_session=abc; Path=/" this returns "vorlin_session=abc". A cookie with an empty
    // value, "name=", is passed over.
    if (pair.find('=') + 1 < pair.size()) return pair;
  }
  return std::nullopt;
}

std::string ServerProcess::stdout_text() const {
  // The reader threads may be appending, so callers get a copy made under the lock.
  std::lock_guard lock(mutex_);
  return out_;
}

std::string ServerProcess::stderr_text() const {
  std::lock_guard lock(mutex_);
  return err_;
}

bool ServerProcess::wait_for_stderr(std::string_view text,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // Searches everything collected since the start, so text printed before the call counts too.
  return changed_.wait_for(lock, timeout, [&] { return err_.find(text) != std::string::npos; });
}

}  // namespace test
