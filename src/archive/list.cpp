// The archive listing: one page of an area's index, its folders and its roots.
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "archive/area.hpp"
#include "archive/handlers.hpp"
#include "archive/index_store.hpp"
#include "core/http/extract.hpp"
#include "core/rendered_list.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace archive {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kSearchCharacters = 512;
constexpr std::size_t kPageSize = 120;

Search parse_search(const core::http::Request& request) {
  const core::http::Query query(request);
  Search search;
  search.text = core::unicode_lower(
      core::first_characters(query.optional_string("q").value_or(""), kSearchCharacters));
  search.offset = query.optional_integer("offset", 0, 4'294'967'295).value_or(0);
  search.folder = query.optional_string("folder");
  return search;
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

// The whole listing of each area (no search text, no folder), as last read, for
// password sessions (a device's grants are read from the database): its items
// rendered in order, so that a page at any offset is a slice of bytes. Kept under
// the state of the library it was read in and its folder list. The folders'
// online flags beside it are kept for at most a second and until the next scan
// ends, so that a folder going offline shows within a second, and at once after
// a scan that found it gone.
constexpr auto kRootsFor = std::chrono::seconds(1);

struct KeptItems {
  std::uint64_t writer = 0;
  std::uint64_t commits = 0;
  std::string kind;
  std::string roots_text;
  core::RenderedList items;
  std::int64_t total = 0;
  std::string folders;  // rendered
};

struct KeptListing {
  std::shared_ptr<const KeptItems> items;
  std::chrono::steady_clock::time_point made;
  std::string roots;  // rendered
};

struct KeptListings {
  std::mutex mutex;  // guards `kept`; held only to look or swap
  std::vector<std::shared_ptr<const KeptListing>> kept;
  std::mutex building;  // held while items are read: requests meanwhile take them
};

KeptListings& kept_listings() {
  static KeptListings listings;
  return listings;
}

bool whole_listing_query(const Search& search) {
  return search.text.empty() && !search.folder;
}

// The answer as the listing's JSON renders it: keys in ascending order.
std::string page_body(const KeptListing& listing, std::int64_t offset) {
  const KeptItems& kept = *listing.items;
  const auto first = static_cast<std::uint64_t>(offset);
  const std::string_view items = first < kept.items.size()
                                     ? kept.items.rows(static_cast<std::size_t>(first), kPageSize)
                                     : std::string_view();
  std::string body;
  body.reserve(items.size() + kept.folders.size() + listing.roots.size() + 80);
  body += "{\"folders\":";
  body += kept.folders;
  body += ",\"items\":[";
  body += items;
  body += "],\"read_only\":true,\"roots\":";
  body += listing.roots;
  body += ",\"total\":";
  body += std::to_string(kept.total);
  body += '}';
  return body;
}

// Whether the session is a password session, which may use both areas: read
// from memory only.
bool password_session(App& app, const std::string& key) {
  if (key.empty()) return false;
  auto sessions = app.sessions.lock();
  const auto found = sessions->find(key);
  return found != sessions->end() && !found->second.device;
}

std::string roots_text_of(App& app, std::string_view kind) {
  Json root_paths = Json::array();
  for (const auto& folder : roots(app, kind)) root_paths.push_back(folder.string());
  // Throws (a 500) for a folder path that is not valid UTF-8.
  return root_paths.dump();
}

// The kept listing of the area for the current state, folders and (`fresh`)
// online flags.
std::shared_ptr<const KeptListing> kept_listing(App& app, const std::string& kind,
                                                const std::string& roots_text, bool fresh) {
  const std::optional<ReadStamp> stamp = read_stamp(app);
  if (!stamp) return nullptr;
  const auto now = std::chrono::steady_clock::now();
  KeptListings& listings = kept_listings();
  std::lock_guard lock(listings.mutex);
  for (const auto& kept : listings.kept) {
    const KeptItems& items = *kept->items;
    if (items.kind == kind && items.writer == stamp->writer && items.commits == stamp->commits &&
        items.roots_text == roots_text && (!fresh || now - kept->made < kRootsFor)) {
      return kept;
    }
  }
  return nullptr;
}

// The items read anew; nothing for an area too large to hold.
std::shared_ptr<const KeptItems> read_items(const std::shared_ptr<App>& app,
                                            const std::string& kind,
                                            const std::string& roots_text) {
  // Kept under the state taken before the listing was read: what it read is at
  // least that new.
  const std::optional<ReadStamp> stamp = read_stamp(*app);
  std::optional<WholeListing> whole = whole_listing(app, kind, roots_text);
  if (!whole || !stamp) return nullptr;
  auto items = std::make_shared<KeptItems>();
  items->writer = stamp->writer;
  items->commits = stamp->commits;
  items->kind = kind;
  items->roots_text = roots_text;
  items->items = std::move(whole->items);
  items->total = whole->total;
  items->folders = whole->folders.dump(-1, ' ', false, Json::error_handler_t::replace);
  return items;
}

// The whole listing with the folders' online flags found now, its items taken
// from the kept listing while that is current, else read anew; both kept.
// Nothing for an area too large to hold.
std::shared_ptr<const KeptListing> current_listing(const std::shared_ptr<App>& app,
                                                   const std::string& kind,
                                                   const std::string& roots_text) {
  const auto made = std::chrono::steady_clock::now();
  std::string described =
      describe_roots(roots(*app, kind)).dump(-1, ' ', false, Json::error_handler_t::replace);
  std::shared_ptr<const KeptItems> items;
  if (auto kept = kept_listing(*app, kind, roots_text, false)) {
    items = kept->items;
  } else {
    KeptListings& listings = kept_listings();
    std::lock_guard building(listings.building);
    if (auto built = kept_listing(*app, kind, roots_text, false)) {
      items = built->items;
    } else {
      items = read_items(app, kind, roots_text);
    }
  }
  if (!items) return nullptr;
  auto listing =
      std::make_shared<const KeptListing>(KeptListing{items, made, std::move(described)});
  KeptListings& listings = kept_listings();
  std::lock_guard lock(listings.mutex);
  std::erase_if(listings.kept, [&kind](const auto& kept) { return kept->items->kind == kind; });
  listings.kept.push_back(listing);
  return listing;
}

}  // namespace

void forget_first_pages() {
  KeptListings& listings = kept_listings();
  std::lock_guard lock(listings.mutex);
  listings.kept.clear();
}

Reply list(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string kind = request.param("kind");
  const Search search = parse_search(request);
  const std::string key = session_key(request);
  const bool whole = whole_listing_query(search) && known_kind(kind) && password_session(*app, key);
  if (whole) {
    if (auto kept = kept_listing(*app, kind, roots_text_of(*app, kind), true)) {
      co_return core::http::json_text(page_body(*kept, search.offset));
    }
  }
  auto find_page = [app, key, kind, search, whole] {
    require(*app, key, kind);
    const std::string roots_text = roots_text_of(*app, kind);
    if (whole) {
      if (auto listing = current_listing(app, kind, roots_text)) {
        return page_body(*listing, search.offset);
      }
    }
    Listing listing = find_listing(app, kind, search, roots_text);
    const Json answer{{"items", std::move(listing.items)},
                      {"total", listing.total},
                      {"folders", std::move(listing.folders)},
                      {"read_only", true},
                      {"roots", describe_roots(roots(*app, kind))}};
    return answer.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  std::string body = co_await core::blocking(find_page);
  co_return core::http::json_text(std::move(body));
}

}  // namespace archive
