/*
 * Makes small audio files with ffmpeg and runs an App in this process over a temporary directory,
 * for tests of the music scan. The first use of a template makes the whole set in a fresh folder,
 * and later calls copy files out of it. A Library points its App at a music folder of its own, so
 * a test puts files there and reads the tracks table back. Row reads and raw SQL both go through
 * the lock of the App's database.
 */
#include "support/library.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <utime.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "support/app.hpp"

extern char** environ;

namespace music_samples {
namespace {

namespace fs = std::filesystem;

void run_ffmpeg(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"});
  // The pointers lead into the strings of args, so args must not change from here until the spawn.
  // The null entry marks the end of the list.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot start ffmpeg");
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal counts as a failure too, and WEXITSTATUS means something only after a normal
  // exit. args.back() names the output because callers put that path last.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("ffmpeg failed making " + args.back());
  }
}

fs::path make_temp(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so pattern then holds the name of the new folder.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

std::vector<std::string> tag_arguments() {
  return {"-metadata", "title=Tagged Title", "-metadata", "artist=Tag Artist",
          "-metadata", "album=Tag Album",    "-metadata", "album_artist=Tag Album Artist",
          "-metadata", "track=4/9",          "-metadata", "disc=2"};
}

void make_templates(const fs::path& folder) {
  const std::string cover = (folder / "cover.png").string();
  run_ffmpeg({"-f", "lavfi", "-i", "color=c=red:s=32x32", "-frames:v", "1", cover});
  const std::vector<std::string> sine = {"-f", "lavfi", "-i", "sine=frequency=440:duration=1"};
  // ffmpeg applies options to the next file named, so the order is fixed: the sine input, then the
  // options, then the tags, and the output path last.
  const auto make = [&](std::vector<std::string> middle, const std::string& name, bool tagged) {
    std::vector<std::string> args = sine;
    args.insert(args.end(), middle.begin(), middle.end());
    if (tagged) {
      const auto tags = tag_arguments();
      args.insert(args.end(), tags.begin(), tags.end());
    }
    args.push_back((folder / name).string());
    run_ffmpeg(args);
  };
  // The sine is input 0 and the cover input 1, which is what the two -map options refer to.
  // cover.png must therefore exist before this call.
  make({"-i", cover, "-map", "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-b:a", "32k", "-c:v",
        "copy", "-disposition:v", "attached_pic", "-id3v2_version", "3"},
       "tagged.mp3", true);
  make({"-c:a", "libmp3lame", "-b:a", "32k", "-map_metadata", "-1", "-write_xing", "1"},
       "plain.mp3", false);
  make({"-c:a", "flac"}, "tagged.flac", true);
  make({"-c:a", "aac", "-b:a", "32k"}, "tagged.m4a", true);
  make({"-c:a", "libvorbis"}, "tagged.ogg", true);
  make({"-c:a", "libopus", "-b:a", "24k"}, "tagged.opus", true);
  make({"-c:a", "aac", "-b:a", "32k", "-f", "adts", "-write_id3v2", "1"}, "tagged.aac", true);
  make({"-ar", "8000", "-c:a", "pcm_s16le", "-map_metadata", "-1", "-fflags", "+bitexact"},
       "plain.wav", false);
}

}  // namespace

// The static is set up once even when threads race for it. If ffmpeg fails, the exception leaves
// it unset and the next call starts again in another folder.
const fs::path& templates() {
  static const fs::path folder = [] {
    fs::path made = make_temp("vorlin-templates-");
    make_templates(made);
    return made;
  }();
  return folder;
}

void place(const std::string& template_name, const fs::path& target) {
  fs::create_directories(target.parent_path());
  fs::copy_file(templates() / template_name, target, fs::copy_options::overwrite_existing);
}

void write(const fs::path& target, const std::string& text) {
  fs::create_directories(target.parent_path());
  std::ofstream(target, std::ios::binary) << text;
}

// Keeps the access time and takes negative values too: -5 makes the file five seconds older.
// utimbuf holds whole seconds, so any fraction in the old times is lost.
void touch(const fs::path& file, int seconds) {
  struct stat status {};
  ::stat(file.c_str(), &status);
  utimbuf times{status.st_atime, status.st_mtime + seconds};
  ::utime(file.c_str(), &times);
}

Library::Library() : base_(temp_.path()), music_(base_ / "music") {
  fs::create_directories(music_);
  Config config = Config::fresh();
  config.roots = {music_};
  app_ = test::make_app(base_ / "state", std::move(config));
}

// The App goes first: its database lives in the temporary directory.
Library::~Library() {
  app_.reset();
}

// Columns are read by position, so the SELECT list and the fields of Row must keep the same order.
// The database stays locked until the map is full.
std::map<std::string, Row> Library::rows() {
  std::map<std::string, Row> out;
  auto db = app_->db.lock();
  auto query = db->prepare(
      "SELECT path,root,title,artist,album,album_artist,track_no,disc,duration,format,favorite,"
      "metadata_revision,metadata_source FROM tracks");
  while (query.step()) {
    Row row{query.text(0),     query.text(1),     query.text(2),    query.text(3), query.text(4),
            query.text(5),     query.integer(6),  query.integer(7), query.real(8), query.text(9),
            query.integer(10), query.integer(11), query.text(12)};
    // A file at <base>/music/a.mp3 gets the key "music/a.mp3".
    const std::string key = fs::path(row.path).lexically_relative(base_).string();
    out[key] = row;
  }
  return out;
}

void Library::exec(const std::string& sql) {
  app_->db.lock()->exec(sql);
}

std::optional<std::string> Library::warning() {
  // The lambda returns by value, so the caller gets a copy and not a reference into the shared
  // state.
  return app_->scan_warning.with([](auto& value) { return value; });
}

}  // namespace music_samples
