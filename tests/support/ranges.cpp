/*
 * Builds the patterned test bytes and the table of Range headers, each paired with the status,
 * Content-Range and slice it must get.
 */
#include "support/ranges.hpp"

namespace test {

std::string patterned(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Steps of 7 visit all 26 letters before repeating, and i / 251 shifts the pattern one letter
    // every 251 bytes: index 251 gives 'q' where i * 7 alone would give 'p'.
    bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  }
  return bytes;
}

const std::vector<RangeCase>& range_cases() {
  // An unknown unit gets the whole file with 200, but text without a unit gets 416.
  static const std::vector<RangeCase> cases = {
      {nullptr, 200, "", 0, 1000},
      {"bytes=0-0", 206, "bytes 0-0/1000", 0, 1},
      {"bytes=0-1", 206, "bytes 0-1/1000", 0, 2},
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {" bytes = 10 - 19 ", 206, "bytes 10-19/1000", 10, 10},
      {"BYTES=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=990-2000", 206, "bytes 990-999/1000", 990, 10},
      {"items=0-5", 200, "", 0, 1000},
      {"bytes=0-1,5-6", 416, "bytes */1000", 0, 0},
      {"bytes=5-2", 416, "bytes */1000", 0, 0},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      {"bytes=x-y", 416, "bytes */1000", 0, 0},
      {"bytes=99999999999999999999-", 416, "bytes */1000", 0, 0},
      {"garbage", 416, "bytes */1000", 0, 0},
  };
  return cases;
}

}  // namespace test
