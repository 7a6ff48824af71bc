/*
 * Builds an in-memory snapshot of the albums from two queries, then answers searches and pages
 * from it. build_catalog reads the album rows, attaches the texts of their tracks and puts both
 * into title order; catalog_page walks that order, or the artist order laid over it. The albums
 * and their search texts share one index, which the artist order and the id map also store, so
 * none of them can be reordered alone. catalog_page does not look at exact_search itself, so
 * callers need to ask searchable first.
 */
#include "music/catalog.hpp"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>

#include "core/text.hpp"

namespace albums {
namespace {

// Bytes of multi-byte UTF-8 characters lie outside A to Z and pass unchanged, so folding cannot
// break a character.
char fold(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// SQLite's BINARY collation: bytes, then length.
int binary_compare(std::string_view left, std::string_view right) {
  // memcmp compares unsigned bytes over the shared length; when those are equal the shorter text
  // comes first, as "Live" before "Live 2".
  const int bytes = std::memcmp(left.data(), right.data(), std::min(left.size(), right.size()));
  if (bytes != 0) return bytes;
  return left.size() < right.size() ? -1 : left.size() > right.size() ? 1 : 0;
}

// The order of the list: titles first (folded, then exact) or artists first,
// the unknown-track id last, so that the order is total.
bool before(const CatalogAlbum& left, const CatalogAlbum& right, AlbumSort sort) {
  const bool by_title = sort == AlbumSort::kTitle;
  const std::string& left_first = by_title ? left.record_album : left.record_artist;
  const std::string& right_first = by_title ? right.record_album : right.record_artist;
  const std::string& left_second = by_title ? left.record_artist : left.record_album;
  const std::string& right_second = by_title ? right.record_artist : right.record_album;
  // Both folded comparisons come before both exact ones, so case decides only when title and
  // artist are each equal without it. By artist, "abba"/"Zoo" sorts after "ABBA"/"Alpha" because
  // of the titles, whatever the case of the artists.
  if (int c = core::nocase_compare(left_first, right_first)) return c < 0;
  if (int c = core::nocase_compare(left_second, right_second)) return c < 0;
  if (int c = binary_compare(left_first, right_first)) return c < 0;
  if (int c = binary_compare(left_second, right_second)) return c < 0;
  return binary_compare(left.unknown_track, right.unknown_track) < 0;
}

std::string folded(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = fold(c);
  return out;
}

// NUL is refused because it separates the joined search texts, where a needle holding one could
// match across two of them.
bool plain(std::string_view text) {
  return text.find('\0') == std::string_view::npos && core::valid_utf8(text);
}

// The column order is the one read_album expects.
const std::string& all_albums_sql() {
  static const std::string text =
      catalog_cte() +
      " SELECT "
      "record_album,record_artist,unknown_track,artwork_track_id,track_count,"
      "known_duration,unknown_duration_count,album_unknown,artist_unknown FROM "
      "catalog";
  return text;
}

// The first three columns form the key by which build_catalog finds a track's album; the last two
// are the texts to search.
const std::string& searched_texts_sql() {
  static const std::string text =
      identity_cte() +
      " SELECT record_album,record_artist,unknown_track,title,artist FROM "
      "identified";
  return text;
}

}  // namespace

std::shared_ptr<const Catalog> build_catalog(core::db::Connection& db, const std::string& roots,
                                             library::LibraryState state) {
  auto catalog = std::make_shared<Catalog>();
  catalog->state = state;
  catalog->roots = roots;
  std::vector<std::vector<std::string>> texts;
  {
    auto rows = db.prepare(all_albums_sql());
    // The pattern "%" lets all albums through, since searching happens later in memory.
    rows.bind_all(roots, "%");
    while (rows.step()) catalog->albums.push_back(read_album(rows));

    using Key = std::tuple<std::string_view, std::string_view, std::string_view>;
    // The keys are views into the strings of catalog->albums, so that vector must not change while
    // the map is in use. The map's scope ends before the sorting below moves the albums out.
    std::map<Key, std::uint32_t> index;
    for (std::uint32_t i = 0; i < catalog->albums.size(); ++i) {
      const CatalogAlbum& album = catalog->albums[i];
      index.emplace(Key(album.record_album, album.record_artist, album.unknown_track), i);
    }
    texts.resize(catalog->albums.size());
    auto tracks = db.prepare(searched_texts_sql());
    tracks.bind(1, roots);
    while (tracks.step()) {
      const std::string album = tracks.text(0);
      const std::string artist = tracks.text(1);
      const std::string unknown = tracks.text(2);
      auto found = index.find(Key(album, artist, unknown));
      // Both queries must yield the same album keys; a mismatch fails the whole build instead of
      // dropping the track from the search.
      if (found == index.end()) throw core::db::Error("a track of no album in the catalogue");
      texts[found->second].push_back(tracks.text(3));
      texts[found->second].push_back(tracks.text(4));
    }
  }

  // Title order, with the searched texts carried along.
  std::vector<std::uint32_t> order(catalog->albums.size());
  // Indexes are sorted rather than albums, so that texts[i] can still be found by the old
  // position.
  for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto& albums = catalog->albums;
  std::sort(order.begin(), order.end(), [&albums](std::uint32_t left, std::uint32_t right) {
    return before(albums[left], albums[right], AlbumSort::kTitle);
  });
  std::vector<CatalogAlbum> sorted;
  sorted.reserve(order.size());
  catalog->search_texts.reserve(order.size());
  for (std::uint32_t i : order) {
    CatalogAlbum& album = catalog->albums[i];
    std::vector<std::string>& own = texts[i];
    own.push_back(album.record_album);
    own.push_back(album.record_artist);
    std::string joined;
    for (const std::string& text : own) {
      // A single such text turns memory search off for the whole catalogue, because a search looks
      // through the texts of all albums.
      if (!plain(text)) catalog->exact_search = false;
      joined += folded(text);
      // The separator stops matches from running over two texts: "ab" and "cd" become "ab", NUL,
      // "cd", NUL, in which "bc" is not found.
      joined.push_back('\0');
    }
    catalog->search_texts.push_back(std::move(joined));
    sorted.push_back(std::move(album));
  }
  catalog->albums = std::move(sorted);

  // This has to follow the replacement of the albums, as these indexes and those in by_id refer to
  // title order.
  catalog->artist_order.resize(catalog->albums.size());
  for (std::uint32_t i = 0; i < catalog->artist_order.size(); ++i) catalog->artist_order[i] = i;
  std::sort(catalog->artist_order.begin(), catalog->artist_order.end(),
            [&albums = catalog->albums](std::uint32_t left, std::uint32_t right) {
              return before(albums[left], albums[right], AlbumSort::kArtist);
            });
  for (std::uint32_t i = 0; i < catalog->albums.size(); ++i) {
    catalog->by_id.emplace(catalog->albums[i].id, i);
  }
  return catalog;
}

bool searchable(const Catalog& catalog, std::string_view text) {
  return text.empty() || (catalog.exact_search && plain(text));
}

CatalogPage catalog_page(const Catalog& catalog, std::string_view text, AlbumSort sort,
                         std::uint32_t offset, std::uint32_t limit) {
  const std::string needle = folded(text);
  CatalogPage page;
  const std::size_t count = catalog.albums.size();
  for (std::size_t position = 0; position < count; ++position) {
    const std::uint32_t index = sort == AlbumSort::kTitle ? static_cast<std::uint32_t>(position)
                                                          : catalog.artist_order[position];
    if (!needle.empty() && catalog.search_texts[index].find(needle) == std::string::npos) continue;
    // Matches before and after the page are counted too, so the loop runs to the end. With offset
    // 2, limit 2 and five matches, the third and fourth are returned and total is 5. The page
    // holds pointers into the catalogue, which must outlive it.
    if (page.total >= offset && page.albums.size() < limit) {
      page.albums.push_back(&catalog.albums[index]);
    }
    ++page.total;
  }
  return page;
}

}  // namespace albums
