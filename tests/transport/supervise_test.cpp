// The relay's supervisor loop in process, with a stand-in child: the kill at
// shutdown, by the flag or by the task group's cancellation, and the count of
// running supervisors.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "core/tasks.hpp"
#include "support/app.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"
#include "transport/transport.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A child that ignores SIGTERM, writes its process id and the variable the
// supervisor set, and runs until it is killed.
constexpr const char* kStubborn = R"(#!/bin/sh
trap '' TERM
echo "$VORLIN_DOMAIN" > "$1.env"
echo "$$" > "$1.tmp" && mv "$1.tmp" "$1"
while :; do sleep 1; done
)";

class RelaySupervisor : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = test::make_app(dir_ / "state");
    processes::write_text(dir_ / "child", kStubborn);
    fs::permissions(dir_ / "child", fs::perms::owner_all);
    command_ = transport::Command{
        dir_ / "child", {(dir_ / "pid").string()}, {{"VORLIN_DOMAIN", "relay.lab.test"}}};
    // transport::start counts the supervisors in before it starts them.
    app_->relay_children = 1;
  }

  // The child's process id once it has written it.
  pid_t wait_for_child() const {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (fs::exists(dir_ / "pid")) return std::stoi(processes::read_text(dir_ / "pid"));
      std::this_thread::sleep_for(20ms);
    }
    return -1;
  }

  static bool gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

  test::TempDir dir_;
  std::shared_ptr<App> app_;
  transport::Command command_;
};

TEST_F(RelaySupervisor, TheShutdownFlagKillsTheChildAndCountsOut) {
  boost::asio::io_context io;
  boost::asio::co_spawn(io, transport::supervise(app_, "test child", [this] { return command_; }),
                        [](std::exception_ptr failure) { EXPECT_FALSE(failure); });
  std::thread runner([&io] { io.run(); });
  const pid_t child = wait_for_child();
  ASSERT_GT(child, 0);
  EXPECT_EQ(processes::read_text(dir_ / "pid.env"), "relay.lab.test\n");
  EXPECT_EQ(::kill(child, 0), 0);

  const auto flagged = std::chrono::steady_clock::now();
  app_->shutdown_requested = true;
  runner.join();  // the supervisor has ended
  // The flag is read every 200 ms: well within a second, not after the 5 s back-off.
  EXPECT_LT(std::chrono::steady_clock::now() - flagged, 1500ms);
  EXPECT_TRUE(gone(child)) << "the child was not killed and reaped";
  EXPECT_EQ(app_->relay_children.load(), 0u);
}

TEST_F(RelaySupervisor, CancellationKillsTheChildAndCountsOut) {
  boost::asio::io_context io;
  core::TaskGroup group;
  group.spawn(io.get_executor(),
              transport::supervise(app_, "test child", [this] { return command_; }), "test child");
  std::thread runner([&io] { io.run(); });
  const pid_t child = wait_for_child();
  ASSERT_GT(child, 0);
  group.cancel();
  runner.join();
  EXPECT_EQ(group.running(), 0u);
  EXPECT_TRUE(gone(child));
  EXPECT_EQ(app_->relay_children.load(), 0u);
}

TEST_F(RelaySupervisor, AnAbnormalEndCountsOutToo) {
  boost::asio::io_context io;
  auto failing = []() -> transport::Command { throw std::runtime_error("no command"); };
  std::exception_ptr ended;
  boost::asio::co_spawn(io, transport::supervise(app_, "test child", failing),
                        [&ended](std::exception_ptr failure) { ended = failure; });
  io.run();
  EXPECT_TRUE(ended);
  EXPECT_EQ(app_->relay_children.load(), 0u);
}

}  // namespace
