#pragma once
// Range requests over one 1000-byte file and what each must answer. The file
// body's own tests and every route that answers a file through it (the song
// stream, movies, downloads) share this table.
#include <cstddef>
#include <string>
#include <vector>

namespace test {

struct RangeCase {
  const char* range;  // the Range header; nullptr: none
  unsigned status;
  const char* content_range;  // "" when the answer has none
  std::size_t first;          // the part of the file the body holds
  std::size_t length;
};

// The file's size.
constexpr std::size_t kRangeFileSize = 1000;

// Letters in a pattern that does not repeat every 26 bytes, so that a body taken
// from the wrong offset does not match by chance; the file is the first 1000.
std::string patterned(std::size_t size);

const std::vector<RangeCase>& range_cases();

}  // namespace test
