// The home polling loop against the stand-in service, with the pause between
// cycles recorded instead of slept: intervals, dispatch, slots and the switch.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "direct/signal/poll.hpp"
#include "lan/lan.hpp"
#include "support/coordination.hpp"
#include "support/home.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using test::Coordination;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The timer's error comes back as a value, so a cancelled wait ends the pause early instead of
// throwing out of it.
asio::awaitable<void> short_wait(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

class PollLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.install();
    home_->config.lock()->direct_enabled = true;
    const auto identity = lan::prepare(home_->state_dir, "t.local");
    // The digest of the home's certificate in DER form is the route under which the home polls, so
    // queued requests have to use this same value.
    fingerprint_ = core::digest(
        core::crypto::certificate_der(core::crypto::certificate_from_pem(identity.certificate)));
    device_key_ = core::crypto::generate_p256();
    // The grant is issued for this device id and public key, so request() has to sign with the
    // matching private key.
    device_grant_ = direct::issue(
        *home_, std::make_pair(device_, core::hex(core::crypto::public_key_der(device_key_))));
  }
  void TearDown() override {
    ::unsetenv("VORLIN_COORDINATION_URL");
    ::unsetenv("VORLIN_EXTRA_CA_FILE");
  }

  // A client's request, signed with the computer's key.
  json request(const std::string& session, const std::string& op = "connect-request") {
    // The signature is filled in last because it is made over the text of the drafted envelope.
    direct::Envelope envelope = direct::draft(device_grant_, op, session, "{}");
    envelope.signature =
        core::hex(core::crypto::sign_sha256(device_key_, direct::signing_text(envelope)));
    return json::parse(direct::to_json(envelope));
  }

  // Runs the loop until it paused `cycles` times; `each` runs at every pause
  // with its number (from 1). Answers the pauses asked for.
  std::vector<std::chrono::seconds> run(std::size_t cycles, direct::PollSeams seams = {},
                                        std::function<void(std::size_t)> each = {}) {
    std::vector<std::chrono::seconds> pauses;
    auto app = home_.app();
    // Replaces the loop's sleep. The interval is recorded before `each` runs, so `each` sees
    // numbers from 1 and can change the service or the configuration before the next poll.
    seams.pause = [&, app](std::chrono::seconds interval) -> asio::awaitable<void> {
      pauses.push_back(interval);
      if (each) each(pauses.size());
      // The stop is requested during the last wanted pause, so run(16) gives 16 polls and 16
      // pauses.
      if (pauses.size() >= cycles) app->shutdown_requested = true;
      // A short real wait gives routes started by the loop time to run on the same executor before
      // the next cycle.
      co_await short_wait(2ms);
    };
    // Without a route of its own a test goes through the real dispatch, which is how refused
    // requests are counted.
    if (!seams.route) {
      seams.route = [](std::shared_ptr<App> owner, direct::Envelope request) {
        return direct::dispatch(std::move(owner), std::move(request), nullptr);
      };
    }
    test::run_task(direct::poll_loop(app, seams));
    // Cleared so that a test can run the loop again on the same home.
    app->shutdown_requested = false;
    return pauses;
  }

  static std::vector<std::chrono::seconds> seconds(std::initializer_list<int> values) {
    std::vector<std::chrono::seconds> list;
    for (int value : values) list.emplace_back(value);
    return list;
  }

  auth_test::Home home_{"https://t.local:19477"};
  Coordination service_;
  std::string fingerprint_;
  std::string device_ = core::new_uuid();
  core::crypto::Key device_key_;
  direct::Grant device_grant_;
};

// Records the sessions a route was started for, and which of them were cancelled.
struct Routes {
  std::vector<std::string> started;
  std::vector<Clock::time_point> cancelled;
  std::mutex mutex;

  // A hold of 0ms lets a route finish at once, while 1h keeps its slot taken until it is
  // cancelled. The route captures `this`, so the Routes object must outlive the run.
  direct::PollSeams seams(std::chrono::milliseconds hold, std::shared_ptr<App> app) {
    direct::PollSeams seams;
    seams.route = [this, hold, app](std::shared_ptr<App>,
                                    direct::Envelope request) -> asio::awaitable<void> {
      // The guard lives as long as the coroutine, so a route that is cancelled also ends its
      // attempt in the diagnostics.
      direct::diagnostics::AttemptGuard attempt(app->diagnostics.begin());
      {
        std::lock_guard lock(mutex);
        started.push_back(*request.session);
      }
      // Its destructor records the time when the coroutine is left before `done` is set.
      struct Cancelled {
        Routes& routes;
        bool done = false;
        ~Cancelled() {
          if (done) return;
          std::lock_guard lock(routes.mutex);
          routes.cancelled.push_back(Clock::now());
        }
      } watch{*this};
      asio::steady_timer timer(co_await asio::this_coro::executor, hold);
      // Unlike short_wait, this wait throws when cancelled, which skips the next line and leaves
      // `done` false.
      co_await timer.async_wait(asio::use_awaitable);
      watch.done = true;
    };
    return seams;
  }
};

TEST_F(PollLoop, IdlePollsSpreadOutWithFreshHostGrants) {
  const auto pauses = run(16);
  // An idle poll adds one second to a starting interval of 1: fourteen steps lead from 2 to 15,
  // and the last two pauses stay at that limit.
  EXPECT_EQ(pauses, seconds({2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 15, 15}));
  const auto polls = service_.received("poll");
  ASSERT_EQ(polls.size(), 16u);
  std::set<std::string> nonces;
  std::set<std::string> grants;
  for (const auto& poll : polls) {
    EXPECT_EQ(poll.refusal, std::nullopt);
    EXPECT_EQ(poll.role, "host");
    EXPECT_EQ(poll.route, fingerprint_);
    EXPECT_EQ(poll.session, std::nullopt);
    EXPECT_EQ(poll.body, "{}");
    // The grant's payload is a string that itself holds JSON, so it is parsed a second time to
    // check the 300 s lifetime.
    const json claim = json::parse(poll.envelope["grant"]["payload"].get<std::string>());
    EXPECT_EQ(claim["expires"].get<std::uint64_t>() - claim["issued"].get<std::uint64_t>(), 300u);
    // A set drops duplicates, so 16 entries after 16 polls prove that no nonce or grant signature
    // was used twice.
    nonces.insert(poll.envelope["nonce"]);
    grants.insert(poll.envelope["grant"]["signature"]);
  }
  EXPECT_EQ(nonces.size(), 16u);
  EXPECT_EQ(grants.size(), 16u);  // a grant of its own for every cycle
  const auto transport = home_->diagnostics.snapshot();
  EXPECT_EQ(transport.poll_state, "service_reachable");
  EXPECT_EQ(transport.poll_error, std::nullopt);
}

TEST_F(PollLoop, AFailedPollWaitsFifteenSecondsAndIsClassified) {
  using direct::diagnostics::Failure;
  struct Case {
    const char* name;
    std::optional<Coordination::Reply> reply;  // none: no service configured
    Failure failure;
  };
  const Case cases[] = {
      {"declined", Coordination::declined(), {"protocol_or_setup", std::nullopt}},
      {"server error", Coordination::status(503), {"service_request", 503}},
      {"no service", std::nullopt, {"service_request", std::nullopt}},
      {"slower than 12 s", Coordination::slow(13s), {"service_timeout", std::nullopt}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts with a configured service; the case without a reply then removes the
    // address again.
    service_.install();
    if (test.reply) {
      service_.fault(Coordination::always(*test.reply));
    } else {
      ::unsetenv("VORLIN_COORDINATION_URL");
    }
    std::optional<direct::diagnostics::Diagnostics::Transport> after_failure;
    const auto pauses = run(3, {}, [&](std::size_t pause) {
      // Pause 1 falls between the failed poll and the next one. The snapshot has to be taken here,
      // because the following success overwrites the failure state.
      if (pause != 1) return;
      after_failure = home_->diagnostics.snapshot();
      // Removing the fault and installing the service again lets polls 2 and 3 succeed in every
      // case.
      service_.fault({});
      service_.install();
    });
    // The next successful idle poll leaves the interval at 15.
    EXPECT_EQ(pauses, seconds({15, 15, 15}));
    ASSERT_TRUE(after_failure);
    EXPECT_EQ(after_failure->poll_state, "service_unavailable");
    EXPECT_EQ(after_failure->poll_error, test.failure);
    EXPECT_EQ(home_->diagnostics.snapshot().poll_state, "service_reachable");
  }
}

TEST_F(PollLoop, AtMostFourEntriesAreLookedAtAndASessionIsDispatchedOnce) {
  std::vector<std::string> sessions;
  for (int i = 0; i < 6; ++i) sessions.push_back(core::new_uuid());
  // The same requests are offered at each poll, so a second start of a session would show up in
  // `started`.
  service_.repeat_requests(true);
  for (const auto& session : sessions) service_.queue_request(fingerprint_, request(session));
  Routes routes;
  auto pauses = run(3, routes.seams(0ms, home_.app()));
  // The first poll dispatches four sessions and sets the interval to 1. The next two offer only
  // known sessions among their first four entries, so they count as idle: 2, then 3.
  EXPECT_EQ(pauses, seconds({1, 2, 3}));
  EXPECT_EQ(routes.started, std::vector<std::string>(sessions.begin(), sessions.begin() + 4));

  // Entries that do not read, or carry no session, still count among the four.
  json without_session = request(core::new_uuid());
  without_session["session"] = nullptr;
  json extra_key = request(core::new_uuid());
  extra_key["note"] = 1;
  const std::string fifth = core::new_uuid();
  service_.fault(Coordination::always(Coordination::messages(
      json::array({json("text"), without_session, extra_key, json::array(), request(fifth)}))));
  // The one valid request stands in fifth place behind four unusable entries, so a fresh recorder
  // must stay empty.
  Routes others;
  pauses = run(2, others.seams(0ms, home_.app()));
  EXPECT_EQ(pauses, seconds({2, 3}));
  EXPECT_TRUE(others.started.empty());
}

TEST_F(PollLoop, SlotsBusyCountsAndTheSwitchAbortsSessions) {
  std::vector<json> first;
  for (int i = 0; i < 4; ++i) first.push_back(request(core::new_uuid()));
  const std::string fifth = core::new_uuid();
  int polls = 0;
  // Only polls get a scripted reply. The first fills the four slots, and later ones keep offering
  // one more session that finds none free.
  service_.fault([&](const Coordination::Received& received) -> std::optional<Coordination::Reply> {
    if (received.op != "poll") return std::nullopt;
    ++polls;
    if (polls == 1) return Coordination::messages(first);
    return Coordination::messages(json::array({request(fifth, "ice-request")}));
  });
  Routes routes;
  Clock::time_point switched_off;
  std::size_t polls_when_off = 0;
  // Polls 2 and 3 meet full slots. Switching off at pause 3 happens before a fourth poll, so the
  // poll count taken here must not grow.
  const auto pauses = run(6, routes.seams(1h, home_.app()), [&](std::size_t pause) {
    if (pause == 3) {
      home_->config.lock()->direct_enabled = false;
      switched_off = Clock::now();
      polls_when_off = service_.received("poll").size();
    }
  });
  // Dispatched, busy, busy, then switched off: 1 s steps that poll nothing.
  EXPECT_EQ(pauses, seconds({1, 2, 3, 1, 1, 1}));
  EXPECT_EQ(service_.received("poll").size(), polls_when_off);
  EXPECT_EQ(routes.started.size(), 4u);
  const auto transport = home_->diagnostics.snapshot();
  // The same waiting session counts at both polls: being turned away as busy does not mark it as
  // seen, nor does it count as a failed request.
  EXPECT_EQ(transport.busy_requests, 2u);
  EXPECT_EQ(transport.poll_state, "disabled");
  EXPECT_EQ(transport.request_failures, 0u);
  ASSERT_EQ(routes.cancelled.size(), 4u);
  // Held routes would last an hour, so an end this soon after the switch can only come from
  // cancellation.
  for (const auto& at : routes.cancelled) EXPECT_LT(at - switched_off, 1500ms);
  ASSERT_EQ(transport.attempts.size(), 4u);
  for (const auto& attempt : transport.attempts) {
    EXPECT_EQ(attempt.outcome, "cancelled_or_host_stopped");
    EXPECT_TRUE(attempt.ended_unix);
  }
}

TEST_F(PollLoop, RemembersAtMost128SessionsAndCountsRefusedRequests) {
  service_.fault([&](const Coordination::Received& received) -> std::optional<Coordination::Reply> {
    if (received.op != "poll") return std::nullopt;
    json entries = json::array();
    // New ids at every poll, so no entry is skipped as a repeat.
    for (int i = 0; i < 4; ++i) entries.push_back(request(core::new_uuid()));
    return Coordination::messages(entries);
  });
  Routes routes;
  const auto pauses = run(34, routes.seams(0ms, home_.app()));
  // 34 polls offer 136 sessions, but 32 polls of four already reach 128. Pause 32 (index 31) is
  // therefore still 1 s, and the next poll starts nothing and gives 2 s.
  EXPECT_EQ(routes.started.size(), 128u);
  EXPECT_EQ(pauses[31], 1s);
  EXPECT_EQ(pauses[32], 2s);

  // Requests that their routes refuse before an attempt begins count as failed
  // requests and leave no attempt behind.
  service_.fault(Coordination::always(Coordination::messages(json::array(
      {request(core::new_uuid(), "ice-request"), request(core::new_uuid(), "connect-request")}))));
  // The first run used the same diagnostics, so the counters are compared as differences.
  const auto before = home_->diagnostics.snapshot();
  run(2);
  const auto after = home_->diagnostics.snapshot();
  // Both polls carry the same two requests, yet the count rises by 2 and not 4: a refused session
  // is remembered and not dispatched again.
  EXPECT_EQ(after.request_failures - before.request_failures, 2u);
  EXPECT_EQ(after.attempt_counter - before.attempt_counter, 0u);
}

TEST_F(PollLoop, ManyLargeRepliesDispatchNothingTheyShouldNot) {
  // Replies of 500 entries that are not requests, one per cycle. (Each cycle
  // reads the identity and opens a TLS connection of its own, about 0.2 s under
  // the sanitizers, so 1,000 of them outlast the test time limit.)
  json entries = json::array();
  for (int i = 0; i < 500; ++i) entries.push_back({{"op", "poll"}, {"n", i}});
  service_.fault(Coordination::always(Coordination::messages(entries)));
  Routes routes;
  const auto pauses = run(100, routes.seams(0ms, home_.app()));
  EXPECT_EQ(pauses.size(), 100u);
  EXPECT_TRUE(routes.started.empty());
  // Unusable entries do not make the poll itself a failure, so the service still counts as
  // reachable.
  EXPECT_EQ(home_->diagnostics.snapshot().poll_state, "service_reachable");
}

}  // namespace
