#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

// The one strict reader of signalling records (grants, claims, envelopes, access,
// bodies, server lists) that another party wrote. Every refusal throws
// direct::Error with the reader's message.
namespace direct::signal {

// Parses JSON text. A key repeated within one object is refused where it occurs
// ("duplicate field `k`"): a plain parse would silently keep the last one.
nlohmann::json parse(std::string_view text);

// Whether a record may also come as the positional array of its values.
enum class Positional { kAccepted, kRefused };

// One record: an object whose keys are all among `keys` (in any order), or, when
// accepted, an array of exactly one value per key in key order. A missing key
// and a null value read alike. The value and the key names must outlive it.
class Record {
 public:
  Record(const nlohmann::json& value, std::span<const std::string_view> keys, std::string_view name,
         Positional positional = Positional::kAccepted);

  // The value; nullptr when the key is missing or null.
  const nlohmann::json* optional(std::string_view key) const;
  // The value as given, null included; nullptr when the key is missing.
  const nlohmann::json* given(std::string_view key) const;
  // The value, which may be null; "missing field `k`" when absent.
  const nlohmann::json& required(std::string_view key) const;

  std::string text(std::string_view key) const;
  std::optional<std::string> optional_text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  // An integer from 0 to `maximum`: 1.0, negative numbers and 2^64 are refused.
  std::uint64_t unsigned_integer(
      std::string_view key,
      std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max()) const;
  std::optional<std::uint64_t> optional_unsigned(
      std::string_view key,
      std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max()) const;

 private:
  std::vector<std::pair<std::string_view, const nlohmann::json*>> values_;
};

// The same checks on a value that is not a record's field (an array element).
std::string text_of(const nlohmann::json& value, std::string_view what);
// The value, which must be an array.
const nlohmann::json& array_of(const nlohmann::json& value, std::string_view what);
std::uint64_t unsigned_of(const nlohmann::json& value, std::string_view what,
                          std::uint64_t maximum = std::numeric_limits<std::uint64_t>::max());

}  // namespace direct::signal
