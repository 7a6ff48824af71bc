/*
 * Sends one caption stream of a movie as WebVTT. The index from the URL is parsed, matched against
 * the captions stored for the movie, and then given to ffmpeg, whose output becomes the reply.
 * Nothing is stored, so each request converts again.
 */
#include "video/handlers.hpp"

#include <charconv>

#include <boost/beast/http/field.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "platform/platform.hpp"
#include "video/catalog.hpp"
#include "video/tool.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;
using core::http::Request;
using core::http::Response;

constexpr std::uint64_t kSubtitleSeconds = 30;
constexpr std::size_t kSubtitleLimit = 8388608;

std::uint32_t stream_index(const std::string& text) {
  std::uint32_t index = 0;
  // The whole text must be one number: "7" passes, while "7a", "-1", an empty text and 4294967296,
  // which exceeds 32 bits, are answered with 400.
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), index);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) {
    throw core::Rejection(400, "Invalid URL: Cannot parse `" + text + "` to a `u32`");
  }
  return index;
}

}  // namespace

std::vector<std::string> subtitle_arguments(const fs::path& movie, std::uint32_t index) {
  // In -map, "0:3" means stream 3 of the first input, counted over all streams and not just the
  // subtitles.
  return {"-nostdin", "-v",           "error", "-protocol_whitelist",        "file,pipe",
          "-i",       movie.string(), "-map",  "0:" + std::to_string(index), "-f",
          "webvtt",   "pipe:1"};
}

Reply subtitle(std::shared_ptr<App> app, Request& request) {
  const std::string id = request.param("id");
  const std::uint32_t index = stream_index(request.param("index"));
  // Opened and checked at once, as for the poster: nothing but a regular file
  // reaches ffmpeg, so no named pipe holds an image slot.
  auto find_caption = [app, id, index] {
    MovieFile movie = open_checked(*app, id);
    const std::optional<StoredMovie> stored = stored_movie(*app, id);
    if (!stored) throw core::internal("movie row missing: " + id);
    // Only an index listed in the stored captions gets through, so video, audio and picture
    // subtitle streams end in a 404 before ffmpeg is started.
    for (const auto& caption : parse_captions(stored->captions)) {
      if (caption.index == index) return movie;
    }
    throw core::ApiError("Caption stream not found.", 404);
  };
  // Must outlive the conversion, because the command below holds only the bare descriptor.
  const MovieFile movie = co_await core::blocking(find_caption);
  // Taken after the lookup, so a request that ends in an error there never occupies a slot; it is
  // held until the reply is built.
  core::Permit permit = co_await app->image_slots.acquire();
  auto find_ffmpeg = [] { return platform::tool("ffmpeg"); };
  const auto ffmpeg = co_await core::blocking(find_ffmpeg);
  if (!ffmpeg) throw core::bad(install_hint("ffmpeg"));
  // Named: GCC 12 destroys a temporary that lives across a co_await twice.
  Command convert{*ffmpeg, subtitle_arguments(kPassedMovie, index), {movie.file.get()}};
  std::string text = co_await output(std::move(convert), kSubtitleSeconds, kSubtitleLimit);
  co_return core::http::text(std::move(text), 200, "text/vtt; charset=utf-8");
}

}  // namespace video
