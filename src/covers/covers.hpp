#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/db.hpp"
#include "core/fetch.hpp"
#include "core/http/message.hpp"
#include "covers/cache_store.hpp"
#include "covers/state.hpp"
#include "music/music.hpp"

struct App;

// Artwork: image normalising, local pictures, the online cover lookup with its
// cache, and the artwork settings.
namespace covers {

// Decodes PNG, JPEG, GIF, WebP, TIFF or BMP (recognised by content) within 16000 x
// 16000 pixels and 64 MiB of pixel memory, fits it into 800 x 1000 and encodes an
// RGB JPEG of quality 88. Throws std::runtime_error when it cannot.
std::string normalize(std::string_view bytes);

// How many pixels of a decoded picture (PNG, JPEG, GIF, WebP, TIFF or BMP, within
// the decoding limits above) have an 8-bit grey value above `threshold`, and how
// many pixels it has. Throws std::runtime_error when it does not decode.
struct Lightness {
  std::uint64_t lit = 0;
  std::uint64_t pixels = 0;
};
Lightness lightness(std::string_view bytes, int threshold);

// The JPEG of the best embedded picture of an opened audio file (front covers
// first), read through its descriptor.
std::optional<std::string> embedded(const tracks::TrackFile& track);

enum class Mode { kMusic, kMovie };
// The JPEG of the best image beside a media file inside a configured folder.
std::optional<std::string> local(const std::filesystem::path& root,
                                 const std::filesystem::path& media, Mode mode);

// Up to 12 other tracks of the same album, opened, in album order.
std::vector<tracks::TrackFile> album_candidates(App& app, const std::string& id,
                                                const std::string& root, const std::string& album,
                                                const std::string& album_artist);

// Text filters of the lookup: letters and digits in lower case; the search-safe
// text of a quoted query phrase; a movie title split into search text and year.
std::string normalized(std::string_view text);
std::string lucene(std::string_view text);
struct MovieQuery {
  std::string text;
  std::optional<std::string> year;
};
MovieQuery movie_query(std::string_view title);

// True when an address may be fetched or followed for artwork.
bool image_host(const core::fetch::Url& url);
// The HTTP client of the online lookup; throws when the contact is not a valid
// header value.
core::fetch::Client client(const std::string& contact);
// The cache key of a kind and its two texts.
std::string cover_key(std::string_view kind, std::string_view a, std::string_view b);

// The cached or freshly looked-up cover; nothing when none is known. Never throws.
boost::asio::awaitable<std::optional<std::string>> cached_online(std::shared_ptr<App> app,
                                                                 Settings settings,
                                                                 std::string kind, std::string a,
                                                                 std::string b);

}  // namespace covers
