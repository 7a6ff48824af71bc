#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "transport/state.hpp"

struct App;

// The integrated relay: a reverse proxy (Caddy) that terminates the public
// origin's HTTPS on 127.0.0.1:19475 and forwards to the private remote backend,
// and an OpenSSH reverse tunnel that carries the relay host's loopback port 19475
// to that proxy. Each child is kept running by a supervisor of its own.
namespace transport {

// One child's command line: the program, its arguments (no shell) and the
// variables set on top of the server's own environment.
struct Command {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  std::vector<std::pair<std::string, std::string>> environment;
};

// The host and port (443 when none is written) of a public origin in the normal
// form that auth::validate_origin returns.
struct Address {
  std::string host;
  unsigned port = 443;
};
Address origin_address(std::string_view origin);

// The proxy's configuration, "Caddyfile.home": one of two fixed texts, the second
// requiring client certificates. Host names and paths reach the proxy only
// through its environment.
std::string caddyfile(bool client_ca);
Command proxy_command(const std::filesystem::path& caddy, const std::filesystem::path& config_file,
                      const std::string& domain, const Settings& settings);
Command tunnel_command(const std::filesystem::path& ssh, const Settings& settings);

// Checks the stored relay settings and the public origin, writes "Caddyfile.home"
// and starts the two supervisors in the long task group; nothing when no relay is
// configured. Throws transport::Error, the origin's std::invalid_argument or the
// file's I/O error, and then starts nothing. Called once, at start-up.
void start(std::shared_ptr<App> app, const boost::asio::any_io_executor& executor);

// Keeps the child that `build` describes running until shutdown: a child that
// ends, or cannot start, is started afresh after about 5 s, with a line on
// standard error each time. At shutdown the child is killed and reaped; the
// supervisor then counts itself out of App::relay_children.
boost::asio::awaitable<void> supervise(std::shared_ptr<App> app, std::string name,
                                       std::function<Command()> build);

}  // namespace transport
