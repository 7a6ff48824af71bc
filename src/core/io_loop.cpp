#include "core/io_loop.hpp"

#include <exception>
#include <string>
#include <thread>
#include <vector>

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

}  // namespace core
