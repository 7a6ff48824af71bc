// The archive listing: one page of an area's index, its folders and its roots.
#include <nlohmann/json.hpp>

#include "app/app.hpp"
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

}  // namespace

Reply list(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string kind = request.param("kind");
  const Search search = parse_search(request);
  const std::string key = session_key(request);
  auto find_page = [app, key, kind, search] {
    require(*app, key, kind);
    Json root_paths = Json::array();
    for (const auto& folder : roots(*app, kind)) root_paths.push_back(folder.string());
    // Throws (a 500) for a folder path that is not valid UTF-8.
    const std::string roots_text = root_paths.dump();
    Listing listing = find_listing(app, kind, search, roots_text);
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
