// The home polling task and the dispatch of remote requests to session tasks.
#include "direct/signal/poll.hpp"

#include <atomic>
#include <list>
#include <map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/gates.hpp"
#include "core/runtime.hpp"
#include "core/tasks.hpp"
#include "direct/signal/coord.hpp"
#include "direct/state.hpp"

namespace direct {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kSessionSlots = 4;
constexpr std::size_t kEntriesPerPoll = 4;
constexpr std::size_t kRememberedSessions = 128;
constexpr auto kRemembered = std::chrono::seconds(120);
constexpr std::uint64_t kLongestInterval = 15;
// How often a session task looks whether the loop aborted it.
constexpr auto kAbortCheck = std::chrono::milliseconds(200);

// A running session task as the loop sees it: the loop sets `abort`, the task
// sets `done` when it ends. The task runs on a strand of its own in the task
// group, so the two meet only through these flags.
struct Session {
  std::atomic<bool> abort{false};
  std::atomic<bool> done{false};
};

void abort_all(std::list<std::shared_ptr<Session>>& sessions) {
  for (const auto& session : sessions) session->abort = true;
  sessions.clear();
}

asio::awaitable<void> watch_abort(std::shared_ptr<Session> session) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!session->abort) {
    timer.expires_after(kAbortCheck);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// The route of one request; its failure is noted here rather than passed on,
// so that it is counted however the route ends.
asio::awaitable<void> run_route(std::shared_ptr<App> app, Envelope request, PollSeams seams,
                                std::shared_ptr<bool> failed) {
  try {
    co_await seams.route(app, std::move(request));
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
    *failed = true;
  } catch (const std::exception&) {
    *failed = true;
  }
}

asio::awaitable<void> run_session(std::shared_ptr<App> app, Envelope request, core::Permit permit,
                                  std::shared_ptr<Session> session, PollSeams seams) {
  using namespace asio::experimental::awaitable_operators;
  struct Done {
    Session& session;
    ~Done() { session.done = true; }
  } done{*session};
  auto failed = std::make_shared<bool>(false);
  auto route = run_route(app, std::move(request), std::move(seams), failed);
  auto watch = watch_abort(session);
  // Whichever ends first cancels the other: an abort cancels the route.
  auto either = std::move(route) || std::move(watch);
  co_await std::move(either);
  if (*failed) app->diagnostics.failed_request();
  static_cast<void>(permit);
}

// One poll: a fresh host grant and key for the configured origin, one "poll".
// One poll. `client` is the loop's HTTP client, made at the first poll that
// gets that far and kept, so that the polls reuse one open connection (and the
// trust anchors read once) instead of a new handshake each round.
asio::awaitable<nlohmann::json> poll_once(std::shared_ptr<App> app,
                                          std::shared_ptr<const core::fetch::Client>& client) {
  auto prepare = [app, client] {
    const lan::Identity home = identity(*app);
    Coord coord;
    coord.grant = issue(*app, std::nullopt);
    coord.key = core::crypto::private_key_from_pem(home.key);
    coord.client = client ? client : http();
    return coord;
  };
  Coord coord = co_await core::blocking(prepare);
  client = coord.client;
  nlohmann::json reply = co_await coord.send("poll", std::nullopt, nlohmann::json::object());
  co_return reply;
}

}  // namespace

asio::awaitable<void> dispatch(std::shared_ptr<App> app, Envelope request,
                               std::shared_ptr<const core::http::Router> router) {
  if (request.op == "ice-request") {
    co_await handle_probe(app, std::move(request));
  } else if (request.op == "connect-request" || request.op == "browser-connect-request") {
    co_await connect::handle(app, std::move(request), std::move(router));
  } else {
    co_await handle(app, std::move(request));
  }
}

asio::awaitable<void> poll_loop(std::shared_ptr<App> app, PollSeams seams) {
  auto executor = co_await asio::this_coro::executor;
  std::list<std::shared_ptr<Session>> sessions;
  std::map<std::string, Clock::time_point> seen;
  core::AsyncSemaphore slots(kSessionSlots);
  std::uint64_t interval = 1;
  std::shared_ptr<const core::fetch::Client> client;

  struct AbortOnExit {
    std::list<std::shared_ptr<Session>>& sessions;
    ~AbortOnExit() { abort_all(sessions); }
  } abort_on_exit{sessions};

  for (;;) {
    if (app->shutdown_requested) co_return;
    sessions.remove_if([](const auto& session) { return session->done.load(); });
    const bool enabled = app->config.with([](Config& config) { return config.direct_enabled; });
    if (!enabled) {
      app->diagnostics.poll("disabled", std::nullopt);
      abort_all(sessions);
      co_await seams.pause(std::chrono::seconds(1));
      continue;
    }

    std::optional<nlohmann::json> reply;
    try {
      reply = co_await poll_once(app, client);
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) throw;
      app->diagnostics.poll("service_unavailable", diagnostics::failure(error));
    } catch (const std::exception& error) {
      app->diagnostics.poll("service_unavailable", diagnostics::failure(error));
    }
    if (!reply) {
      interval = kLongestInterval;
      co_await seams.pause(std::chrono::seconds(interval));
      continue;
    }
    app->diagnostics.poll("service_reachable", std::nullopt);
    const auto now = Clock::now();
    std::erase_if(seen, [now](const auto& entry) { return now - entry.second >= kRemembered; });

    bool dispatched = false;
    const auto messages = reply->find("messages");
    if (messages != reply->end() && messages->is_array()) {
      const std::size_t examined = std::min(messages->size(), kEntriesPerPoll);
      for (std::size_t index = 0; index < examined; ++index) {
        std::optional<Envelope> request;
        try {
          request = read_envelope((*messages)[index]);
        } catch (const std::exception&) {
          continue;
        }
        if (!request->session) continue;
        const std::string session = normalize_uuid(*request->session).value_or(*request->session);
        if (seen.contains(session)) continue;
        if (seen.size() >= kRememberedSessions) continue;
        std::optional<core::Permit> permit = slots.try_acquire();
        if (!permit) {
          app->diagnostics.busy();
          continue;
        }
        seen.emplace(session, Clock::now());
        auto handle = std::make_shared<Session>();
        sessions.push_back(handle);
        core::long_tasks().spawn(
            executor, run_session(app, std::move(*request), std::move(*permit), handle, seams),
            "Remote session");
        dispatched = true;
      }
    }
    interval = dispatched ? 1 : std::min(interval + 1, kLongestInterval);
    co_await seams.pause(std::chrono::seconds(interval));
  }
}

void start(std::shared_ptr<App> app, const asio::any_io_executor& executor,
           std::shared_ptr<const core::http::Router> router) {
  PollSeams seams;
  seams.pause = [](std::chrono::seconds interval) { return core::sleep_for(interval); };
  seams.route = [router](std::shared_ptr<App> owner, Envelope request) {
    return dispatch(std::move(owner), std::move(request), router);
  };
  core::long_tasks().spawn(executor, poll_loop(std::move(app), std::move(seams)),
                           "Remote-access polling");
}

}  // namespace direct
