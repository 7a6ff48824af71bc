#pragma once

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

}  // namespace core
