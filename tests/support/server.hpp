#pragma once
// Test support: the real server as a child process on a free loopback port with a
// temporary state directory, and a small blocking HTTP client.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/temp.hpp"

namespace test {

struct HttpResponse {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lowercased, in order
  std::string body;

  // The first header of that name (lowercase), or "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

// One HTTP/1.1 exchange on a fresh connection ("Connection: close").
HttpResponse http(std::uint16_t port, std::string_view method, std::string_view target,
                  const Headers& headers = {}, std::string_view body = {});

// Sends raw bytes and returns everything the server sends back until it closes
// the connection or `timeout` passes.
std::string raw_exchange(std::uint16_t port, std::string_view bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A blocking TCP connection to 127.0.0.1:`port`, closed on exec; throws when refused.
int connect_loopback(std::uint16_t port);

// A port that was free a moment ago.
std::uint16_t free_port();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs a program to completion with the given arguments; `environment` entries
// replace or (with an empty optional) remove variables of this process's environment.
RunResult run(const std::vector<std::string>& argv,
              const std::map<std::string, std::optional<std::string>>& environment = {},
              std::chrono::seconds timeout = std::chrono::seconds(60));

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args;  // extra arguments after --state and --listen
    std::map<std::string, std::optional<std::string>> environment;
    std::optional<std::filesystem::path> state;  // default: a fresh temporary directory
    std::filesystem::path binary;                // default: the built vorlin
  };

  ServerProcess();
  explicit ServerProcess(Options options);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  std::uint16_t port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& state() const { return state_; }
  std::string password() const;
  std::string local_key() const;

  HttpResponse request(std::string_view method, std::string_view target,
                       const Headers& headers = {}, std::string_view body = {}) const;
  // POST /api/login with the library password; returns the Cookie header value
  // ("vorlin_session=..."), or nothing when the login was refused.
  std::optional<std::string> login() const;

  // Sends the signal and waits for the exit; returns the exit status (128 + signal
  // when killed).
  int stop(int signal_number = 15, std::chrono::seconds timeout = std::chrono::seconds(20));
  // Waits for the process to exit on its own.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running();

  std::string stdout_text() const;
  std::string stderr_text() const;
  // Waits until standard error holds `text`.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) const;

 private:
  void start(Options options);
  void read_pipe(int descriptor, std::string* sink);

  std::optional<TempDir> temp_;
  std::filesystem::path state_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  std::thread out_reader_;
  std::thread err_reader_;
};

}  // namespace test
