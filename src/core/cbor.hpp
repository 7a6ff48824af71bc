#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The one wrapper around libcbor. It reads the small, definite-length CBOR that
// authenticators send (attestation objects, COSE keys, extension maps) into an
// owned tree. Anything else is refused before libcbor builds a single item:
// indefinite lengths, tags, floats, undefined and other simple values, lengths
// past the end of the input, nesting deeper than the limit and more items than
// the limit.
namespace core::cbor {

struct Value {
  enum class Kind { unsigned_integer, negative_integer, bytes, text, array, map, boolean, null };

  Kind kind = Kind::null;
  std::uint64_t number = 0;  // the value, or n for the negative integer -1 - n
  bool flag = false;         // a boolean's value
  std::string bytes;         // the bytes of a byte or text string
  std::vector<Value> items;  // array items; a map's keys and values alternate

  // The integer as a signed number; nothing for another kind or out of range.
  std::optional<std::int64_t> integer() const;
  // A map's value under an integer or text key; nullptr when absent or not a map.
  const Value* find(std::int64_t key) const;
  const Value* find(std::string_view key) const;
  std::size_t map_size() const { return kind == Kind::map ? items.size() / 2 : 0; }
};

struct Limits {
  std::size_t depth = 8;    // containers inside containers
  std::size_t items = 512;  // data items in all
};

// Reads the one data item at the start of `input`; answers it with the number of
// bytes it took, or nothing when it is malformed or past the limits.
std::optional<std::pair<Value, std::size_t>> parse_prefix(std::string_view input,
                                                          Limits limits = {});
// Reads `input` as exactly one data item.
std::optional<Value> parse(std::string_view input, Limits limits = {});

}  // namespace core::cbor
