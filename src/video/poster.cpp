/*
 * Answers a poster request by trying sources in order: a picture kept beside the movie, a cached
 * online cover, then a frame that ffmpeg grabs from the movie itself. A grabbed frame is stored
 * under the state directory and reused when no cover is found. Disk and picture work goes through
 * core::blocking, and image slots limit how many requests do the heavy parts at once. The opened
 * movie must live until the grab has ended, because ffmpeg is handed its descriptor.
 */
#include "video/handlers.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>

#include <boost/beast/http/field.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "covers/covers.hpp"
#include "platform/platform.hpp"
#include "video/cache.hpp"
#include "video/catalog.hpp"
#include "video/tool.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;
using core::http::Request;
using core::http::Response;

constexpr std::uint64_t kGrabSeconds = 10;
constexpr std::size_t kGrabLimit = 3145728;

// Used for covers found beside the movie or online; no-store makes clients ask again, so a
// replaced cover shows up. Grabbed frames go out through serve instead.
Response jpeg(std::string bytes) {
  Response response;
  response.headers.set(boost::beast::http::field::content_type, "image/jpeg");
  response.headers.set(boost::beast::http::field::cache_control, "no-store");
  response.body = std::move(bytes);
  return response;
}

// Any stat failure counts as absent, so the caller makes the frame anew instead of failing.
bool present(const fs::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// Writes under a temporary name and renames into place, so that no request ever
// serves a half-written poster and an interrupted write leaves no poster at all.
void write_poster(const fs::path& target, const std::string& bytes) {
  // The temporary file sits in the target's own folder because rename cannot cross file systems.
  // The random name and O_EXCL keep parallel writers out of each other's file.
  const fs::path temporary = target.parent_path() / (".tmp-" + core::random().substr(0, 16));
  const int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (descriptor < 0)
    throw core::internal(std::error_code(errno, std::generic_category()).message());
  std::size_t written = 0;
  while (written < bytes.size()) {
    // A write may be partial: if 60 of 100 bytes are taken, the next round sends the other 40 from
    // offset 60.
    const ssize_t count = ::write(descriptor, bytes.data() + written, bytes.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close and unlink may overwrite errno.
      const int error = errno;
      ::close(descriptor);
      ::unlink(temporary.c_str());
      throw core::internal(std::error_code(error, std::generic_category()).message());
    }
    written += static_cast<std::size_t>(count);
  }
  ::close(descriptor);
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    throw core::internal(std::error_code(error, std::generic_category()).message());
  }
}

struct Row {
  std::string root;
  std::string title;
  double duration = 0;
};

}  // namespace

std::vector<double> seek_times(double duration) {
  // A 300-second movie gives 30, 90 and 0; a two-hour one hits the caps and gives 60, 180 and 0. A
  // length that is zero, negative or not finite cannot be scaled, so fixed times are used.
  if (std::isfinite(duration) && duration > 0) {
    return {std::min(0.1 * duration, 60.0), std::min(0.3 * duration, 180.0), 0};
  }
  return {3, 10, 0};
}

std::vector<std::string> grab_arguments(const fs::path& movie, double seconds) {
  std::vector<std::string> arguments{"-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe"};
  // Placed before -i, -ss seeks in the input instead of decoding everything up to that time.
  if (seconds > 0) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    arguments.insert(arguments.end(), {"-ss", text});
  }
  // The width is fixed and -2 derives an even height in proportion, so 1920x1080 becomes 640x360.
  arguments.insert(arguments.end(), {"-i", movie.string(), "-frames:v", "1", "-vf", "scale=640:-2",
                                     "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"});
  return arguments;
}

boost::asio::awaitable<std::string> generate_poster(std::filesystem::path ffmpeg, int movie,
                                                    double duration) {
  // The latest frame that was too dark, kept as a fallback: a movie that is dark at each tried
  // time still gets a poster.
  std::optional<std::string> dark;
  for (const double seconds : seek_times(duration)) {
    std::optional<std::string> frame;
    try {
      // Named: GCC 12 destroys a temporary that lives across a co_await twice.
      Command grab{ffmpeg, grab_arguments(kPassedMovie, seconds), {movie}};
      frame = co_await output(std::move(grab), kGrabSeconds, kGrabLimit);
    } catch (const std::exception&) {
      // A failed grab only means: try the next time.
    }
    if (!frame) continue;
    auto measure = [&frame] { return covers::lightness(*frame, 32); };
    std::optional<covers::Lightness> light;
    try {
      light = co_await core::blocking(measure);
    } catch (const std::exception&) {
    }
    if (!light) continue;
    // At least one pixel in a hundred must be lit: 10 of 1000 is enough, 9 of 1000 is not.
    if (100 * light->lit >= light->pixels) co_return std::move(*frame);
    dark = std::move(frame);
  }
  if (!dark) throw core::bad("Could not create a preview for this movie.");
  co_return std::move(*dark);
}

Reply poster(std::shared_ptr<App> app, Request& request) {
  const std::string id = request.param("id");
  // The movie is opened and checked at once: a named pipe or a device in its
  // place is refused here, before it could hold an image slot.
  auto find_movie = [app, id] {
    MovieFile file = open_checked(*app, id);
    std::optional<StoredMovie> stored = stored_movie(*app, id);
    if (!stored) throw core::internal("movie row missing: " + id);
    Row row{std::move(stored->root), std::move(stored->title), stored->duration};
    return std::pair{std::move(file), row};
  };
  auto found = co_await core::blocking(find_movie);
  // Keeps the descriptor open for the rest of the request; generate_poster receives only the bare
  // number.
  const MovieFile opened = std::move(found.first);
  const fs::path movie = opened.path;
  const Row row = found.second;

  {
    // The enclosing block gives the slot back before the online lookup and before a second slot is
    // requested below, so no request waits for one slot while holding another.
    core::Permit permit = co_await app->image_slots.acquire();
    auto look_beside = [root = row.root, movie] {
      return covers::local(fs::path(root), movie, covers::Mode::kMovie);
    };
    std::optional<std::string> beside = co_await core::blocking(look_beside);
    if (beside) co_return jpeg(std::move(*beside));
  }
  const covers::Settings settings = app->config.with([](Config& config) { return config.artwork; });
  std::string kind = "movies";
  std::string title = row.title;
  std::string no_artist;
  std::optional<std::string> online =
      co_await covers::cached_online(app, settings, kind, title, no_artist);
  if (online) co_return jpeg(std::move(*online));

  auto prepare_file = [app, movie, id] {
    const std::string key = cache_key(movie, id);
    const fs::path folder = app->state_dir / "posters";
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) throw core::internal(error.message() + ": " + core::lossy_utf8(folder.native()));
    // The name decides whether an earlier frame is reused: a new key or prefix leads to a new
    // grab.
    const fs::path file = folder / ("frame-v2-" + key + ".jpg");
    return std::pair{file, present(file)};
  };
  const auto poster_file = co_await core::blocking(prepare_file);
  const fs::path file = poster_file.first;
  if (!poster_file.second) {
    core::Permit permit = co_await app->image_slots.acquire();
    // Another request may have stored the same frame while this one waited for its slot; looking
    // again avoids a second grab.
    auto look_again = [file] { return present(file); };
    const bool made_meanwhile = co_await core::blocking(look_again);
    if (!made_meanwhile) {
      auto find_ffmpeg = [] { return platform::tool("ffmpeg"); };
      const auto ffmpeg = co_await core::blocking(find_ffmpeg);
      if (!ffmpeg) throw core::bad(install_hint("ffmpeg"));
      const std::string frame = co_await generate_poster(*ffmpeg, opened.file.get(), row.duration);
      auto store = [file, &frame] { write_poster(file, frame); };
      co_await core::blocking(store);
    }
  }
  Response response = co_await serve(file, request);
  co_return response;
}

}  // namespace video
