/*
 * Carries the process from a shutdown request to its exit. A signal or the flag raised by the
 * owner's call completes shutdown_future, which drops sessions and speaker grants; the caller then
 * arms the second signal, stops serving and drains. The end is either close_database, when all
 * work has finished, or end_process, which does not return.
 */
#include "main/shutdown.hpp"

#include <csignal>
#include <iostream>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/db.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;

boost::asio::awaitable<core::http::Response> shutdown(std::shared_ptr<App> app,
                                                      core::http::Request& request) {
  auth::admin(*app, request);
  app->shutdown_requested.exchange(true);
  co_return core::http::json({{"ok", true}});
}

namespace {

asio::awaitable<void> wait_for_signal(std::shared_ptr<asio::signal_set> signals) {
  boost::system::error_code ignored;
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

asio::awaitable<void> wait_for_flag(std::shared_ptr<App> app) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  while (!app->shutdown_requested.load()) {
    pause.expires_after(100ms);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

}  // namespace

boost::asio::awaitable<void> shutdown_future(std::shared_ptr<App> app,
                                             std::shared_ptr<asio::signal_set> signals) {
  using namespace asio::experimental::awaitable_operators;
  // The first wait to finish cancels the other, and both have ended before this line completes. No
  // wait is then left on `signals`, so the one that end_at_second_signal adds cannot be completed
  // by the first signal.
  co_await (wait_for_signal(signals) || wait_for_flag(app));
  app->shutdown_requested.exchange(true);
  app->sessions.with([](auto& sessions) { sessions.clear(); });
  app->heos_grants.with([](auto& grants) { grants.clear(); });
}

boost::asio::awaitable<void> drain(std::shared_ptr<App> app) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer pause(executor);
  // At most 30 pauses of 100 ms, about 3 seconds. The caller is not told whether the work ended or
  // the time ran out.
  for (int step = 0; step < 30; ++step) {
    if (app->conversion_slot.available() == 1 && app->relay_children.load() == 0) co_return;
    pause.expires_after(100ms);
    boost::system::error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

void end_at_second_signal(std::shared_ptr<App> app, std::shared_ptr<asio::signal_set> signals) {
  // A handler, not a task: it must outlive the cancellation of the long tasks.
  signals->async_wait([app](const boost::system::error_code& error, int) {
    if (!error) end_process(*app, 0);
  });
}

void close_database(App& app) {
  auto db = app.db.lock();
  *db = core::db::Connection();
}

void end_process(App& app, int status) {
  std::cout.flush();
  std::cerr.flush();
  // The lock is never released: nothing may use the database after it closed.
  auto db = app.db.lock();
  *db = core::db::Connection();
  // Runs no destructors or exit handlers and need not flush streams, hence the explicit flushes
  // above.
  std::_Exit(status);
}
