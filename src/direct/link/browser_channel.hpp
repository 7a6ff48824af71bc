#pragma once
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "direct/link/browser.hpp"
#include "direct/link/peer.hpp"

namespace direct::connect {

// A data channel of a link as the browser request bridge uses it. Its messages
// and its close reach the bridge's handlers in the order they came, each once
// the one before it was taken in. Runs on the peer connection's strand.
std::shared_ptr<browser::Channel> browser_channel(std::shared_ptr<DataChannel> channel,
                                                  const boost::asio::any_io_executor& executor);

}  // namespace direct::connect
