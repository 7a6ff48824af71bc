/*
 * Gives the movie tests their files and two ways to use them. place() copies a template, making it
 * with ffmpeg when it is missing. MovieHome runs an App in this process on two threads and calls
 * the scan and the conversion directly, while Theatre starts a server process and talks to it over
 * HTTP with its login cookie. The wait_job and wait_idle methods poll until a deadline; on a
 * timeout they record a test failure and return the last state seen instead of throwing, so
 * callers may go on with a state they did not ask for.
 */
#include "support/movies.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "core/secrets.hpp"
#include "support/app.hpp"
#include "support/process.hpp"
#include "video/video.hpp"

namespace movies_test {
namespace {

namespace fs = std::filesystem;

void make(const fs::path& folder, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const auto result = test::run(argv, {}, std::chrono::seconds(120));
  if (result.status != 0) {
    throw std::runtime_error("ffmpeg could not make a fixture in " + folder.string() + ": " +
                             result.err);
  }
}

// At 25 frames a second, 3 seconds give 75 frames. These are input arguments, so they must come
// before the options of the output.
std::vector<std::string> picture(int seconds, const char* size) {
  return {"-f", "lavfi", "-i",
          "testsrc2=size=" + std::string(size) + ":rate=25:duration=" + std::to_string(seconds)};
}

std::vector<std::string> sound(int seconds) {
  return {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)};
}

// Joins the lists in the order given. That order matters: inputs are numbered as they appear, and
// ffmpeg applies options to the next file named.
std::vector<std::string> join(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// -g 25 allows at most 25 frames from one key frame to the next, which at the 25 frames a second
// of picture() is one second.
const std::vector<std::string> kH264{"-c:v",     "libx264", "-preset", "ultrafast",
                                     "-pix_fmt", "yuv420p", "-g",      "25"};
const std::vector<std::string> kAac{"-c:a", "aac", "-b:a", "64k"};

}  // namespace

// place() makes a file only when it is missing here, so a changed recipe needs a new folder name,
// or the old files stay in use. The user id gives each user a folder of their own.
const fs::path& templates() {
  // Shared by the test processes of a run (ctest starts one per test): each file
  // is made once, under a temporary name, and renamed into place.
  static const fs::path folder =
      fs::temp_directory_path() / ("vorlin-movie-templates-" + std::to_string(::getuid()) + "-v2");
  return folder;
}

namespace {

// The ffmpeg arguments (after the inputs' common options) that make each template.
std::vector<std::string> recipe(const std::string& name, const std::string& out) {
  // The format is named with -f because out ends in ".part", from which ffmpeg could not tell the
  // container. The other recipes do the same.
  if (name == "clip.mp4" || name == "clip.mov" || name == "clip.ts") {
    return join({picture(3, "320x240"),
                 sound(3),
                 kH264,
                 kAac,
                 {"-shortest", "-f",
                  name == "clip.mp4"   ? "mp4"
                  : name == "clip.mov" ? "mov"
                                       : "mpegts",
                  out}});
  }
  if (name == "clip.webm") {
    return join({picture(3, "320x240"),
                 sound(3),
                 {"-c:v", "libvpx", "-deadline", "realtime", "-b:v", "200k", "-c:a", "libopus",
                  "-shortest", "-f", "webm", out}});
  }
  if (name == "subtitled.mkv") {
    const fs::path captions = out + ".srt";
    // The stream is a temporary, so the captions are written and closed by the end of this
    // statement, before ffmpeg reads them. The line shows from 0.5 to 2 seconds of a 3 second
    // film.
    std::ofstream(captions) << "1\n00:00:00,500 --> 00:00:02,000\nHello from the captions\n\n";
    // The inputs are numbered in order: picture 0, sound 1, captions 2. The -map options pick one
    // kind of stream from each.
    return join({picture(3, "320x240"),
                 sound(3),
                 {"-i", captions.string()},
                 {"-map", "0:v", "-map", "1:a", "-map", "2:s"},
                 kH264,
                 kAac,
                 {"-c:s", "srt", "-metadata:s:s:0", "language=eng", "-metadata:s:s:0",
                  "title=English", "-f", "matroska", out}});
  }
  if (name == "dark.mp4") {
    // The picture is black until second 5 and then fades in within 0.04 seconds, which is one
    // frame at 25 a second. The other seven seconds are fully visible.
    return join({picture(12, "320x240"),
                 sound(12),
                 {"-vf", "fade=t=in:st=5:d=0.04"},
                 kH264,
                 kAac,
                 {"-shortest", "-f", "mp4", out}});
  }
  if (name == "long.mp4") {
    return join({picture(10, "640x480"), sound(10), kH264, kAac, {"-shortest", "-f", "mp4", out}});
  }
  if (name == "silent.mp4") return join({picture(3, "320x240"), kH264, {"-f", "mp4", out}});
  if (name == "sound.mp4") return join({sound(3), kAac, {"-f", "mp4", out}});
  throw std::runtime_error("no movie template " + name);
}

}  // namespace

// Two processes may make the same template at once. Each writes to a name with its own process id,
// and the later rename just replaces the earlier file. If ffmpeg fails, nothing is renamed and the
// next call tries again.
void place(const std::string& name, const fs::path& target) {
  const fs::path made = templates() / name;
  if (!fs::exists(made)) {
    fs::create_directories(templates());
    const std::string part =
        (templates() / (name + "." + std::to_string(::getpid()) + ".part")).string();
    make(templates(), recipe(name, part));
    fs::rename(part, made);
  }
  fs::create_directories(target.parent_path());
  fs::copy_file(made, target, fs::copy_options::overwrite_existing);
}

// Counts a last line without a newline too: "a\nb" and "a\nb\n" both give 2. A file that cannot be
// opened gives 0.
std::size_t lines(const fs::path& file) {
  std::ifstream in(file);
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) ++count;
  return count;
}

// Signal 0 delivers nothing and only asks whether the process exists. A process that has ended but
// was not yet waited for still exists, so this turns true only once it has been reaped. Any error
// other than ESRCH counts as still there, and after ten seconds the answer is false.
bool gone(int pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Goes down by descriptor because the full path grows too long to use: each level adds 251 bytes,
// so 17 levels already pass the 4096 that Linux allows. The name itself, at 250, stays under the
// usual limit of 255.
void make_deep(const fs::path& folder, int levels) {
  int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  const std::string name(250, 'd');
  for (int i = 0; i < levels && descriptor >= 0; ++i) {
    ::mkdirat(descriptor, name.c_str(), 0755);
    // A level that exists already is simply entered. If opening fails, descriptor becomes -1,
    // which ends the loop and skips the last close.
    const int next = ::openat(descriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(descriptor);
    descriptor = next;
  }
  if (descriptor >= 0) ::close(descriptor);
}

namespace {
// Recurses to the bottom first, since only an empty folder can be removed. Every level holds one
// descriptor open until those below it are gone. The name must stay the same as in make_deep.
void remove_below(int descriptor) {
  const std::string name(250, 'd');
  const int next = ::openat(descriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (next < 0) return;
  remove_below(next);
  ::close(next);
  ::unlinkat(descriptor, name.c_str(), AT_REMOVEDIR);
}
}  // namespace

// Removes the chain made by make_deep but leaves the folder itself. It works by descriptor for the
// same reason, the length of the path.
void remove_deep(const fs::path& folder) {
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) return;
  remove_below(descriptor);
  ::close(descriptor);
}

// Makes an image of a single grey and returns its bytes. value must lie in 0 to 255 to give two
// hex digits per channel: 128 becomes 0x808080. The bytes are read before the temporary folder
// goes.
std::string jpeg(int width, int height, int value) {
  test::TempDir temp;
  const fs::path file = temp.path() / "image.jpg";
  char color[16];
  std::snprintf(color, sizeof color, "0x%02x%02x%02x", value, value, value);
  make(temp.path(), {"-f", "lavfi", "-i",
                     "color=c=" + std::string(color) + ":size=" + std::to_string(width) + "x" +
                         std::to_string(height),
                     "-frames:v", "1", file.string()});
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The App is made before the threads start. The work guard keeps run() from returning while there
// is nothing to do.
MovieHome::MovieHome()
    : io_(test::lasting_io_context()), guard_(boost::asio::make_work_guard(io_)) {
  app_ = test::make_app(state());
  for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
}

MovieHome::~MovieHome() {
  // Conversions still running are stopped the way shutdown stops them.
  app_->shutdown_requested.store(true);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // An available() of 0 means that a conversion still holds the permit. The loop must keep running
  // during this wait, so that the conversion can notice the flag and finish; only then are the
  // threads stopped.
  while (app_->conversion_slot.available() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  guard_.reset();
  io_.stop();
  for (auto& thread : threads_) thread.join();
}

fs::path MovieHome::add_folder(const std::string& name) {
  // The folder has to exist before the next line, because fs::canonical fails on a missing path.
  fs::create_directories(base() / name);
  return add_existing_folder(base() / name);
}

// Returns the path with symbolic links resolved, exactly as it went into the configuration. Use
// the result, not the argument, when comparing with stored roots.
fs::path MovieHome::add_existing_folder(const fs::path& folder) {
  const fs::path canonical = fs::canonical(folder);
  app_->config.with([&](Config& config) { config.video_roots.push_back(canonical); });
  return canonical;
}

// Replaces the whole list and takes the paths as they are, so unlike add_existing_folder it
// accepts folders that do not exist.
void MovieHome::set_folders(const std::vector<std::string>& folders) {
  app_->config.with([&](Config& config) {
    config.video_roots.clear();
    for (const auto& folder : folders) config.video_roots.emplace_back(folder);
  });
}

// Writes the row straight into the table with fixed details, so the file need not exist. The id is
// a digest of the path, and the same path therefore gives the same id.
std::string MovieHome::add_row(const fs::path& root, const fs::path& file) {
  const std::string id = core::digest(file.string());
  auto db = app_->db.lock();
  db->prepare(
        "INSERT INTO videos(id,path,root,title,duration,width,height,video_codec,audio_codec,"
        "format,size,modified) VALUES(?1,?2,?3,'Film',3,320,240,'h264','aac','MP4',1,1)")
      .bind_all(id, file.string(), root.string())
      .run();
  return id;
}

void MovieHome::exec(const std::string& sql) {
  app_->db.lock()->exec(sql);
}

std::map<std::string, MovieHome::Row> MovieHome::rows() {
  std::map<std::string, Row> result;
  auto db = app_->db.lock();
  auto statement = db->prepare(
      "SELECT id,path,root,title,video_codec,audio_codec,format,captions,duration,progress,width,"
      "height FROM videos");
  while (statement.step()) {
    // Column 1, the path, is skipped here because Row has no field for it; it becomes the key
    // instead.
    Row row{statement.text(0), statement.text(2),     statement.text(3),    statement.text(4),
            statement.text(5), statement.text(6),     statement.text(7),    statement.real(8),
            statement.real(9), statement.integer(10), statement.integer(11)};
    const std::string path = statement.text(1);
    // Cuts off the root and the slash after it: with root "/a/films", "/a/films/x/y.mp4" gives
    // "x/y.mp4". The min keeps substr from throwing when the path is shorter than that. Equal
    // names under two roots share a key, and the later row wins.
    result[path.substr(std::min(path.size(), row.root.size() + 1))] = row;
  }
  return result;
}

std::vector<std::string> MovieHome::scan(std::optional<fs::path> ffprobe) {
  return run(video::scan_with_probe(app_, std::move(ffprobe)));
}

std::string MovieHome::prepare(const std::string& id, video::ConversionLimits limits) {
  return run(video::prepare_movie(app_, id, std::move(limits)));
}

// Polls a copy of the job every 20 ms for up to 60 seconds. While the id is unknown, the copy is a
// default Job.
video::Job MovieHome::wait_job(const std::string& id, const std::string& status) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  video::Job job;
  while (std::chrono::steady_clock::now() < deadline) {
    job = app_->video_jobs.with([&](auto& jobs) {
      auto found = jobs.find(id);
      return found == jobs.end() ? video::Job{} : found->second;
    });
    // A finished job's monitor hands the conversion permit back right after.
    const bool finished = status != "preparing" && status != "ready" && status != "cancelling";
    // Waiting for the permit lets a test start the next conversion at once. For "preparing",
    // "ready" and "cancelling" the job is returned as soon as it is seen, since the conversion may
    // still hold the permit then.
    if (job.status == status && (!finished || app_->conversion_slot.available() == 1)) return job;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE_AT(__FILE__, __LINE__) << "the job stayed " << job.status;
  return job;
}

Theatre::Theatre(fs::path folder, fs::path binary, std::vector<std::string> extra,
                 std::optional<fs::path> state) {
  test::ServerProcess::Options options;
  options.args = {"--video-root", folder.string()};
  options.args.insert(options.args.end(), extra.begin(), extra.end());
  // An empty path leaves the default binary of the options in place.
  if (!binary.empty()) options.binary = binary;
  options.state = state;
  server_.emplace(options);
  // The cookie must be set before wait_idle(), whose requests send it. A failed login leaves it
  // empty and does not throw here.
  cookie_ = server_->login().value_or("");
  wait_idle();
}

test::HttpResponse Theatre::get(const std::string& target, test::Headers headers) const {
  headers.emplace_back("Cookie", cookie_);
  return server_->request("GET", target, headers);
}

test::HttpResponse Theatre::post(const std::string& target, const std::string& body,
                                 test::Headers headers) const {
  headers.emplace_back("Cookie", cookie_);
  if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
  return server_->request("POST", target, headers, body);
}

nlohmann::json Theatre::get_json(const std::string& target) const {
  // Throws when the body is not JSON.
  return nlohmann::json::parse(get(target).body);
}

// Asks every 20 ms for up to 120 seconds. The constructor calls this too, so a new Theatre is
// handed over after the server reports that no scan is running.
nlohmann::json Theatre::wait_idle() const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  nlohmann::json status;
  while (std::chrono::steady_clock::now() < deadline) {
    status = get_json("/api/status");
    if (!status["scanning"].get<bool>()) return status;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE_AT(__FILE__, __LINE__) << "the scan did not end";
  return status;
}

nlohmann::json Theatre::rescan() const {
  post("/api/scan");
  return wait_idle();
}

// Returns the first movie with this title, so titles should be unique within a test. Without a
// match it records a failure and returns an empty string.
std::string Theatre::id(const std::string& title) const {
  // Held in a variable: a loop over a member of a temporary would outlive it.
  const nlohmann::json list = get_json("/api/videos");
  for (const auto& movie : list["videos"]) {
    if (movie["title"] == title) return movie["id"];
  }
  ADD_FAILURE_AT(__FILE__, __LINE__) << "no movie " << title;
  return {};
}

// Returns at the first poll that sees one of the statuses. Polls are 50 ms apart, so a short
// status can pass unseen; list the later ones as well when any of them will do.
nlohmann::json Theatre::wait_job(const std::string& id,
                                 const std::vector<std::string>& statuses) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  nlohmann::json job;
  while (std::chrono::steady_clock::now() < deadline) {
    job = get_json("/api/video/" + id + "/job");
    for (const auto& status : statuses) {
      if (job["status"] == status) return job;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE_AT(__FILE__, __LINE__) << "the job stayed " << job.dump();
  return job;
}

}  // namespace movies_test
