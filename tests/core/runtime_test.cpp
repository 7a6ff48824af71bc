// The blocking pool hands a job's result or exception back to the awaiting
// coroutine intact. Handlers throw ApiError from their jobs and rely on it.
#include "core/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"
#include "support/io.hpp"

namespace {

namespace asio = boost::asio;

// A result that owns memory, like the facts an artwork job reads.
struct Facts {
  std::string album;
  std::vector<std::string> mates;
};

struct Outcome {
  std::optional<Facts> facts;
  std::optional<core::ApiError> refusal;
  std::string other;  // what() of an exception that is not an ApiError
};

asio::awaitable<void> await_job(std::function<Facts()> work, Outcome* outcome) {
  try {
    auto job = std::move(work);
    outcome->facts = co_await core::blocking(job);
  } catch (const core::ApiError& error) {
    outcome->refusal = error;
  } catch (const std::exception& error) {
    outcome->other = error.what();
  }
}

TEST(BlockingPool, AJobsResultOrErrorReachesTheAwaitingCoroutineIntact) {
  const std::string long_text(300, 'x');  // past any small-string buffer
  const struct {
    const char* name;
    std::function<Facts()> work;
    std::optional<std::string> album;
    std::optional<unsigned> status;
    std::string message;
  } cases[] = {
      {"a value",
       [&] {
         return Facts{long_text, {long_text, "b"}};
       },
       long_text,
       {},
       ""},
      {"a not-found refusal",
       []() -> Facts { throw core::ApiError("Track not found.", 404); },
       {},
       404,
       "Track not found."},
      {"a refusal with a long message",
       [&]() -> Facts { throw core::bad(long_text); },
       {},
       400,
       long_text},
      {"another exception",
       []() -> Facts { throw std::runtime_error(std::string(300, 'e')); },
       {},
       {},
       std::string(300, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Many rounds on two threads, so that a result or exception destroyed twice
    // or used after its release shows under the sanitizers.
    std::vector<Outcome> outcomes(64);
    asio::io_context& io = test::lasting_io_context();
    for (Outcome& outcome : outcomes)
      asio::co_spawn(io, await_job(c.work, &outcome), asio::detached);
    std::thread helper([&io] { io.run(); });
    io.run();
    helper.join();
    for (const Outcome& outcome : outcomes) {
      if (c.album) {
        ASSERT_TRUE(outcome.facts);
        EXPECT_EQ(outcome.facts->album, *c.album);
        EXPECT_EQ(outcome.facts->mates.size(), 2u);
      } else if (c.status) {
        ASSERT_TRUE(outcome.refusal);
        EXPECT_EQ(outcome.refusal->status, *c.status);
        EXPECT_EQ(outcome.refusal->message, c.message);
      } else {
        EXPECT_FALSE(outcome.facts || outcome.refusal);
        EXPECT_EQ(outcome.other, c.message);
      }
    }
  }
}

}  // namespace
