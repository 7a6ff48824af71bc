#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/http/message.hpp"

// The web client compiled into the executable: 31 fixed files, each one public
// GET route with its own content type.
namespace assets {

struct Asset {
  std::string_view path;  // request path
  std::string_view content_type;
  std::optional<std::string_view> cache_control;
  std::string_view body;
  std::uint64_t offset = 0;  // where `body` starts in the assets' shared file
};

// The body of an answer with `asset`: sent from one sealed in-memory file that
// holds every asset, so that no answer copies its bytes.
std::shared_ptr<core::http::BodySource> answer_body(const Asset& asset);

// Every asset, in registration order. Throws at start-up when a file is missing
// from the build.
const std::vector<Asset>& all();

}  // namespace assets
