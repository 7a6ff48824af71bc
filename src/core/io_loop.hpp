#pragma once
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace boost::asio {
class io_context;
}

namespace core {

// Runs `io` on `threads` threads (the caller's included) until it runs out of
// work or is stopped.
//
// A connection or task coroutine keeps its own exceptions, but a handler of a
// composed operation (a parser step of Beast's, say) can still throw out of
// io_context::run(). Such an exception is logged as "I/O loop: <cause>" and the
// thread goes back into the loop, so that one request can never end the process.
void run_io_loop(boost::asio::io_context& io, unsigned threads);

// Event loops of one thread each, for connections. A connection placed on a
// loop keeps its reads, its handler's steps and its writes on that loop's one
// thread, so a request never passes between threads (several threads on one
// io_context hand every completion to an idle thread first), while the loops
// together use every core. Handlers still wait for blocking work on the pool.
// The loops run until destroyed; a throwing handler is logged as run_io_loop's.
class ConnectionLoops {
 public:
  explicit ConnectionLoops(unsigned count);
  ~ConnectionLoops();
  ConnectionLoops(const ConnectionLoops&) = delete;
  ConnectionLoops& operator=(const ConnectionLoops&) = delete;

  // The next loop, in turn. Safe from any thread.
  boost::asio::any_io_executor next();
  // Stops every loop and waits for its thread; what was still queued on a loop
  // is dropped when the loops are destroyed. Idempotent.
  void stop();

 private:
  struct Loop;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<unsigned> turn_{0};
};

// The process's connection loops, one per core, started on first use.
ConnectionLoops& connection_loops();

}  // namespace core
