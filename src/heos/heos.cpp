/*
 * Answers each of the five speaker routes with the same unavailable error, using neither the app
 * nor the request. The co_return after each throw is never reached but makes the function a
 * coroutine, so the error passes through its promise.
 */
#include "heos/handlers.hpp"

#include "app/app.hpp"
#include "core/unavailable.hpp"

namespace heos {

Handler discover(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Speaker casting");
  co_return core::http::Response{};
}

Handler play(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Speaker casting");
  co_return core::http::Response{};
}

Handler control(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Speaker casting");
  co_return core::http::Response{};
}

Handler status(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Speaker casting");
  co_return core::http::Response{};
}

Handler cast_stream(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Speaker casting");
  co_return core::http::Response{};
}

}  // namespace heos
