// The archive listing: one page of an area's index, its folders and its roots.
#include <algorithm>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "archive/area.hpp"
#include "archive/handlers.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace archive {
namespace {

using Json = nlohmann::json;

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

constexpr std::size_t kSearchCharacters = 512;
constexpr std::int64_t kLargestOffset = 1'000'000;

struct Search {
  std::string text;  // cut and lowered
  std::int64_t offset = 0;
  std::optional<std::string> folder;
};

Search parse_search(const core::http::Request& request) {
  const core::http::Query query(request);
  Search search;
  search.text = core::unicode_lower(
      core::first_characters(query.optional_string("q").value_or(""), kSearchCharacters));
  search.offset = query.optional_integer("offset", 0, 4'294'967'295).value_or(0);
  search.folder = query.optional_string("folder");
  return search;
}

struct Listing {
  Json items = Json::array();
  std::int64_t total = 0;
  Json folders = Json::array();
};

Listing find_listing(App& app, std::string_view kind, const Search& search,
                     const std::string& roots_text) {
  Listing listing;
  auto db = app.db.lock();
  auto& count = db->cached(kCount);
  count.bind_all(kind, search.text, search.folder, roots_text);
  if (count.step()) listing.total = count.integer(0);
  count.reset();

  const bool photos = kind == kPhotos;
  auto& page = db->cached(kPage);
  page.bind_all(kind, search.text, search.folder, roots_text,
                std::min(search.offset, kLargestOffset));
  while (page.step()) {
    std::string extension = page.text(3);
    const bool previewable = photos ? image_preview(extension) : text_preview(extension);
    listing.items.push_back({{"id", page.text(0)},
                             {"name", page.text(1)},
                             {"folder", page.text(2)},
                             {"extension", std::move(extension)},
                             {"size", static_cast<std::uint64_t>(page.integer(4))},
                             {"modified", page.integer(5)},
                             {"previewable", previewable}});
  }
  page.reset();

  auto& folders = db->cached(kFolders);
  folders.bind_all(kind, roots_text);
  while (folders.step()) {
    listing.folders.push_back({{"name", folders.text(0)}, {"count", folders.integer(1)}});
  }
  folders.reset();
  return listing;
}

// The last named component of a folder path ("b" for "/a/b/"); "" for "/".
std::string last_component(const std::filesystem::path& folder) {
  std::string last;
  for (const auto& part : folder) {
    if (part.empty() || part == "/" || part == ".") continue;
    last = part.native();
  }
  return core::lossy_utf8(last);
}

Json describe_roots(const std::vector<std::filesystem::path>& folders) {
  Json described = Json::array();
  for (const auto& folder : folders) {
    std::error_code error;
    const bool online = std::filesystem::is_directory(folder, error);
    described.push_back({{"name", last_component(folder)}, {"online", online}});
  }
  return described;
}

}  // namespace

Handler list(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string kind = request.param("kind");
  const Search search = parse_search(request);
  const std::string key = session_key(request);
  auto find_page = [app, key, kind, search] {
    require(*app, key, kind);
    Json root_paths = Json::array();
    for (const auto& folder : roots(*app, kind)) root_paths.push_back(folder.string());
    // Throws (a 500) for a folder path that is not valid UTF-8.
    const std::string roots_text = root_paths.dump();
    Listing listing = find_listing(*app, kind, search, roots_text);
    return Json{{"items", std::move(listing.items)},
                {"total", listing.total},
                {"folders", std::move(listing.folders)},
                {"read_only", true},
                {"roots", describe_roots(roots(*app, kind))}};
  };
  const Json answer = co_await core::blocking(find_page);
  co_return core::http::json(answer);
}

}  // namespace archive
