#include "archive/index_store.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "archive/area.hpp"
#include "core/text.hpp"

namespace archive {
namespace {

using Json = nlohmann::json;

constexpr const char* kForgetRoot = "DELETE FROM archive WHERE kind=?1 AND root=?2";
constexpr const char* kFindEntry =
    "SELECT path,root,name,extension,path_bytes FROM archive WHERE id=?1 AND kind=?2";

// The search text is matched against the Unicode lower case of name and folder on
// both sides (SQLite's own lower() changes ASCII letters only). An empty search
// text matches every row; saying so first spares the lowering of each row.
constexpr const char* kCount =
    "SELECT count(*) FROM archive WHERE kind=?1 AND (?2='' OR "
    "instr(unicode_lower(name||' '||folder),?2)>0) AND (?3 IS NULL OR folder=?3) AND root IN "
    "(SELECT value FROM json_each(?4))";
constexpr const char* kPage =
    "SELECT id,name,folder,extension,size,modified FROM archive WHERE kind=?1 AND (?2='' OR "
    "instr(unicode_lower(name||' '||folder),?2)>0) AND (?3 IS NULL OR folder=?3) AND root IN "
    "(SELECT value FROM json_each(?4)) ORDER BY folder COLLATE NOCASE,name COLLATE NOCASE "
    "LIMIT 120 OFFSET ?5";
constexpr const char* kFolders =
    "SELECT folder,count(*) FROM archive INDEXED BY archive_listing WHERE kind=?1 AND root IN "
    "(SELECT value FROM "
    "json_each(?2)) GROUP BY folder ORDER BY folder COLLATE NOCASE LIMIT 2000";
// The same while the first scan of an empty archive has the index set aside.
constexpr const char* kFoldersUnindexed =
    "SELECT folder,count(*) FROM archive WHERE kind=?1 AND root IN (SELECT value FROM "
    "json_each(?2)) GROUP BY folder ORDER BY folder COLLATE NOCASE LIMIT 2000";
constexpr const char* kHasListingIndex =
    "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='index' AND name='archive_listing')";

constexpr std::size_t kPageSize = 120;
constexpr std::int64_t kLargestOffset = 1'000'000;

Json item(std::string_view kind, core::db::Statement& row) {
  std::string extension = row.text(3);
  const bool previewable = kind == kPhotos ? image_preview(extension) : text_preview(extension);
  return Json{{"id", row.text(0)},
              {"name", row.text(1)},
              {"folder", row.text(2)},
              {"extension", std::move(extension)},
              {"size", static_cast<std::uint64_t>(row.integer(4))},
              {"modified", row.integer(5)},
              {"previewable", previewable}};
}

Json folder_facets(core::db::Connection& db, std::string_view kind, const std::string& roots_text) {
  Json facets = Json::array();
  auto indexed = db.cached(kHasListingIndex);
  const bool listing_index = indexed.step() && indexed.integer(0) != 0;
  indexed.reset();
  auto folders = db.cached(listing_index ? kFolders : kFoldersUnindexed);
  folders.bind_all(kind, roots_text);
  while (folders.step()) {
    facets.push_back({{"name", folders.text(0)}, {"count", folders.integer(1)}});
  }
  return facets;
}

// The three queries as they are, for an area too large to hold in memory.
Listing query_listing(core::db::Connection& db, std::string_view kind, const Search& search,
                      const std::string& roots_text) {
  Listing listing;
  auto count = db.cached(kCount);
  count.bind_all(kind, search.text, search.folder, roots_text);
  if (count.step()) listing.total = count.integer(0);

  auto page = db.cached(kPage);
  page.bind_all(kind, search.text, search.folder, roots_text,
                std::min(search.offset, kLargestOffset));
  while (page.step()) listing.items.push_back(item(kind, page));

  listing.folders = folder_facets(db, kind, roots_text);
  return listing;
}

// ---------------------------------------------------------------------------
// The area held in memory
//
// Counting the matches of a search, and skipping to a page of them, visits every
// row of the area; so does grouping the folders. For a large area those queries
// take far longer than a page should. The area's rows are therefore read once
// per state of the database, in the listing's order, as compact lower-case texts;
// a listing then matches them in memory and reads only its page's rows back by
// row id. The answers are those of the queries above.

constexpr const char* kOrdered =
    "SELECT rowid,name,folder FROM archive WHERE kind=?1 AND root IN (SELECT value FROM "
    "json_each(?2)) ORDER BY folder COLLATE NOCASE,name COLLATE NOCASE";
constexpr const char* kRow =
    "SELECT id,name,folder,extension,size,modified FROM archive WHERE rowid=?1";
// The rows App::db has changed so far, and SQLite's counter of commits by other
// connections: while both stay the same, so do the tables.
constexpr const char* kState =
    "SELECT total_changes(),(SELECT data_version FROM pragma_data_version)";

// Above this many rows, or this many bytes of text, an area is listed by the
// queries alone: that bounds the memory one area can take.
constexpr std::size_t kMostHeldRows = 500'000;
constexpr std::size_t kMostHeldText = 64 * 1024 * 1024;

struct DatabaseState {
  std::int64_t changes = 0;
  std::int64_t data_version = 0;
  bool operator==(const DatabaseState&) const = default;
};

// Taken from App::db, whose counters also move for commits of other connections.
DatabaseState database_state(core::db::Connection& db) {
  auto statement = db.cached(kState);
  DatabaseState state;
  if (statement.step()) state = {statement.integer(0), statement.integer(1)};
  return state;
}

struct HeldArea {
  std::weak_ptr<App> owner;  // the App whose connection it was read from
  DatabaseState state;
  std::string kind;
  std::string roots_text;
  bool too_large = false;
  std::vector<std::int64_t> rowids;      // in listing order
  std::vector<std::uint32_t> text_ends;  // per row: the end of its text in `texts`
  std::string texts;                     // per row: unicode_lower(name||' '||folder)
  std::vector<std::uint32_t> folder_of;  // per row: its index in `folder_names`
  std::vector<std::string> folder_names;
  std::unordered_map<std::string, std::uint32_t> folder_index;
  Json folders;  // the facets
};

std::shared_ptr<const HeldArea> read_area(const std::shared_ptr<App>& app, core::db::Connection& db,
                                          DatabaseState state, std::string_view kind,
                                          const std::string& roots_text) {
  auto area = std::make_shared<HeldArea>();
  area->owner = app;
  area->state = state;
  area->kind = std::string(kind);
  area->roots_text = roots_text;
  auto rows = db.cached(kOrdered);
  rows.bind_all(kind, roots_text);
  while (rows.step()) {
    if (area->rowids.size() == kMostHeldRows || area->texts.size() > kMostHeldText) {
      auto large = std::make_shared<HeldArea>();
      large->owner = app;
      large->state = state;
      large->kind = std::string(kind);
      large->roots_text = roots_text;
      large->too_large = true;
      return large;
    }
    area->rowids.push_back(rows.integer(0));
    std::string folder = rows.text(2);
    area->texts += core::unicode_lower(rows.text(1) + " " + folder);
    area->text_ends.push_back(static_cast<std::uint32_t>(area->texts.size()));
    const auto [place, added] = area->folder_index.try_emplace(
        std::move(folder), static_cast<std::uint32_t>(area->folder_names.size()));
    if (added) area->folder_names.push_back(place->first);
    area->folder_of.push_back(place->second);
  }
  area->folders = folder_facets(db, kind, roots_text);
  return area;
}

// The areas read last, at most a few (one per area and App in use).
std::mutex held_lock;
std::vector<std::shared_ptr<const HeldArea>> held;
constexpr std::size_t kMostHeldAreas = 4;

// `state` was taken before the lease began: what the lease reads is at least that
// new.
std::shared_ptr<const HeldArea> held_area(const std::shared_ptr<App>& app, core::db::Connection& db,
                                          DatabaseState state, std::string_view kind,
                                          const std::string& roots_text) {
  {
    const std::lock_guard lock(held_lock);
    for (const auto& area : held) {
      if (area->owner.lock() == app && area->state == state && area->kind == kind &&
          area->roots_text == roots_text) {
        return area;
      }
    }
  }
  std::shared_ptr<const HeldArea> area = read_area(app, db, state, kind, roots_text);
  const std::lock_guard lock(held_lock);
  // Replaces what this App held for the area, else what belongs to no App any
  // more, else the oldest.
  auto replaced = std::find_if(held.begin(), held.end(), [&](const auto& old) {
    return old->owner.lock() == app && old->kind == kind;
  });
  if (replaced == held.end()) {
    replaced = std::find_if(held.begin(), held.end(),
                            [](const auto& old) { return old->owner.expired(); });
  }
  if (replaced != held.end()) {
    *replaced = area;
  } else {
    if (held.size() == kMostHeldAreas) held.erase(held.begin());
    held.push_back(area);
  }
  return area;
}

Listing listing_from(core::db::Connection& db, const HeldArea& area, const Search& search) {
  Listing listing;
  std::optional<std::uint32_t> folder;
  if (search.folder) {
    const auto found = area.folder_index.find(*search.folder);
    if (found == area.folder_index.end()) {
      listing.folders = area.folders;
      return listing;
    }
    folder = found->second;
  }
  const auto first = static_cast<std::uint64_t>(std::min(search.offset, kLargestOffset));
  std::vector<std::int64_t> page;
  std::uint64_t matches = 0;
  std::uint32_t start = 0;
  const std::string_view texts(area.texts);
  for (std::size_t row = 0; row < area.rowids.size(); ++row) {
    const std::uint32_t end = area.text_ends[row];
    const std::string_view text = texts.substr(start, end - start);
    start = end;
    if (folder && area.folder_of[row] != *folder) continue;
    if (!search.text.empty() && text.find(search.text) == std::string_view::npos) continue;
    if (matches >= first && page.size() < kPageSize) page.push_back(area.rowids[row]);
    ++matches;
  }
  listing.total = static_cast<std::int64_t>(matches);
  auto row = db.cached(kRow);
  for (const std::int64_t rowid : page) {
    row.bind_all(rowid);
    if (row.step()) listing.items.push_back(item(area.kind, row));
    row.reset();
  }
  listing.folders = area.folders;
  return listing;
}

}  // namespace

Listing find_listing(const std::shared_ptr<App>& app, std::string_view kind, const Search& search,
                     const std::string& roots_text) {
  // App::db is held only for its counters; the rows are read beside the writer,
  // so that a scan's writes do not hold a listing up for long.
  const DatabaseState state = database_state(*app->db.lock());
  auto db = read_lease(*app);
  const std::shared_ptr<const HeldArea> area = held_area(app, *db, state, kind, roots_text);
  if (area->too_large) return query_listing(*db, kind, search, roots_text);
  return listing_from(*db, *area, search);
}

std::optional<WholeListing> whole_listing(const std::shared_ptr<App>& app, std::string_view kind,
                                          const std::string& roots_text) {
  const DatabaseState state = database_state(*app->db.lock());
  auto db = read_lease(*app);
  const std::shared_ptr<const HeldArea> area = held_area(app, *db, state, kind, roots_text);
  if (area->too_large) return std::nullopt;
  WholeListing listing;
  auto row = db->cached(kRow);
  for (const std::int64_t rowid : area->rowids) {
    row.bind_all(rowid);
    if (row.step()) {
      listing.items.add(item(area->kind, row).dump(-1, ' ', false, Json::error_handler_t::replace));
    }
    row.reset();
  }
  listing.items.shrink();
  listing.total = static_cast<std::int64_t>(area->rowids.size());
  listing.folders = area->folders;
  return listing;
}

std::optional<StoredEntry> stored_entry(App& app, std::string_view kind, std::string_view id) {
  auto db = app.db.lock();
  auto statement = db->cached(kFindEntry);
  statement.bind_all(id, kind);
  if (!statement.step()) return std::nullopt;
  return StoredEntry{statement.optional_text(4).value_or(statement.text(0)), statement.text(1),
                     statement.text(2), statement.text(3)};
}

void forget_root(App& app, const std::string& kind, const std::string& root) {
  auto db = app.db.lock();
  db->cached(kForgetRoot).bind_all(kind, root).run();
}

}  // namespace archive
