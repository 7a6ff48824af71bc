#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/http/message.hpp"

struct App;

// GET /api/status: the state of the whole server in one answer.
boost::asio::awaitable<core::http::Response> status(std::shared_ptr<App> app,
                                                    core::http::Request& request);
