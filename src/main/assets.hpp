#pragma once
#include <optional>
#include <string_view>
#include <vector>

// The web client compiled into the executable: 31 fixed files, each one public
// GET route with its own content type.
namespace assets {

struct Asset {
  std::string_view path;  // request path
  std::string_view content_type;
  std::optional<std::string_view> cache_control;
  std::string_view body;
};

// Every asset, in registration order. Throws at start-up when a file is missing
// from the build.
const std::vector<Asset>& all();

}  // namespace assets
