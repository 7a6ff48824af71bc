#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "music/metadata.hpp"

namespace TagLib {
class IOStream;
}

// Reading an audio file's tags and playing time.
namespace tags {

struct FileTags {
  // The primary tag of the file type first, then the file's other tags in order.
  std::vector<metadata::Tag> tags;
  double duration = 0;  // seconds
};

// Reads an audio file through an open descriptor (never reopened by name); `name`
// gives the file type by its extension. Nothing when the file cannot be read as
// audio. Safe to call from several threads at once for different files.
std::optional<FileTags> read(int descriptor, const std::filesystem::path& name);

// Most bytes one read of a tag reader returns, and most bytes it reads from one
// file in all: room for the largest picture the artwork endpoint decodes and the
// frames around it. A size field that claims more gets a short read instead of an
// allocation of what it claims.
constexpr std::size_t kBlockLimit = 10'485'760 + 65'536;
constexpr std::uint64_t kReadBudget = 16 * 1'048'576;

// A picture stored in a tag: its type in ID3v2's numbering (kFrontCover, or 0
// where the tag has no type) and its bytes.
constexpr int kFrontCover = 3;
struct Picture {
  int type = 0;
  std::string data;
};

// The pictures of every tag of an audio file read through an open descriptor, tag
// by tag in the reader's order and each tag's pictures in stored order, leaving
// out those larger than `max_bytes`; `name` gives the file type by its extension.
// Empty when the file cannot be read as audio. Throws what TagLib throws (out of
// memory on a corrupt size field).
std::vector<Picture> pictures(int descriptor, const std::filesystem::path& name,
                              std::size_t max_bytes);

// A read-only TagLib stream over a descriptor the caller keeps open: reads with
// pread, never writes, capped by kBlockLimit and kReadBudget and by the file's
// real size.
std::unique_ptr<TagLib::IOStream> stream(int descriptor, const std::filesystem::path& name);

}  // namespace tags
