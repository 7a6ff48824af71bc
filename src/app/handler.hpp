#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/http/message.hpp"

struct App;

// What a route's handler gives back: a coroutine whose result is the reply. A
// refusal is thrown as core::ApiError; the router turns it into the answer.
using Reply = boost::asio::awaitable<core::http::Response>;

// A handler as the route table and the tests hold it: the shared App is bound to
// it for each request.
using AppHandler = Reply (*)(std::shared_ptr<App>, core::http::Request&);
