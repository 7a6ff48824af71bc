#pragma once
// The archive's index (the `archive` table) as its calls read it: the listing
// of an area, one entry, and the rows of a folder that is no longer selected.
// Blocking and free of HTTP; every call throws core::db::Error when the
// database fails.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/rendered_list.hpp"

struct App;

namespace archive {

// A listing's query.
struct Search {
  std::string text;  // cut and lowered
  std::int64_t offset = 0;
  std::optional<std::string> folder;
};

// One page of 120 items, the matches' count and the area's folder facets.
struct Listing {
  nlohmann::json items = nlohmann::json::array();
  std::int64_t total = 0;
  nlohmann::json folders = nlohmann::json::array();
};

// The listing of the area `kind` below the folders named by `roots_text` (a
// JSON array of paths). Reads beside the writer; the area's rows are held in
// memory between listings while the database stays the same.
Listing find_listing(const std::shared_ptr<App>& app, std::string_view kind, const Search& search,
                     const std::string& roots_text);

// The listing of the whole area (no search text, no folder): every item
// rendered as a listing renders it, in the listing's order, and the folder
// facets. Nothing for an area too large to hold in memory. Reads beside the
// writer.
struct WholeListing {
  core::RenderedList items;
  std::int64_t total = 0;  // the area's rows (a row removed meanwhile has no item)
  nlohmann::json folders;
};
std::optional<WholeListing> whole_listing(const std::shared_ptr<App>& app, std::string_view kind,
                                          const std::string& roots_text);

// One stored entry of an area.
struct StoredEntry {
  std::string path;  // the path's own bytes
  std::string root;
  std::string name;
  std::string extension;
};
std::optional<StoredEntry> stored_entry(App& app, std::string_view kind, std::string_view id);

// Forgets the rows of the area `kind` below the folder `root`.
void forget_root(App& app, const std::string& kind, const std::string& root);

}  // namespace archive
