#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/signal_set.hpp>

#include "app/handler.hpp"
#include "core/http/message.hpp"

// POST /api/admin/shutdown: raises the shutdown flag after the owner check.
Reply shutdown(std::shared_ptr<App> app, core::http::Request& request);

// Completes at SIGINT or SIGTERM (caught by `signals`) or once the shutdown flag is
// seen (polled every 100 ms); then raises the flag and clears the sessions and
// speaker grants.
boost::asio::awaitable<void> shutdown_future(std::shared_ptr<App> app,
                                             std::shared_ptr<boost::asio::signal_set> signals);

// Waits in 100 ms steps, at most 30, for the conversion slot to be free and the
// relay children to have ended.
boost::asio::awaitable<void> drain(std::shared_ptr<App> app);

// From now on the next SIGINT or SIGTERM, the one after the shutdown began, ends
// the process at once through end_process.
void end_at_second_signal(std::shared_ptr<App> app,
                          std::shared_ptr<boost::asio::signal_set> signals);

// Closes the database (its write-ahead log checkpointed): the last step of a
// shutdown in which every task ended.
void close_database(App& app);

// Ends the process at once with `status` once the database is closed: at a
// second signal, or when work ignored its cancellation past the bounded waits
// and ends with the process.
[[noreturn]] void end_process(App& app, int status);
