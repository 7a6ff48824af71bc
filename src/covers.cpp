/*
 * Creates the cover cache table and answers all three artwork handlers with the 501 of
 * core::unavailable.
 */
#include "covers.hpp"

#include "app.hpp"
#include "core/unavailable.hpp"

namespace covers {

void schema(core::db::Connection& connection) {
  connection.exec(
      "CREATE TABLE IF NOT EXISTS cover_cache(key TEXT PRIMARY KEY,image BLOB,checked INTEGER NOT "
      "NULL,provider TEXT NOT NULL);");
}

Handler find_music(std::shared_ptr<App>, core::http::Request&) {
  // The co_return after the throw is never reached, but it makes this a coroutine, so the 501 is
  // raised when the result is awaited.
  throw core::unavailable("Online artwork");
  co_return core::http::Response{};
}

Handler settings(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Online artwork");
  co_return core::http::Response{};
}

Handler configure(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Online artwork");
  co_return core::http::Response{};
}

}  // namespace covers
