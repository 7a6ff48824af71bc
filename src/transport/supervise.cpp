// Starting the relay and keeping its two children running for the life of the
// server.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/process.hpp"
#include "core/tasks.hpp"
#include "platform/platform.hpp"
#include "transport/transport.hpp"

namespace transport {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Serves both as the interval at which a running child is polled and as the slice of the delay
// between starts, so a shutdown flag is noticed within about one step.
constexpr auto kWatchStep = 200ms;
constexpr int kBackOffSteps = 25;  // of kWatchStep: about 5 s between starts

// Creates or truncates the file, with the mode the process's umask gives.
void write_file(const fs::path& path, std::string_view text) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), path.string());
  std::size_t written = 0;
  // One write may take only part of the text, so the next round goes on from the bytes already
  // written. An empty text skips the loop and leaves the file truncated.
  while (written < text.size()) {
    const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      // Kept before the close, which may overwrite errno.
      const int error = errno;
      ::close(descriptor);
      throw std::system_error(error, std::generic_category(), path.string());
    }
    written += static_cast<std::size_t>(count);
  }
  // Close can be the first call to report a failed write; throwing here keeps start from launching
  // a proxy on a file that may be incomplete.
  if (::close(descriptor) != 0) {
    throw std::system_error(errno, std::generic_category(), path.string());
  }
}

}  // namespace

void start(std::shared_ptr<App> app, const asio::any_io_executor& executor) {
  // Copied out once, so the checks, the file and the commands below all come from the same
  // settings.
  const Config config = app->config.with([](const Config& stored) { return stored; });
  if (!config.transport) return;
  const Settings& settings = *config.transport;
  settings.validate();
  if (!config.public_origin) throw Error("Remote HTTPS address missing");
  // An origin written without a port gives 443 and passes the check below; one ending in ":8443"
  // gives 8443 and is refused.
  const Address address = origin_address(auth::validate_origin(*config.public_origin));
  if (address.port != 443) throw Error("Integrated relay requires public port 443");
  const auto caddy = platform::tool("caddy");
  if (!caddy) throw Error("Caddy is missing beside Tamorix or in a known tool location");
  const auto ssh = platform::tool("ssh");
  if (!ssh) throw Error("OpenSSH client is missing");
  // Written after the settings, the origin and both tools have passed, so a refusal above leaves
  // an existing file as it was.
  const fs::path config_file = app->state_dir / "Caddyfile.home";
  write_file(config_file, caddyfile(settings.client_ca.has_value()));

  // Both supervisors are counted in before either is spawned. Each takes off one as it ends, so
  // counting them later could let an early end bring the number below the supervisors still to
  // run.
  app->relay_children.fetch_add(2);
  // Captures copies, not references: the supervisor calls this for each start of the child, long
  // after this function and its local config are gone.
  auto proxy = [caddy = *caddy, config_file, domain = address.host, settings] {
    return proxy_command(caddy, config_file, domain, settings);
  };
  core::long_tasks().spawn(executor, supervise(app, "home TLS", proxy), "home TLS");
  auto tunnel = [ssh = *ssh, settings] { return tunnel_command(ssh, settings); };
  core::long_tasks().spawn(executor, supervise(app, "SSH relay", tunnel), "SSH relay");
}

asio::awaitable<void> supervise(std::shared_ptr<App> app, std::string name,
                                std::function<Command()> build) {
  // However the supervisor ends, it is counted out.
  struct CountedOut {
    // The reference holds because the app parameter lives in the coroutine frame and outlasts this
    // local.
    App& app;
    ~CountedOut() { app.relay_children.fetch_sub(1); }
  } counted_out{*app};
  // Shutdown comes as the flag or as the task group's cancellation, whichever is
  // first; either way the child is killed and reaped before the supervisor ends,
  // so the waits below report cancellation as a value instead of throwing.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // Set by a wait that ends with an error and not reset, so one cancellation ends the inner loop,
  // the delay and the outer loop alike.
  bool cancelled = false;
  auto stopping = [&] { return cancelled || app->shutdown_requested.load(); };

  while (!stopping()) {
    const Command command = build();
    auto child =
        core::process::Background::start(command.program, command.arguments, command.environment);
    if (!child) {
      core::log_line(name + " could not start: " + core::os_error(errno));
    } else {
      while (true) {
        // Tested before the poll, so a stop request leads to stop() and leaves without the retry
        // line or the delay.
        if (stopping()) {
          co_await child->stop();
          co_return;
        }
        if (child->poll()) break;
        pause.expires_after(kWatchStep);
        auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        if (error) cancelled = true;
      }
    }
    core::log_line(name + " is unavailable; retrying after a short delay.");
    for (int step = 0; step < kBackOffSteps && !stopping(); ++step) {
      pause.expires_after(kWatchStep);
      auto [error] = co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      if (error) cancelled = true;
    }
  }
}

}  // namespace transport
