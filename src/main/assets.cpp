/*
 * Turns the embedded web files into a table of assets and one shared in-memory file for sending
 * them. build() walks the fixed route table, looks up each file's bytes by name, and appends them
 * to one string while noting where each body starts. The first call to all() or answer_body()
 * triggers this, and later calls reuse the result. answer_body() then needs only an offset and a
 * length to describe its part of the shared file.
 */
#include "main/assets.hpp"

#include <stdexcept>
#include <string>

#include "core/http/file_body.hpp"

namespace web {
const std::vector<std::pair<std::string_view, std::string_view>>& embedded_files();
}

namespace assets {
namespace {

struct Entry {
  std::string_view path;
  std::string_view file;  // under web/
  std::string_view content_type;
};

constexpr Entry kEntries[] = {
    {"/ai.mjs", "ai.mjs", "text/javascript"},
    {"/collection-ui.js", "collection-ui.js", "text/javascript"},
    {"/ai-host.js", "ai-host.js", "text/javascript"},
    {"/brand/tube-cabinet.webp", "brand/tube-cabinet.webp", "image/webp"},
    {"/theater.css", "theater.css", "text/css"},
    {"/radio.css", "radio.css", "text/css"},
    {"/refinement.js", "refinement.js", "text/javascript"},
    {"/refinement.css", "refinement.css", "text/css"},
    {"/audio-engine.js", "audio-engine.js", "text/javascript"},
    {"/tube-visualizer.js", "tube-visualizer.js", "text/javascript"},
    {"/brand/walnut.webp", "brand/walnut.webp", "image/webp"},
    {"/brand/Besley-OFL.txt", "brand/Besley-OFL.txt", "text/plain; charset=utf-8"},
    {"/brand/besley.ttf", "brand/besley.ttf", "font/ttf"},
    {"/listening-room.js", "listening-room.js", "text/javascript"},
    {"/listening-room.css", "listening-room.css", "text/css"},
    {"/workspace.js", "workspace.js", "text/javascript"},
    {"/brand/tamorix.png", "brand/tamorix.png", "image/png"},
    {"/brand/mark.png", "brand/mark.png", "image/png"},
    {"/brand/tmdb.svg", "brand/tmdb.svg", "image/svg+xml"},
    {"/brand/tamorix.svg", "brand/tamorix.svg", "image/svg+xml"},
    {"/brand/mark.svg", "brand/mark.svg", "image/svg+xml"},
    {"/security.js", "security.js", "text/javascript"},
    {"/roaming.js", "roaming.js", "text/javascript"},
    {"/movies.js", "movies.js", "text/javascript"},
    {"/hls.min.js", "hls.min.js", "text/javascript"},
    {"/icon.svg", "icon.svg", "image/svg+xml"},
    {"/", "index.html", "text/html; charset=utf-8"},
    {"/app.js", "app.js", "text/javascript"},
    {"/style.css", "style.css", "text/css"},
    {"/sw.js", "sw.js", "text/javascript"},
    {"/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json"},
};

struct Built {
  std::vector<Asset> assets;
  std::shared_ptr<core::FileDescriptor> file;  // every body, one after the other
};

Built build() {
  Built out;
  std::string contents;
  const auto& files = web::embedded_files();
  for (const auto& entry : kEntries) {
    std::optional<std::string_view> body;
    for (const auto& [name, bytes] : files) {
      // The search does not stop at a match, so the last of two files with the same name would
      // win.
      if (name == entry.file) body = bytes;
    }
    // A file not yet written is served empty rather than failing the build.
    Asset asset{entry.path, entry.content_type, std::nullopt, body.value_or(std::string_view())};
    // "no-cache" lets a browser store the service worker script but makes it ask the server again
    // before reuse.
    if (entry.path == "/sw.js") asset.cache_control = "no-cache";
    // Must be read before the append: after a first body of 100 bytes, the second asset starts at
    // offset 100. An empty body shares its offset with the next asset.
    asset.offset = contents.size();
    // The asset's body views the embedded bytes, not this string, so it stays valid when the
    // string grows or goes away.
    contents.append(asset.body);
    out.assets.push_back(asset);
  }
  out.file = std::make_shared<core::FileDescriptor>(core::http::sealed_file("assets", contents));
  return out;
}

const Built& built() {
  // A function-local static is initialised once even with concurrent first callers; if build()
  // throws, the next call tries again.
  static const Built assets = build();
  return assets;
}

}  // namespace

const std::vector<Asset>& all() {
  return built().assets;
}

std::shared_ptr<core::http::BodySource> answer_body(const Asset& asset) {
  // The offset means something only for the shared file, so the asset must be one that came from
  // all().
  return std::make_shared<core::http::FileBody>(built().file, asset.offset, asset.body.size());
}

}  // namespace assets
