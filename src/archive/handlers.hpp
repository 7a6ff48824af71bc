#pragma once
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "core/http/message.hpp"

struct App;

namespace archive {

using Handler = boost::asio::awaitable<core::http::Response>;
Handler list(std::shared_ptr<App> app, core::http::Request& request);
Handler add_root(std::shared_ptr<App> app, core::http::Request& request);
Handler image(std::shared_ptr<App> app, core::http::Request& request);
Handler text(std::shared_ptr<App> app, core::http::Request& request);
Handler download(std::shared_ptr<App> app, core::http::Request& request);
Handler permissions(std::shared_ptr<App> app, core::http::Request& request);
Handler managed_folders(std::shared_ptr<App> app, core::http::Request& request);
Handler remove_folder(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace archive
