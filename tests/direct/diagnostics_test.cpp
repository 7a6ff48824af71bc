// The attempt diagnostics: the store, the guard and the classification of errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <system_error>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "direct/diagnostics.hpp"
#include "direct/fault.hpp"
#include "direct/signal/signal.hpp"

namespace {

namespace diagnostics = direct::diagnostics;
using diagnostics::Failure;

// The tests drive the store through the handles it gives out: begin() returns an Attempt, the
// handle changes its record, and snapshot() reports the records still kept. Handle and store work
// on the same record, so a change made through the handle shows in the store until newer attempts
// push it out. AttemptGuard ends an attempt whose scope is left early, and failure() turns an
// exception into the category and optional number that a record can hold. Only the guard test
// needs a running io_context.
TEST(Diagnostics, StoreKeepsTheNewestEightAttempts) {
  diagnostics::Diagnostics store;
  diagnostics::Attempt first = store.begin();
  // With the attempt above this makes 1 + 8 = 9. Attempt 1 drops out and 2 to 9 stay, oldest
  // first, while attempt_counter goes on counting the dropped one.
  for (int i = 0; i < 8; ++i) store.begin();
  const auto kept = store.snapshot();
  EXPECT_EQ(kept.attempt_counter, 9u);
  ASSERT_EQ(kept.attempts.size(), 8u);
  EXPECT_EQ(kept.attempts.front().attempt, 2u);
  EXPECT_EQ(kept.attempts.back().attempt, 9u);
  // These are the values a record has straight after begin(), before its route has reported
  // anything.
  EXPECT_EQ(kept.attempts.back().stage, "approved_request");
  EXPECT_EQ(kept.attempts.back().outcome, "in_progress");
  // The evicted attempt is still updated by its route, only no longer reported.
  first.finish("failed", std::nullopt);
  EXPECT_EQ(first.record().outcome, "failed");

  // The failing poll comes first on purpose: the later good one must clear poll_error, while the
  // two counters keep their values.
  store.poll("service_unavailable", Failure{"service_timeout", std::nullopt});
  store.busy();
  store.failed_request();
  store.poll("service_reachable", std::nullopt);
  const auto after = store.snapshot();
  EXPECT_EQ(after.poll_state, "service_reachable");
  EXPECT_FALSE(after.poll_error.has_value());
  EXPECT_TRUE(after.last_poll_unix.has_value());
  EXPECT_EQ(after.busy_requests, 1u);
  EXPECT_EQ(after.request_failures, 1u);
}

// The handle is taken by value, so it lives in the coroutine's frame for as long as the guard
// needs it, whatever happens to the caller's copy.
boost::asio::awaitable<void> hold_attempt(diagnostics::Attempt attempt) {
  diagnostics::AttemptGuard guard(attempt);
  guard->stage("discovery");
  // The hour only has to outlast the test. The wait ends by cancellation, which throws out of
  // co_await and so runs the guard's destructor with the attempt unfinished.
  boost::asio::steady_timer forever(co_await boost::asio::this_coro::executor,
                                    std::chrono::hours(1));
  co_await forever.async_wait(boost::asio::use_awaitable);
  // Reached only if the wait ends by itself, so a record with this outcome would show that the
  // cancellation had not worked.
  guard->finish("session_ended", std::nullopt);
}

TEST(Diagnostics, GuardClosesACancelledAttemptOnly) {
  diagnostics::Diagnostics store;
  // A session task cancelled while it waits.
  diagnostics::Attempt cancelled = store.begin();
  boost::asio::io_context io;
  boost::asio::cancellation_signal cancel;
  // The slot is bound to the completion handler, and co_spawn passes a signal from it on to the
  // operation the coroutine is waiting for.
  boost::asio::co_spawn(io, hold_attempt(cancelled),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  // Gives the coroutine time to start, set its stage and suspend in the wait. Emitting before that
  // would not test an attempt cancelled while waiting.
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_EQ(cancelled.record().outcome, "in_progress");
  // A coroutine started by co_spawn reacts by default to terminal cancellation only; with a weaker
  // type the run below would last the full hour.
  cancel.emit(boost::asio::cancellation_type::terminal);
  // No restart() is needed, because run_for() ended on its time limit with work still pending and
  // so did not leave the context stopped.
  io.run();
  const diagnostics::Record closed = cancelled.record();
  EXPECT_EQ(closed.outcome, "cancelled_or_host_stopped");
  // The guard sets the outcome and the end time but leaves the stage, which shows how far the
  // attempt had come. A cancellation is not recorded as an error.
  EXPECT_EQ(closed.stage, "discovery");
  EXPECT_TRUE(closed.ended_unix.has_value());
  EXPECT_FALSE(closed.error.has_value());

  // A finished attempt is left as it is.
  diagnostics::Attempt finished = store.begin();
  {
    // The inner scope makes the guard's destructor run before the checks, after finish() has
    // already set an outcome that it must not replace.
    diagnostics::AttemptGuard guard(finished);
    guard->finish("failed", Failure{"deadline", std::nullopt});
  }
  EXPECT_EQ(finished.record().outcome, "failed");
  EXPECT_EQ(finished.record().error, (Failure{"deadline", std::nullopt}));
}

TEST(Diagnostics, ActiveRelayCountsOnlyRunningRelayedAttempts) {
  diagnostics::Diagnostics store;
  EXPECT_FALSE(store.active_relay());
  diagnostics::Attempt relayed = store.begin();
  // The third argument is true here and false for the attempt below, yet both count as active, so
  // it does not decide the result.
  relayed.route("webrtc", true, true);
  EXPECT_TRUE(store.active_relay());
  relayed.finish("session_ended", std::nullopt);
  EXPECT_FALSE(store.active_relay());

  diagnostics::Attempt evicted = store.begin();
  evicted.route("webrtc", true, false);
  EXPECT_TRUE(store.active_relay());
  // The two earlier attempts and these eight make ten, of which 3 to 10 are kept. Attempt 2 is
  // still running, but the store no longer looks at it.
  for (int i = 0; i < 8; ++i) store.begin();
  EXPECT_FALSE(store.active_relay()) << "an evicted attempt is not counted";
}

TEST(Diagnostics, ClassifiesErrorsByTheirKind) {
  using Quic = direct::Fault::Quic;
  // Builds an OS error wrapped in a plain runtime_error. The outer exception alone would be
  // protocol_or_setup, like the plain message in the table, so the right answer is found only by
  // following the nesting.
  const auto nested = [] {
    try {
      try {
        throw std::system_error(ECONNREFUSED, std::generic_category(), "connect");
      } catch (...) {
        // Must be called inside the handler: it stores the exception being handled at that moment
        // as the nested one.
        std::throw_with_nested(std::runtime_error("the offer could not be sent"));
      }
    } catch (...) {
      // The returned pointer keeps the exception object alive after the handler has ended.
      return std::current_exception();
    }
  }();
  struct Case {
    const char* name;
    std::exception_ptr error;
    Failure expected;
  };
  // A number is kept only for some kinds: QUIC transport errors keep 10 and 3, while the version
  // mismatch drops its 7 and the application close its 9. OS errors are recognised from both the
  // standard and the Boost exception type and keep their errno. One without a category of its own,
  // such as ENOENT, becomes socket_error with its number, but Asio's end of stream has no OS
  // number to report.
  const std::vector<Case> cases = {
      {"deadline",
       std::make_exception_ptr(direct::Fault::deadline("elapsed")),
       {"deadline", std::nullopt}},
      {"QUIC version",
       std::make_exception_ptr(direct::Fault::quic(Quic::kVersionMismatch, 7, "v")),
       {"quic_version", std::nullopt}},
      {"QUIC transport",
       std::make_exception_ptr(direct::Fault::quic(Quic::kTransport, 10, "t")),
       {"quic_transport", 10}},
      {"peer transport close",
       std::make_exception_ptr(direct::Fault::quic(Quic::kPeerTransportClose, 3, "p")),
       {"peer_transport_close", 3}},
      {"peer application close",
       std::make_exception_ptr(direct::Fault::quic(Quic::kPeerApplicationClose, 9, "a")),
       {"peer_application_close", std::nullopt}},
      {"peer reset",
       std::make_exception_ptr(direct::Fault::quic(Quic::kPeerReset, {}, "r")),
       {"peer_reset", std::nullopt}},
      {"idle",
       std::make_exception_ptr(direct::Fault::quic(Quic::kIdleTimeout, {}, "i")),
       {"quic_timeout", std::nullopt}},
      {"locally closed",
       std::make_exception_ptr(direct::Fault::quic(Quic::kLocallyClosed, {}, "l")),
       {"locally_closed", std::nullopt}},
      {"ids exhausted",
       std::make_exception_ptr(direct::Fault::quic(Quic::kIdsExhausted, {}, "c")),
       {"quic_capacity", std::nullopt}},
      {"HTTP timeout",
       std::make_exception_ptr(direct::Fault::http_timeout("slow")),
       {"service_timeout", std::nullopt}},
      {"HTTP status",
       std::make_exception_ptr(direct::Fault::http("refused", 502)),
       {"service_request", 502}},
      {"HTTP without status",
       std::make_exception_ptr(direct::Fault::http("reset", std::nullopt)),
       {"service_request", std::nullopt}},
      {"connection refused",
       std::make_exception_ptr(std::system_error(ECONNREFUSED, std::generic_category())),
       {"connection_refused", ECONNREFUSED}},
      {"Asio's connection refused",
       std::make_exception_ptr(boost::system::system_error(
           boost::system::error_code(ECONNREFUSED, boost::system::system_category()))),
       {"connection_refused", ECONNREFUSED}},
      {"permission denied",
       std::make_exception_ptr(std::system_error(EACCES, std::system_category())),
       {"permission_denied", EACCES}},
      {"host unreachable",
       std::make_exception_ptr(std::system_error(EHOSTUNREACH, std::system_category())),
       {"host_unreachable", EHOSTUNREACH}},
      {"network unreachable",
       std::make_exception_ptr(std::system_error(ENETUNREACH, std::system_category())),
       {"network_unreachable", ENETUNREACH}},
      {"address in use",
       std::make_exception_ptr(std::system_error(EADDRINUSE, std::system_category())),
       {"address_in_use", EADDRINUSE}},
      {"address not available",
       std::make_exception_ptr(std::system_error(EADDRNOTAVAIL, std::system_category())),
       {"address_unavailable", EADDRNOTAVAIL}},
      {"timed out",
       std::make_exception_ptr(std::system_error(ETIMEDOUT, std::system_category())),
       {"io_timeout", ETIMEDOUT}},
      {"not found",
       std::make_exception_ptr(std::system_error(ENOENT, std::system_category())),
       {"socket_error", ENOENT}},
      {"end of stream, no OS number",
       std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)),
       {"socket_error", std::nullopt}},
      {"nested OS error", nested, {"connection_refused", ECONNREFUSED}},
      {"a plain message",
       std::make_exception_ptr(std::runtime_error("Invalid bootstrap")),
       {"protocol_or_setup", std::nullopt}},
      {"a refusal of ours",
       std::make_exception_ptr(direct::Error("Invalid address proof")),
       {"protocol_or_setup", std::nullopt}},
      {"not a std::exception", std::make_exception_ptr(42), {"protocol_or_setup", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Failure found = diagnostics::failure(c.error);
    // Category and code are compared one by one, so a failing row shows which of the two is wrong.
    EXPECT_EQ(found.category, c.expected.category);
    EXPECT_EQ(found.code, c.expected.code);
  }
}

TEST(Diagnostics, RecordJsonHasExactlyTheFixedKeys) {
  diagnostics::Diagnostics store;
  diagnostics::Attempt attempt = store.begin();
  // Only the IPv6 side is changed, which leaves the IPv4 side to show what an untouched family
  // looks like.
  attempt.family(diagnostics::Side::kIpv6, [](diagnostics::Family& family) {
    family.udp_sent = 3;
    family.last_socket_error = Failure{"socket_error", 5};
  });
  attempt.finish("failed", Failure{"deadline", std::nullopt});
  const nlohmann::json json = attempt.snapshot();
  std::vector<std::string> keys;
  // Plain nlohmann::json walks its keys in alphabetical order, so the expected list is sorted and
  // says nothing about the order of the fields in the record.
  for (const auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"attempt", "ended_unix", "error", "ipv4", "ipv6",
                                            "outcome", "relay_used", "stage", "started_unix",
                                            "tls_relay_available", "transport"}));
  // Nothing was set for IPv4, yet all 20 keys are there. Unset values are written as null, not
  // left out, so a reader can count on the keys.
  EXPECT_EQ(json["ipv4"].size(), 20u);
  EXPECT_EQ(json["error"].dump(), R"({"category":"deadline","code":null})");
  EXPECT_EQ(json["ipv6"]["udp_sent"], 3);
  EXPECT_EQ(json["ipv6"]["last_socket_error"].dump(), R"({"category":"socket_error","code":5})");
  EXPECT_TRUE(json["ipv4"]["selected_source_matches_advertised"].is_null());
  EXPECT_TRUE(json["transport"].is_null());
  EXPECT_EQ(json["attempt"], 1);
}

}  // namespace
