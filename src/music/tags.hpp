#pragma once
#include <filesystem>
#include <optional>
#include <vector>

#include "music/metadata.hpp"

// Reading an audio file's tags and playing time.
namespace tags {

struct FileTags {
  // The primary tag of the file type first, then the file's other tags in order.
  std::vector<metadata::Tag> tags;
  double duration = 0;  // seconds
};

// Nothing when the file cannot be read as audio. Safe to call from several
// threads at once for different files.
std::optional<FileTags> read(const std::filesystem::path& file);

}  // namespace tags
