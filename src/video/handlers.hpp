#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/http/message.hpp"

struct App;

namespace video {

using Handler = boost::asio::awaitable<core::http::Response>;
Handler list(std::shared_ptr<App> app, core::http::Request& request);
Handler add_root(std::shared_ptr<App> app, core::http::Request& request);
Handler original(std::shared_ptr<App> app, core::http::Request& request);
Handler poster(std::shared_ptr<App> app, core::http::Request& request);
Handler prepare(std::shared_ptr<App> app, core::http::Request& request);
Handler job_status(std::shared_ptr<App> app, core::http::Request& request);
Handler cancel(std::shared_ptr<App> app, core::http::Request& request);
Handler hls_file(std::shared_ptr<App> app, core::http::Request& request);
Handler subtitle(std::shared_ptr<App> app, core::http::Request& request);
Handler progress(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace video
