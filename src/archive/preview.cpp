// Photo previews, text previews and downloads of single entries.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "archive/area.hpp"
#include "archive/handlers.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/http/file_body.hpp"
#include "core/image.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace archive {
namespace {

// Compared with the size taken when the file was opened: exactly 67,108,864 bytes still pass, one
// more is refused before any decoding.
constexpr std::uint64_t kLargestPhoto = 67'108'864;
constexpr std::size_t kTextBytes = 65'536;
constexpr int kSmallBox = 480;
constexpr int kLargeBox = 1'800;

// The box is square, so one number bounds both sides whether the photo is wide or tall.
core::image::Recipe preview_recipe(int box) {
  core::image::Recipe recipe;
  recipe.limits = {24'000, 100'663'296};
  recipe.box_width = box;
  recipe.box_height = box;
  recipe.quality = 86;
  recipe.orientation = core::image::Orientation::kUpright;
  recipe.shrink = core::image::ShrinkOnLoad::kOn;
  return recipe;
}

// Reads up to `limit` bytes from the start of the file.
std::string read_start(int descriptor, std::size_t limit) {
  // Sized to the full limit first, so that each read lands directly in the string; the unread tail
  // is cut off after the loop.
  std::string bytes(limit, '\0');
  std::size_t done = 0;
  while (done < limit) {
    // A read may return fewer bytes than asked, so each one goes on at `done`. The explicit offset
    // leaves the descriptor's own file position alone.
    const ssize_t got =
        ::pread(descriptor, bytes.data() + done, limit - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw core::internal("archive text read: " + std::string(std::strerror(errno)));
    // End of file: a file shorter than `limit` gives what it has, an empty one an empty string.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

}  // namespace

// Checks the session's access before waiting for a permit, so a refused request never takes up
// image work. Opening, decoding and encoding then run as one blocking job.
Reply image(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string kind = request.param("kind");
  const std::string id = request.param("id");
  const core::http::Query query(request);
  // Any other value, or none, gives the small box.
  const int box = query.optional_string("size") == "large" ? kLargeBox : kSmallBox;
  const std::string key = session_key(request);

  auto check_area = [app, key, kind] { require(*app, key, kind); };
  co_await core::blocking(check_area);
  // open() accepts every known area, so this test is what keeps image previews to Photos.
  if (kind != kPhotos) throw core::bad("Image previews are available in Photos.");

  // One of the two image-work permits, held from the opening to the encoded preview.
  const core::Permit permit = co_await app->image_slots.acquire();
  auto make_preview = [app, kind, id, box] {
    const Entry entry = open(*app, kind, id);
    if (!image_preview(entry.extension)) {
      throw core::bad(
          "This format needs a platform photo codec. Download the original to view it.");
    }
    if (entry.size > kLargestPhoto) {
      throw core::bad("This photo is too large for a safe preview. Download its original.");
    }
    // Only decoder errors are reworded here; the refusals above lie outside the try and keep their
    // own messages.
    try {
      return core::image::fit_jpeg(entry.file.get(), preview_recipe(box));
    } catch (const core::image::Error&) {
      throw core::bad("Preview could not be decoded safely. Download the original instead.");
    }
  };
  std::string jpeg = co_await core::blocking(make_preview);
  core::http::Response response;
  response.headers.set("content-type", "image/jpeg");
  // Browsers keep no copy, so showing the preview again passes the access check again.
  response.headers.set("cache-control", "no-store");
  response.body = std::move(jpeg);
  co_return response;
}

Reply text(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string kind = request.param("kind");
  const std::string id = request.param("id");
  const std::string key = session_key(request);
  auto read_text = [app, key, kind, id] {
    require(*app, key, kind);
    const Entry entry = open(*app, kind, id);
    if (!text_preview(entry.extension)) {
      throw core::bad("Preview unavailable for this file type. Download the original.");
    }
    // The one byte extra tells a cut file from one that just fits: 65,536 bytes come back whole
    // with `truncated` false, while 65,537 are cut to 65,536 and marked.
    std::string bytes = read_start(entry.file.get(), kTextBytes + 1);
    const bool truncated = bytes.size() > kTextBytes;
    if (truncated) bytes.resize(kTextBytes);
    // The cut counts bytes and may split a character at the end, and the file may not be UTF-8 at
    // all; nlohmann's default dump throws on such text, hence the conversion.
    return nlohmann::json{{"text", core::lossy_utf8(bytes)}, {"truncated", truncated}};
  };
  const nlohmann::json answer = co_await core::blocking(read_text);
  co_return core::http::json(answer);
}

}  // namespace archive

namespace archive {

// Percent-encodes byte by byte for the `filename*` parameter: "a b" becomes "a%20b". Quotes,
// semicolons and line breaks therefore never reach the header as themselves.
std::string attachment_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string escaped;
  for (const char c : name) {
    // Where char is signed, a byte above 127 would be negative and index kHex out of range. As
    // unsigned, 0xC3 gives 12 and 3, written "%C3".
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
        (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_') {
      escaped.push_back(c);
    } else {
      escaped.push_back('%');
      escaped.push_back(kHex[byte >> 4]);
      escaped.push_back(kHex[byte & 15]);
    }
  }
  return escaped;
}

// Has no limit on type or size, so it also serves the files that the previews refuse.
Reply download(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string kind = request.param("kind");
  const std::string id = request.param("id");
  const std::string key = session_key(request);
  auto open_download = [app, key, kind, id] {
    require(*app, key, kind);
    return open(*app, kind, id);
  };
  Entry entry = co_await core::blocking(open_download);
  core::http::Response response;
  response.headers.set("content-type", "application/octet-stream");
  response.headers.set("content-disposition",
                       "attachment; filename*=UTF-8''" + attachment_name(entry.name));
  // The body ends at the length announced here: a file that grows meanwhile is cut
  // there, and one that shrinks ends the body with an error, so the client never
  // receives a body that disagrees with its content-length.
  response.stream_length = entry.size;
  // The descriptor moves into the body, which keeps the file open after this coroutine has
  // returned.
  response.stream = std::make_shared<core::http::FileBody>(
      std::make_shared<core::FileDescriptor>(std::move(entry.file)), 0, entry.size);
  co_return response;
}

}  // namespace archive
