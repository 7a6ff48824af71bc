/*
 * Declares the request handlers for tracks, albums and moods, which share one signature. The App
 * is passed with shared ownership but the request only by reference, so the request must stay
 * alive until the Reply has finished.
 */
#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

namespace tracks {

Reply list(std::shared_ptr<App> app, core::http::Request& request);
Reply favorite(std::shared_ptr<App> app, core::http::Request& request);

// GET /api/stream/{id}?quality=original|mobile
Reply stream(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace tracks

namespace albums {

Reply list_route(std::shared_ptr<App> app, core::http::Request& request);
Reply detail_route(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace albums

namespace moods {

Reply list(std::shared_ptr<App> app, core::http::Request& request);
Reply get(std::shared_ptr<App> app, core::http::Request& request);
Reply save(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace moods
