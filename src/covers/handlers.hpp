#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

namespace covers {

Reply find_music(std::shared_ptr<App> app, core::http::Request& request);
Reply settings(std::shared_ptr<App> app, core::http::Request& request);
Reply configure(std::shared_ptr<App> app, core::http::Request& request);

// GET /api/art/{id}: the album art of one library track as a JPEG, from its own
// embedded pictures, its folder, its album mates' pictures, or the cover cache and
// the online lookup.
Reply artwork(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace covers
