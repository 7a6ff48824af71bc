#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/http/message.hpp"

struct App;

// GET /api/art/{id}: the album art of one library track as a JPEG, from its own
// embedded pictures, its folder, its album mates' pictures, or the cover cache and
// the online lookup.
boost::asio::awaitable<core::http::Response> artwork(std::shared_ptr<App> app,
                                                     core::http::Request& request);
