// The I/O loop outlives a handler that throws: the work queued after it still
// runs on every thread count, and each failure is logged once.
#include "core/io_loop.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct LoopCase {
  const char* name;
  unsigned threads;
};

const LoopCase kLoopCases[] = {
    {"one thread", 1},
    {"four threads", 4},
};

TEST(IoLoop, AThrowingHandlerEndsNeitherTheLoopNorTheWorkAfterIt) {
  for (const auto& loop : kLoopCases) {
    SCOPED_TRACE(loop.name);
    asio::io_context io;
    std::atomic<int> done{0};
    for (int i = 0; i < 3; ++i) {
      asio::post(io, [] { throw std::length_error("field too long"); });
      asio::post(io, [&done] { ++done; });
    }
    // Work that is still waiting when the handlers above throw.
    asio::steady_timer later(io, 50ms);
    later.async_wait([&done](boost::system::error_code) { ++done; });
    testing::internal::CaptureStderr();
    core::run_io_loop(io, loop.threads);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(done.load(), 4);
    std::string expected;
    for (int i = 0; i < 3; ++i) expected += "I/O loop: field too long\n";
    EXPECT_EQ(log, expected);
  }
}

}  // namespace
