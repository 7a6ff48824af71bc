#pragma once
// Music libraries made at test time with ffmpeg, and an in-process App over a
// temporary state directory, so that the scan runs without HTTP.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "support/temp.hpp"

namespace music_samples {

// Tiny one-second files made once per test run: "tagged.<ext>" for mp3 (with an
// embedded cover), flac, m4a, ogg, opus and aac (ADTS with an ID3 tag), all
// tagged Tagged Title / Tag Artist / Tag Album / Tag Album Artist, track 4/9,
// disc 2; "plain.mp3" and "plain.wav" without tags.
const std::filesystem::path& templates();

// Copies a template to `target`, creating its folders.
void place(const std::string& template_name, const std::filesystem::path& target);

// Writes `text` to the file, creating its folders.
void write(const std::filesystem::path& target, const std::string& text);

// Moves the file's modification time by `seconds`.
void touch(const std::filesystem::path& file, int seconds);

struct Row {
  std::string path;
  std::string root;
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  std::int64_t track_no = 0;
  std::int64_t disc = 0;
  double duration = 0;
  std::string format;
  std::int64_t favorite = 0;
  std::int64_t metadata_revision = 0;
  std::string metadata_source;
};

// A temporary state directory with a music folder "music" configured, and an App
// over a fresh database.
class Library {
 public:
  Library();
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  const std::filesystem::path& base() const { return base_; }
  const std::filesystem::path& music() const { return music_; }
  App& app() { return *app_; }
  std::shared_ptr<App> shared() { return app_; }

  // Rows keyed by path relative to the base directory.
  std::map<std::string, Row> rows();
  void exec(const std::string& sql);
  std::optional<std::string> warning();

 private:
  test::TempDir temp_;
  std::filesystem::path base_;
  std::filesystem::path music_;
  std::shared_ptr<App> app_;
};

}  // namespace music_samples
