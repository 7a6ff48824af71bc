/*
 * Prepares the database table for movies and ends each movie request with the unavailable error
 * for "Movies". The handlers are coroutines that read neither the app nor the request, so no
 * request here reaches the table. The schema step can run again on the same database, since it
 * creates only what is missing.
 */
#include "video/video.hpp"
#include "video/handlers.hpp"

#include "app/app.hpp"
#include "core/unavailable.hpp"

namespace video {

void schema(core::db::Connection& connection) {
  connection.exec(
      "CREATE TABLE IF NOT EXISTS videos(id TEXT PRIMARY KEY,path TEXT NOT NULL,root TEXT NOT NULL,"
      "title TEXT NOT NULL,duration REAL NOT NULL,width INTEGER NOT NULL,height INTEGER NOT NULL,"
      "video_codec TEXT NOT NULL,audio_codec TEXT NOT NULL,format TEXT NOT NULL,size INTEGER NOT "
      "NULL,modified INTEGER NOT NULL,captions TEXT NOT NULL DEFAULT '[]',progress REAL NOT NULL "
      "DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS videos_title ON videos(title);"
      "DELETE FROM videos WHERE path GLOB '*/._*' OR path GLOB '*/__MACOSX/*';");
}

void scan(App&) {}

Handler list(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  // Not reached, but a co_return in the body makes this a coroutine, so the throw leaves through
  // the returned Handler.
  co_return core::http::Response{};
}

Handler add_root(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  co_return core::http::Response{};
}

Handler original(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  co_return core::http::Response{};
}

Handler poster(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  co_return core::http::Response{};
}

Handler prepare(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  co_return core::http::Response{};
}

Handler job_status(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  co_return core::http::Response{};
}

Handler cancel(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  co_return core::http::Response{};
}

Handler hls_file(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  co_return core::http::Response{};
}

Handler subtitle(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  co_return core::http::Response{};
}

Handler progress(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Movies");
  co_return core::http::Response{};
}

}  // namespace video
