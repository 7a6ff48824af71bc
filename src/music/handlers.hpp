#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

namespace tracks {

Handler list(std::shared_ptr<App> app, core::http::Request& request);
Handler favorite(std::shared_ptr<App> app, core::http::Request& request);

// GET /api/stream/{id}?quality=original|mobile
Handler stream(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace tracks

namespace albums {

Handler list_route(std::shared_ptr<App> app, core::http::Request& request);
Handler detail_route(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace albums

namespace moods {

Handler list(std::shared_ptr<App> app, core::http::Request& request);
Handler get(std::shared_ptr<App> app, core::http::Request& request);
Handler save(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace moods

namespace library {

Handler rescan(std::shared_ptr<App> app, core::http::Request& request);
Handler add_root(std::shared_ptr<App> app, core::http::Request& request);
Handler change_folder(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace library
