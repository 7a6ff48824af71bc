/*
 * Both album handlers throw core::unavailable once awaited; the co_return that is never reached is
 * what makes them coroutines.
 */
#include "albums.hpp"

#include "app.hpp"
#include "core/unavailable.hpp"

namespace albums {

Handler list_route(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("The album catalogue");
  co_return core::http::Response{};
}

Handler detail_route(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("The album catalogue");
  co_return core::http::Response{};
}

}  // namespace albums
