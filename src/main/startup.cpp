#include "main/startup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/http/server.hpp"
#include "core/io_loop.hpp"
#include "core/runtime.hpp"
#include "core/tasks.hpp"
#include "core/text.hpp"
#include "direct/direct.hpp"
#include "heos/handlers.hpp"
#include "lan/lan.hpp"
#include "lan/listener.hpp"
#include "main/cli.hpp"
#include "main/database.hpp"
#include "main/folders.hpp"
#include "main/routes.hpp"
#include "main/scan_task.hpp"
#include "main/shutdown.hpp"
#include "platform/platform.hpp"
#include "transport/transport.hpp"

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How long shutdown waits, after the drain, for cancelled long tasks to end.
constexpr auto kTaskJoinLimit = 1s;

// A fatal start-up error: a message and, optionally, the cause under it.
struct StartupError : std::runtime_error {
  std::optional<std::string> cause;
  explicit StartupError(const std::string& message, std::optional<std::string> cause_text = {})
      : std::runtime_error(message), cause(std::move(cause_text)) {}
};

// The operating system's error as "Permission denied (os error 13)", whichever
// library reported it.
std::string os_error_text(const std::exception& error) {
  if (const auto* boost_error = dynamic_cast<const boost::system::system_error*>(&error)) {
    return boost_error->code().message() + " (os error " +
           std::to_string(boost_error->code().value()) + ")";
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
    return system->code().message() + " (os error " + std::to_string(system->code().value()) + ")";
  }
  if (const auto* filesystem = dynamic_cast<const fs::filesystem_error*>(&error)) {
    return filesystem->code().message() + " (os error " +
           std::to_string(filesystem->code().value()) + ")";
  }
  return error.what();
}

fs::path canonical_or(const std::string& value, const char* context) {
  try {
    return fs::canonical(value);
  } catch (const std::exception& error) {
    throw StartupError(context, os_error_text(error));
  }
}

void append_unique(std::vector<fs::path>& list, const fs::path& folder) {
  for (const auto& existing : list) {
    if (platform::same_path(existing, folder)) return;
  }
  list.push_back(folder);
}

void add_personal(std::vector<fs::path>& list, const std::string& value, const fs::path& state) {
  const fs::path folder = canonical_or(value, "Personal folder unavailable");
  std::error_code error;
  if (!fs::is_directory(folder, error) || folder == folder.root_path()) {
    throw StartupError("Select a content folder");
  }
  fs::path canonical_state;
  try {
    canonical_state = fs::canonical(state);
  } catch (const std::exception& failure) {
    throw StartupError(os_error_text(failure));
  }
  if (platform::is_within(folder, canonical_state) ||
      platform::is_within(canonical_state, folder)) {
    throw StartupError("Personal folders must exclude Tamorix private data");
  }
  append_unique(list, folder);
}

bool loopback(const asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
  return address.to_v6() == asio::ip::address_v6::loopback();
}

std::string read_file(const fs::path& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), path.string());
  std::string text;
  char buffer[16384];
  while (true) {
    const ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      const int error = errno;
      ::close(descriptor);
      throw std::system_error(error, std::generic_category(), path.string());
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(descriptor);
  return text;
}

asio::awaitable<void> rescan_loop(std::shared_ptr<App> app) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (true) {
    pause.expires_after(std::chrono::seconds(300));
    co_await pause.async_wait(asio::use_awaitable);
    start_scan(app);
  }
}

// A listener of its own as a long task: serves until shutdown cancels the long
// tasks, then ends as a stopped server does. A serving error is logged by the group.
asio::awaitable<void> serve_listener(std::shared_ptr<core::http::Server> server,
                                     asio::ip::tcp::acceptor acceptor) {
  co_await server->serve(std::move(acceptor));
}

// Waits for the shutdown to begin, then stops the management server and cancels
// the long tasks, itself among them; a second signal from then on ends the
// process at once.
asio::awaitable<void> watch_for_shutdown(std::shared_ptr<App> app,
                                         std::shared_ptr<core::http::Server> server,
                                         std::shared_ptr<asio::signal_set> signals) {
  co_await shutdown_future(app, signals);
  end_at_second_signal(app, signals);
  server->stop();
  // Long tasks end by cancellation while the requests in progress finish.
  core::long_tasks().cancel();
}

// Everything before serving: the state folder, settings, database, secrets,
// folders and identities, up to the bound management listener. The home TLS
// identity goes to `identity` when it was prepared.
std::shared_ptr<App> prepare(const Args& args, std::optional<lan::Identity>& identity) {
  fs::path state;
  if (args.state) {
    state = *args.state;
  } else {
    state = platform::default_state();
  }
  try {
    fs::create_directories(state);
    platform::secure_directory(state);
  } catch (const std::exception& error) {
    throw StartupError(os_error_text(error));
  }

  Config config;
  const fs::path config_path = state / "config.json";
  std::error_code exists_error;
  if (fs::exists(config_path, exists_error)) {
    std::string text;
    try {
      text = read_file(config_path);
    } catch (const std::exception& error) {
      throw StartupError(os_error_text(error));
    }
    config = Config::parse(text);
  } else {
    config = Config::fresh();
  }

  for (const auto& value : args.root) {
    append_unique(config.roots, canonical_or(value, "Music folder unavailable"));
  }
  for (const auto& value : args.video_root) {
    append_unique(config.video_roots, canonical_or(value, "Movie folder unavailable"));
  }
  for (const auto& value : args.photo_root) add_personal(config.photo_roots, value, state);
  for (const auto& value : args.file_root) add_personal(config.file_roots, value, state);

  if (args.public_origin) {
    std::string reduced;
    try {
      reduced = auth::validate_origin(*args.public_origin);
    } catch (const std::exception& error) {
      throw StartupError(error.what());
    }
    if (config.public_origin && *config.public_origin != reduced) {
      throw StartupError(
          "Change the public hostname through local access settings after revoking existing "
          "passkeys.");
    }
    config.public_origin = reduced;
  }

  if (args.lan_host && !args.local_only) {
    const std::string host = core::ascii_lower(*args.lan_host);
    if (!lan::valid_host(host)) throw StartupError("Invalid local hostname");
    const std::string local_origin = "https://" + host + ":19477";
    if (!config.public_origin) config.public_origin = local_origin;
    // The home TLS identity, and the encrypted local listener that serves with
    // it, belong to the local-network origin only.
    if (*config.public_origin == local_origin) {
      try {
        identity = lan::prepare(state, host);
      } catch (const std::exception& error) {
        throw StartupError(error.what());
      }
    }
  }

  save_config(state, config);
  core::db::Connection connection = open_db(state / "library.sqlite");

  std::optional<std::string> origin = args.local_only ? std::nullopt : config.public_origin;
  const std::string owner = config.owner_id;
  auto security = auth::Security::create(origin, owner);
  auto app = std::make_shared<App>(state, std::move(config), std::move(connection),
                                   std::move(security), args.enable_heos);
  reconcile(*app);
  return app;
}

asio::awaitable<int> serve_until_shutdown(const Args& args) {
  auto executor = co_await asio::this_coro::executor;
  std::optional<lan::Identity> identity;
  std::shared_ptr<App> app = prepare(args, identity);

  if (!loopback(args.listen)) {
    throw StartupError(
        "The management listener must stay on loopback. Use the private remote backend behind "
        "home TLS.");
  }
  asio::ip::tcp::acceptor management(executor);
  try {
    management = core::http::bind_listener(executor, args.listen);
  } catch (const std::exception& error) {
    throw StartupError(os_error_text(error));
  }
  // The signal handlers go in before the start-up line, so that a signal sent by
  // whoever waits for that line already shuts the server down in order.
  auto signals = std::make_shared<asio::signal_set>(executor, SIGINT, SIGTERM);
  // Every server of the process, for the check that none holds a connection at the end.
  std::vector<std::shared_ptr<core::http::Server>> servers;
  std::cout << "Tamorix listening at http://" << endpoint_text(args.listen) << std::endl;

  if (args.enable_heos) {
    asio::ip::tcp::acceptor speaker(executor);
    try {
      speaker = core::http::bind_listener(
          executor, asio::ip::tcp::endpoint(asio::ip::make_address("0.0.0.0"), 19474));
    } catch (const std::exception& error) {
      throw StartupError("HEOS media port 19474 unavailable", os_error_text(error));
    }
    auto router = std::make_shared<core::http::Router>();
    router->add(boost::beast::http::verb::get, "/cast/{token}/{file}", core::http::Policy{},
                [app](core::http::Request& request) { return heos::cast_stream(app, request); });
    auto server = std::make_shared<core::http::Server>(
        [router](core::http::Request& request) { return router->handle(request); });
    server->spread_over(core::connection_loops());
    servers.push_back(server);
    core::long_tasks().spawn(executor, serve_listener(server, std::move(speaker)),
                             "HEOS media server");
  }

  if (app->security.origin()) {
    asio::ip::tcp::acceptor backend(executor);
    try {
      backend = core::http::bind_listener(
          executor, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 19476));
    } catch (const std::exception& error) {
      throw StartupError("Private remote backend port 19476 unavailable", os_error_text(error));
    }
    auto router = std::make_shared<const core::http::Router>(routes(app));
    auto server = std::make_shared<core::http::Server>(auth::remote_boundary(app, router));
    server->spread_over(core::connection_loops());
    servers.push_back(server);
    core::long_tasks().spawn(executor, serve_listener(server, std::move(backend)),
                             "Remote backend");
  }

  if (identity) {
    auto router = std::make_shared<const core::http::Router>(routes(app));
    try {
      servers.push_back(lan::start(app, *identity, router, executor));
    } catch (const lan::StartError& error) {
      throw StartupError(error.what(), error.cause);
    } catch (const std::exception& error) {
      throw StartupError(error.what());
    }
  }

  start_scan(app);
  core::long_tasks().spawn(executor, rescan_loop(app), "Rescan loop");
  if (!args.local_only) {
    // The integrated relay's children, then the home polls the coordination
    // service for remote requests.
    try {
      transport::start(app, executor);
    } catch (const std::exception& error) {
      throw StartupError(os_error_text(error));
    }
    direct::start(app, executor, std::make_shared<const core::http::Router>(routes(app)));
  }

  auto router = std::make_shared<const core::http::Router>(routes(app));
  auto server = std::make_shared<core::http::Server>(
      [router](core::http::Request& request) { return router->handle(request); });
  server->spread_over(core::connection_loops());
  servers.push_back(server);
  core::long_tasks().spawn(executor, watch_for_shutdown(app, server, signals), "Shutdown watcher");
  // Serving ends once the requests in progress finished, or were cancelled after
  // the server's grace period.
  co_await server->serve(std::move(management));
  co_await drain(app);
  const bool joined = co_await core::long_tasks().join(kTaskJoinLimit);
  // What ignored its cancellation past the bounded waits ends with the process;
  // otherwise nothing runs any more and the process ends in order.
  const bool open = std::any_of(servers.begin(), servers.end(),
                                [](const auto& each) { return each->connections() > 0; });
  if (!joined || open) end_process(*app, 0);
  close_database(*app);
  co_return 0;
}

asio::awaitable<int> start_and_serve(const Args& args) {
  std::exception_ptr failure;
  try {
    const int status = co_await serve_until_shutdown(args);
    co_return status;
  } catch (...) {
    failure = std::current_exception();
  }
  // A start-up step failed after earlier ones had started long tasks: they end
  // before the process does.
  core::long_tasks().cancel();
  co_await core::long_tasks().join(kTaskJoinLimit);
  std::rethrow_exception(failure);
}

void report(const std::exception& error) {
  std::ostringstream text;
  text << "Error: " << error.what() << "\n";
  if (const auto* startup = dynamic_cast<const StartupError*>(&error); startup && startup->cause) {
    text << "\nCaused by:\n    " << *startup->cause << "\n";
  }
  std::cerr << text.str() << std::flush;
}

}  // namespace

int run_server(const Args& args) {
  core::http::raise_descriptor_limit();
  asio::io_context io;
  std::optional<int> status;
  asio::co_spawn(io, start_and_serve(args), [&](std::exception_ptr failure, int result) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        report(error);
      }
      status = 1;
    } else {
      status = result;
    }
    io.stop();
  });
  // Connections and the scans run on the connection loops; this loop keeps the
  // listeners, the speakers' coroutines and the timers.
  core::run_io_loop(io, 2);
  // Every task has ended: the loops' threads stop, and a blocking job that
  // still runs is waited for.
  core::connection_loops().stop();
  core::blocking_pool().join();
  std::cout.flush();
  return status.value_or(1);
}
