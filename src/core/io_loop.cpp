/*
 * Drives Asio event loops, either one context shared by several threads or a set of contexts with
 * a thread each, handed out round robin. Both go through run_until_done, which logs an escaped
 * exception and resumes the loop.
 */
#include "core/io_loop.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/error.hpp"

namespace core {

namespace {

void run_until_done(boost::asio::io_context& io) {
  while (true) {
    try {
      io.run();
      return;
    } catch (const std::exception& error) {
      log_line(std::string("I/O loop: ") + error.what());
    } catch (...) {
      log_line("I/O loop: unknown failure");
    }
  }
}

}  // namespace

void run_io_loop(boost::asio::io_context& io, unsigned threads) {
  std::vector<std::thread> workers;
  for (unsigned i = 1; i < threads; ++i) workers.emplace_back([&io] { run_until_done(io); });
  run_until_done(io);
  for (auto& worker : workers) worker.join();
}

struct ConnectionLoops::Loop {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Must stay the last member: the thread enters io at once, and without the work guard built
  // before it, run() would return on an empty queue.
  std::thread thread{[this] { run_until_done(io); }};
};

ConnectionLoops::ConnectionLoops(unsigned count) {
  // At least one loop, since next() takes the turn modulo their number.
  for (unsigned i = 0; i < std::max(count, 1u); ++i) loops_.push_back(std::make_unique<Loop>());
}

ConnectionLoops::~ConnectionLoops() {
  stop();
}

void ConnectionLoops::stop() {
  // Every loop is told to stop before the first join, so they wind down side by side.
  for (auto& loop : loops_) {
    loop->work.reset();
    loop->io.stop();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

boost::asio::any_io_executor ConnectionLoops::next() {
  const unsigned turn = turn_.fetch_add(1, std::memory_order_relaxed);
  return loops_[turn % loops_.size()]->io.get_executor();
}

ConnectionLoops& connection_loops() {
  static ConnectionLoops loops(std::max(1u, std::thread::hardware_concurrency()));
  return loops;
}

}  // namespace core
