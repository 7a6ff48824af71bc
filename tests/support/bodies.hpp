#pragma once
// Test support: response bodies with a shape of their own.
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/http/message.hpp"

namespace test {

// A body that never ends: 16 KiB every 10 ms, as a download that outlasts any
// grace period.
class EndlessBody : public core::http::BodySource {
 public:
  boost::asio::awaitable<std::optional<std::string>> next() override {
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer pause(executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(boost::asio::use_awaitable);
    co_return std::string(16384, 'a');
  }
};

}  // namespace test
