/*
 * Creates the table of mood labels, one row per track, while all three handlers refuse with
 * core::unavailable.
 */
#include "moods.hpp"

#include "app.hpp"
#include "core/unavailable.hpp"

namespace moods {

void schema(core::db::Connection& connection) {
  connection.exec("CREATE TABLE IF NOT EXISTS track_moods(track TEXT PRIMARY KEY,labels TEXT NOT NULL);");
}

Handler list(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Moods");
  // Never reached, but a co_return in the body is what makes this function a coroutine.
  co_return core::http::Response{};
}

Handler get(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Moods");
  co_return core::http::Response{};
}

Handler save(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Moods");
  co_return core::http::Response{};
}

}  // namespace moods
