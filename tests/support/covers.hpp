#pragma once
// Test support for artwork: an in-process App on a temporary state directory and
// an HTTPS stand-in for
// the artwork providers on loopback with a certificate authority made at test time.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app.hpp"
#include "app/handler.hpp"
#include "core/http/message.hpp"
#include "support/images.hpp"
#include "support/run.hpp"
#include "support/server.hpp"

namespace artwork_test {

// An App on a fresh state directory with an empty library database.
struct TestApp {
  TestApp();
  test::TempDir state;
  std::shared_ptr<App> app;

  // Adds a tracks row; the path must lie inside `root`, which is added to the
  // configured music folders.
  void add_track(const std::string& id, const std::filesystem::path& root,
                 const std::filesystem::path& path, const std::string& album,
                 const std::string& album_artist, int disc = 1, int track_no = 1);
};

// Calls the handler as the router does: what it throws becomes its answer. An
// error's JSON body {"error": message} is given back as the message alone.
struct Answer {
  unsigned status = 0;
  std::string body;
  core::http::Response response;  // status and headers
};
Answer call(AppHandler handler, std::shared_ptr<App> app, core::http::Request request);

// The stand-in for the artwork providers: one HTTPS server on 127.0.0.1 whose
// certificate names every provider host, signed by a CA written to ca_file().
class Providers {
 public:
  struct Seen {
    std::string host;
    std::string target;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::chrono::steady_clock::time_point at;
  };
  struct Reply {
    unsigned status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;
    bool hang = false;  // never answer
  };
  using Responder = std::function<Reply(const Seen&)>;

  Providers();
  ~Providers();
  Providers(const Providers&) = delete;
  Providers& operator=(const Providers&) = delete;

  void respond(Responder responder);
  std::vector<Seen> seen() const;
  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::filesystem::path& ca_file() const { return ca_file_; }

  // Points the artwork client at this stand-in (process environment).
  void install() const;

 public:
  struct State;

 private:
  struct StateDeleter {
    void operator()(State* state) const;
  };
  std::unique_ptr<State, StateDeleter> state_;
  test::TempDir files_;
  std::filesystem::path ca_file_;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Answers of the stand-in that the lookup tests share.
std::string release_groups(
    const std::vector<std::tuple<std::string, std::string, std::string>>& title_artist_id);

}  // namespace artwork_test
