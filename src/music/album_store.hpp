#pragma once
// The album catalogue as the album calls read it: computed from `tracks` once per
// state of the library and folder list and kept, then paged in memory, or by
// its SQL for a search that memory cannot answer exactly. Blocking and free of
// HTTP; reads beside the writer and throws core::db::Error when the database
// fails.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "music/catalog.hpp"
#include "music/track_store.hpp"

struct App;

namespace albums {

// The configured music folders as the catalogue's SQL takes them (roots_json).
std::string current_roots(App& app);

// An album list's query.
struct AlbumQuery {
  std::string text;     // the search text, trimmed
  std::string pattern;  // the same as a LIKE pattern
  std::uint32_t offset = 0;
  std::uint32_t limit = 0;
  AlbumSort sort = AlbumSort::kTitle;
};

struct AlbumPage {
  std::uint64_t total = 0;
  std::vector<const CatalogAlbum*> albums;  // into `catalog` or `read`
  std::shared_ptr<const Catalog> catalog;
  std::vector<CatalogAlbum> read;  // the page the SQL answered
};
// One page of the albums below the folders `roots` (current_roots).
AlbumPage find_albums(App& app, const std::string& roots, const AlbumQuery& query);

// The same page of the list without a search text, cut from the catalogue kept
// for the library's current state and `roots`; nothing when none is kept. Never
// blocks, so the I/O threads call it before handing a request to the pool.
std::optional<AlbumPage> kept_albums(App& app, const std::string& roots, const AlbumQuery& query);

struct AlbumDetail {
  const CatalogAlbum* album = nullptr;  // into `catalog`
  std::vector<tracks::Track> tracks;    // in album order
  std::shared_ptr<const Catalog> catalog;
};
// The album with the id and its tracks; nothing when there is no such album.
std::optional<AlbumDetail> find_album(App& app, const std::string& roots, const std::string& id);

}  // namespace albums
