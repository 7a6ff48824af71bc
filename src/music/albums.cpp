/*
 * Answers the album list and the single album as JSON. list_route turns the query into an
 * AlbumQuery and first tries the catalogue already in memory; only on a miss, or for a search,
 * does it send the work to the blocking pool. detail_route always uses the pool. Both pool paths
 * fetch the folder string first, then read through the album store and build the body text before
 * returning to the coroutine.
 */
#include "music/albums.hpp"
#include "music/handlers.hpp"

#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "music/album_store.hpp"
#include "music/catalog.hpp"
#include "music/tracks.hpp"

namespace albums {
namespace {

using OrderedJson = nlohmann::ordered_json;

// Fixed by the server: the route reads no limit from the query, and the answer reports this value.
constexpr std::uint32_t kPageSize = 60;
constexpr std::string_view kAlbumNotFound = "Album not found.";

OrderedJson album_json(const CatalogAlbum& album) {
  // Ordered JSON keeps insertion order, so the order of these lines is the order in the answer.
  OrderedJson value;
  value["id"] = album.id;
  value["album"] = album.record_album;
  value["album_artist"] = album.record_artist;
  value["artwork_track_id"] = album.artwork_track_id;
  value["track_count"] = album.track_count;
  value["known_duration"] = album.known_duration;
  value["unknown_duration_count"] = album.unknown_duration_count;
  value["album_unknown"] = album.album_unknown;
  value["album_artist_unknown"] = album.artist_unknown;
  return value;
}

// Decodes one UTF-8 code point at `index`; false for a malformed sequence.
bool white_space_at(std::string_view text, std::size_t index, std::size_t& length) {
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(index);
  std::uint32_t code = 0;
  if (lead < 0x80) {
    length = 1;
    code = lead;
  } else if ((lead & 0xe0) == 0xc0 && index + 1 < text.size()) {
    length = 2;
    // For the bytes C2 A0 this gives (2 << 6) | 0x20 = 0xA0, the no-break space.
    code = ((lead & 0x1fu) << 6) | (byte(index + 1) & 0x3fu);
  } else if ((lead & 0xf0) == 0xe0 && index + 2 < text.size()) {
    length = 3;
    code = ((lead & 0x0fu) << 12) | ((byte(index + 1) & 0x3fu) << 6) | (byte(index + 2) & 0x3fu);
  } else {
    // Four-byte sequences end here too, as no code point tested below needs more than three.
    // `length` is not set, so callers use it only after a true result.
    return false;
  }
  return (code >= 0x09 && code <= 0x0d) || code == 0x20 || code == 0x85 || code == 0xa0 ||
         code == 0x1680 || (code >= 0x2000 && code <= 0x200a) || code == 0x2028 || code == 0x2029 ||
         code == 0x202f || code == 0x205f || code == 0x3000;
}

// Strips Unicode white space from both ends (the query is valid UTF-8).
std::string trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  std::size_t length = 0;
  while (begin < text.size() && white_space_at(text, begin, length)) begin += length;
  std::size_t end = text.size();
  while (end > begin) {
    // Walks back from the last byte over continuation bytes to the lead byte, never past `begin`.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    // The decoded length must reach exactly to `end`, or the bytes are not one whole character.
    // For "a" followed by C2 A0, start is 1 and length 2, which meets end at 3, so the end moves
    // to 1.
    if (!white_space_at(text, start, length) || start + length != end) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

// Serves both the kept page and the pool's page; `total` counts all matching albums, not those
// listed here.
std::string page_json(const AlbumPage& page, const AlbumQuery& query) {
  OrderedJson list = OrderedJson::array();
  for (const CatalogAlbum* album : page.albums) list.push_back(album_json(*album));
  OrderedJson answer;
  answer["albums"] = std::move(list);
  answer["total"] = page.total;
  answer["offset"] = query.offset;
  answer["limit"] = kPageSize;
  return answer.dump();
}

// The catalogue and the page are read on the blocking pool, the answer made there
// too.
std::string album_page(App& app, const AlbumQuery& query) {
  return page_json(find_albums(app, current_roots(app), query), query);
}

std::string album_detail(App& app, const std::string& id) {
  const std::string roots = current_roots(app);
  // A malformed id gets the same answer as an unknown one, without a database read.
  if (!core::http::is_hex_id(id)) throw core::ApiError(std::string(kAlbumNotFound), 404);
  const std::optional<AlbumDetail> found = find_album(app, roots, id);
  if (!found) throw core::ApiError(std::string(kAlbumNotFound), 404);
  OrderedJson list = OrderedJson::array();
  for (const tracks::Track& track : found->tracks) list.push_back(tracks::to_ordered_json(track));
  OrderedJson answer;
  // `album` points into the catalogue held by `found`, which lives until the text is made.
  answer["album"] = album_json(*found->album);
  answer["tracks"] = std::move(list);
  return answer.dump();
}

}  // namespace

Reply list_route(std::shared_ptr<App> app, core::http::Request& request) {
  const core::http::Query query(request);
  AlbumQuery input;
  input.text = trim_white_space(query.optional_string("q").value_or(""));
  // An empty search gives "%%", which matches every album.
  input.pattern = "%" + core::db::like_escape(input.text) + "%";
  input.offset = static_cast<std::uint32_t>(
      query.optional_integer("offset", 0, std::numeric_limits<std::uint32_t>::max()).value_or(0));
  // Without a sort parameter the order stays by title, the default of AlbumQuery.
  if (auto sort = query.optional_string("sort")) {
    if (*sort == "title") {
      input.sort = AlbumSort::kTitle;
    } else if (*sort == "artist") {
      input.sort = AlbumSort::kArtist;
    } else {
      core::http::Query::refuse("sort: unknown variant `" + *sort +
                                "`, expected `title` or `artist`");
    }
  }
  input.limit = kPageSize;
  // The list of the current catalogue is already in memory: no trip to the
  // blocking pool.
  if (std::optional<AlbumPage> kept = kept_albums(*app, current_roots(*app), input)) {
    co_return core::http::json_text(page_json(*kept, input));
  }
  // Captures copies of the pointer and the query, so the work on the pool does not depend on the
  // request.
  auto find_page = [app, input] { return album_page(*app, input); };
  std::string body = co_await core::blocking(find_page);
  co_return core::http::json_text(std::move(body));
}

Reply detail_route(std::shared_ptr<App> app, core::http::Request& request) {
  std::string id = request.param("id");
  // This local name hides the store's find_album inside the route; album_detail calls the store's
  // function.
  auto find_album = [app, id] { return album_detail(*app, id); };
  std::string body = co_await core::blocking(find_album);
  co_return core::http::json_text(std::move(body));
}

}  // namespace albums
