#pragma once
// An in-process App over a temporary state directory with one configured music
// folder, rows written straight into the tracks table, and helpers that run a
// handler through the request pipeline's error handling.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app.hpp"
#include "app/handler.hpp"
#include "core/http/message.hpp"
#include "support/run.hpp"
#include "support/server.hpp"

namespace music_test {

// One tracks row; `path` is relative to the music folder unless absolute.
struct Row {
  std::string path;
  std::string title = "Title";
  std::string artist = "Artist";
  std::string album = "Album";
  std::string album_artist = "";
  std::int64_t disc = 1;
  std::int64_t track_no = 1;
  double duration = 60;
  std::string format = "MP3";
  std::int64_t size = 1000;
  std::int64_t modified = 1700000000;
  std::int64_t favorite = 0;
  std::optional<std::string> root;  // default: the music folder
};

// Inserts the row of a song under `folder` (its root unless the row names
// one) into the app's library; returns its id (the SHA-256 of the full path).
std::string add_track(App& app, const std::filesystem::path& folder, const Row& row);

class Library {
 public:
  Library();

  const std::filesystem::path& base() const { return temp_.path(); }
  const std::filesystem::path& music() const { return music_; }
  std::shared_ptr<App> app() const { return app_; }

  // Inserts the row and returns its id (the SHA-256 of the full path).
  std::string add(const Row& row);
  void exec(const std::string& sql);
  void set_roots(std::vector<std::filesystem::path> roots);

 private:
  test::TempDir temp_;
  std::filesystem::path music_;
  std::shared_ptr<App> app_;
};

struct Answer {
  unsigned status = 0;
  std::string content_type;
  std::string body;
  core::http::Response response;  // headers; the stream is already drained into body
};

core::http::Request request(std::string path, std::optional<std::string> query = std::nullopt,
                            std::vector<std::pair<std::string, std::string>> params = {});
// A JSON POST body with the JSON content type.
core::http::Request post(std::string path, std::string body,
                         std::vector<std::pair<std::string, std::string>> params = {});

// Calls the handler as the router does (errors become their answers) and reads
// a streamed body to the end.
Answer call(AppHandler handler, std::shared_ptr<App> app, core::http::Request& request);

}  // namespace music_test
