/*
 * Each handler here refuses its request with the error that core::unavailable makes for the music
 * library, without looking at its arguments.
 */
#include "tracks.hpp"

#include "app.hpp"
#include "core/unavailable.hpp"

namespace tracks {

Handler list(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("The music library");
  // Never reached, but co_return makes this a coroutine, so the error is thrown when the result is
  // awaited, not at the call.
  co_return core::http::Response{};
}

Handler favorite(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("The music library");
  co_return core::http::Response{};
}

Handler stream(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("The music library");
  co_return core::http::Response{};
}

Handler artwork(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("The music library");
  co_return core::http::Response{};
}

}  // namespace tracks
