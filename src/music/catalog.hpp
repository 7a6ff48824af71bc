#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/db.hpp"
#include "music/albums.hpp"
#include "music/revision.hpp"

// The album catalogue held in memory: computed with the catalogue's own SQL
// once per state of the library and folder list, then searched, ordered and
// paged without SQL. Its answers are those of the SQL: the search is the LIKE
// of the SQL on literal text (ASCII letters folded), the orders are SQLite's
// NOCASE and BINARY collations.
namespace albums {

enum class AlbumSort { kTitle, kArtist };

struct Catalog {
  library::LibraryState state;              // the state of the library it was computed from
  std::string roots;                        // the folder list (roots_json) it was computed for
  std::vector<CatalogAlbum> albums;         // in title order
  std::vector<std::uint32_t> artist_order;  // indexes into `albums`, in artist order
  std::vector<std::string> search_texts;    // per album: its searched texts, folded, NUL-separated
  std::unordered_map<std::string, std::uint32_t> by_id;
  // False when a stored text is not plain UTF-8 (or holds a NUL), where
  // matching in memory could differ from LIKE: searches then run the SQL.
  bool exact_search = true;
};

// Computes the catalogue from `db`, which the caller holds (a lease inside one
// read transaction), for the library in `state`.
std::shared_ptr<const Catalog> build_catalog(core::db::Connection& db, const std::string& roots,
                                             library::LibraryState state);

// Whether a search for `text` can be answered from memory.
bool searchable(const Catalog& catalog, std::string_view text);

struct CatalogPage {
  std::uint64_t total = 0;
  std::vector<const CatalogAlbum*> albums;
};

// The albums matching `text` (empty: all), in the order of `sort`, from
// `offset`.
CatalogPage catalog_page(const Catalog& catalog, std::string_view text, AlbumSort sort,
                         std::uint32_t offset, std::uint32_t limit);

// The SQL of the catalogue stage with its nine columns; ?1 roots, ?2 the LIKE
// pattern.
const std::string& catalog_cte();

}  // namespace albums
