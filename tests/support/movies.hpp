#pragma once
// Movie files made with ffmpeg once per test run, and small helpers around them.
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "support/io.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/server.hpp"
#include "video/jobs.hpp"

namespace movies_test {

// The folder of the templates below, each made on first use by ffmpeg, all with 25 fps testsrc2
// pictures and a 440 Hz sine:
//   clip.mp4, clip.mov, clip.ts  3 s, 320x240, H.264 + AAC
//   clip.webm                    3 s, 320x240, VP8 + Opus
//   subtitled.mkv                3 s, H.264 + AAC + one SRT stream (index 2,
//                                language "eng", title "English")
//   dark.mp4                     12 s, 320x240, the first 5 s black, H.264 + AAC
//   long.mp4                     10 s, 640x480, H.264 + AAC (for conversions)
//   silent.mp4                   3 s, H.264 without audio
//   sound.mp4                    3 s, AAC only (an audio file with a movie extension)
const std::filesystem::path& templates();

// Copies a template to `target`, creating its folders.
void place(const std::string& name, const std::filesystem::path& target);

// Writes an executable shell script.
using processes::write_script;

// Writing a file and moving its modification time: the library fixture's helpers.
using music_samples::touch;
using music_samples::write;
// The number of lines of a text file (0 when missing).
std::size_t lines(const std::filesystem::path& file);
// True once no process of that id exists any more (killed and reaped), within 10 s.
bool gone(int pid);
// Nests `levels` folders of 250-character names in `folder`, so that the deepest
// path is longer than the system allows; remove_deep takes them away again.
void make_deep(const std::filesystem::path& folder, int levels);
void remove_deep(const std::filesystem::path& folder);
// A plain JPEG of that size and grey value, made by ffmpeg.
std::string jpeg(int width, int height, int value);

// An in-process App over a temporary home with an empty library, and an
// io_context on two threads that runs its coroutines and the tasks they spawn.
class MovieHome {
 public:
  MovieHome();
  ~MovieHome();

  App& app() { return *app_; }
  std::shared_ptr<App> shared() { return app_; }
  const std::filesystem::path& base() const { return temp_.path(); }
  std::filesystem::path state() const { return temp_.path() / "state"; }

  // A new folder under the home, appended to the movie folders; canonical.
  std::filesystem::path add_folder(const std::string& name);
  std::filesystem::path add_existing_folder(const std::filesystem::path& folder);
  void set_folders(const std::vector<std::string>& folders);
  // Inserts a movie row for the file (3 s long) and returns its id.
  std::string add_row(const std::filesystem::path& root, const std::filesystem::path& file);
  void exec(const std::string& sql);

  struct Row {
    std::string id, root, title, video_codec, audio_codec, format, captions;
    double duration = 0, progress = 0;
    std::int64_t width = 0, height = 0;
  };
  // Rows by path relative to their folder.
  std::map<std::string, Row> rows();

  std::vector<std::string> scan(std::optional<std::filesystem::path> ffprobe);
  std::string prepare(const std::string& id, video::ConversionLimits limits = {});
  // Waits (up to 60 s) until the movie's job has that status.
  video::Job wait_job(const std::string& id, const std::string& status);

  template <class T>
  T run(boost::asio::awaitable<T> task) {
    auto future = boost::asio::co_spawn(io_, std::move(task), boost::asio::use_future);
    return future.get();
  }

 private:
  test::TempDir temp_;
  std::shared_ptr<App> app_;
  // Outlives the home: see test::lasting_io_context.
  boost::asio::io_context& io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

// A signed-in client of the real server started with one movie folder.
class Theatre {
 public:
  explicit Theatre(std::filesystem::path folder, std::filesystem::path binary = {},
                   std::vector<std::string> extra = {},
                   std::optional<std::filesystem::path> state = {});

  test::HttpResponse get(const std::string& target, test::Headers headers = {}) const;
  test::HttpResponse post(const std::string& target, const std::string& body = "",
                          test::Headers headers = {}) const;
  nlohmann::json get_json(const std::string& target) const;
  // Waits until no scan runs; the status answer.
  nlohmann::json wait_idle() const;
  nlohmann::json rescan() const;
  // The id of the movie with this title.
  std::string id(const std::string& title) const;
  // Polls the job until its status is one of `statuses`.
  nlohmann::json wait_job(const std::string& id, const std::vector<std::string>& statuses) const;
  test::ServerProcess& server() { return *server_; }

 private:
  std::optional<test::ServerProcess> server_;
  std::string cookie_;
};

// A copy of the server executable beside fake tools.
using processes::binary_beside;

}  // namespace movies_test
