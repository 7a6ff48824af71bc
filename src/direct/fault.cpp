/*
 * Turns an elapsed timer into an exception, so an awaiting caller never sees normal completion.
 */
#include "direct/fault.hpp"

#include "core/runtime.hpp"

namespace direct {

boost::asio::awaitable<void> time_limit(std::chrono::steady_clock::duration limit,
                                        std::string message) {
  co_await core::sleep_for(limit);
  throw Fault::deadline(message);
}

}  // namespace direct
