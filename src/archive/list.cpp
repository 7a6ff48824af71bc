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
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace archive {
namespace {

using Json = nlohmann::json;

constexpr std::size_t kSearchCharacters = 512;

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

// The first page of each area's whole listing, as last answered, for password
// sessions (a device's grants are read from the database). Kept under the state
// of the library it was read in and its folder list, for at most a second and
// until the next scan ends, so that a folder going offline shows within a second,
// and at once after a scan that found it gone.
constexpr auto kFirstPageFor = std::chrono::seconds(1);

struct FirstPage {
  std::uint64_t writer = 0;
  std::uint64_t commits = 0;
  std::string kind;
  std::string roots_text;
  std::chrono::steady_clock::time_point made;
  std::string body;
};

struct FirstPages {
  std::mutex mutex;  // guards `kept`; held only to look or swap
  std::vector<std::shared_ptr<const FirstPage>> kept;
};

FirstPages& first_pages() {
  static FirstPages pages;
  return pages;
}

bool whole_first_page(const Search& search) {
  return search.text.empty() && !search.folder && search.offset == 0;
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

std::optional<std::string> kept_first_page(App& app, const std::string& kind,
                                           const std::string& roots_text) {
  const std::optional<ReadStamp> stamp = read_stamp(app);
  if (!stamp) return std::nullopt;
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<const FirstPage> page;
  {
    FirstPages& pages = first_pages();
    std::lock_guard lock(pages.mutex);
    for (const auto& kept : pages.kept) {
      if (kept->kind == kind && kept->writer == stamp->writer && kept->commits == stamp->commits &&
          kept->roots_text == roots_text && now - kept->made < kFirstPageFor) {
        page = kept;
      }
    }
  }
  if (!page) return std::nullopt;
  return page->body;
}

void keep_first_page(std::shared_ptr<const FirstPage> page) {
  FirstPages& pages = first_pages();
  std::lock_guard lock(pages.mutex);
  std::erase_if(pages.kept, [&page](const auto& kept) { return kept->kind == page->kind; });
  pages.kept.push_back(std::move(page));
}

}  // namespace

void forget_first_pages() {
  FirstPages& pages = first_pages();
  std::lock_guard lock(pages.mutex);
  pages.kept.clear();
}

Reply list(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string kind = request.param("kind");
  const Search search = parse_search(request);
  const std::string key = session_key(request);
  const bool first_page =
      whole_first_page(search) && known_kind(kind) && password_session(*app, key);
  if (first_page) {
    std::optional<std::string> kept = kept_first_page(*app, kind, roots_text_of(*app, kind));
    if (kept) co_return core::http::json_text(std::move(*kept));
  }
  auto find_page = [app, key, kind, search, first_page] {
    require(*app, key, kind);
    const std::string roots_text = roots_text_of(*app, kind);
    const auto made = std::chrono::steady_clock::now();
    const std::optional<ReadStamp> stamp = read_stamp(*app);
    Listing listing = find_listing(app, kind, search, roots_text);
    const Json answer{{"items", std::move(listing.items)},
                      {"total", listing.total},
                      {"folders", std::move(listing.folders)},
                      {"read_only", true},
                      {"roots", describe_roots(roots(*app, kind))}};
    std::string body = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
    // Kept under the state taken before the listing was read: what it read is at
    // least that new.
    if (first_page && stamp) {
      keep_first_page(std::make_shared<const FirstPage>(
          FirstPage{stamp->writer, stamp->commits, kind, roots_text, made, body}));
    }
    return body;
  };
  std::string body = co_await core::blocking(find_page);
  co_return core::http::json_text(std::move(body));
}

}  // namespace archive
