#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/http/message.hpp"

// Typed input extraction shared by every handler. Each refusal is a
// core::Rejection with the plain-text answer of the request framework:
// 400 malformed JSON or query, 413 body over the limit, 415 JSON without the JSON
// content type, 422 JSON of the wrong shape. Handlers extract path parameters,
// then the query, then the JSON body.
namespace core::http {

inline constexpr std::size_t kBodyLimit = 131072;

// The JSON body: checks the content type, the size and the syntax. A key that
// occurs twice in one object is refused as the wrong shape (422).
nlohmann::json json_body(const Request& request);

// Reads one JSON object as a declared record; a missing field, a wrong type or an
// out-of-range number is a 422. Unknown keys are ignored.
class JsonFields {
 public:
  explicit JsonFields(const nlohmann::json& value, std::string_view record = "struct");

  std::string string(std::string_view key) const;
  std::optional<std::string> optional_string(std::string_view key) const;
  bool boolean(std::string_view key) const;
  std::optional<bool> optional_boolean(std::string_view key) const;
  std::int64_t integer(std::string_view key, std::int64_t minimum, std::int64_t maximum) const;
  std::optional<std::int64_t> optional_integer(std::string_view key, std::int64_t minimum,
                                               std::int64_t maximum) const;
  double number(std::string_view key) const;
  std::vector<std::string> strings(std::string_view key) const;
  std::optional<std::vector<std::string>> optional_strings(std::string_view key) const;
  // The raw value, or nullptr when the key is missing.
  const nlohmann::json* find(std::string_view key) const;

  // A 422 for a field whose value does not fit, with the framework's wording.
  [[noreturn]] static void refuse(std::string_view detail);

 private:
  const nlohmann::json& value_;
};

// The query string as form-encoded pairs. A missing query is an empty one.
class Query {
 public:
  explicit Query(const Request& request);

  std::optional<std::string> optional_string(std::string_view key) const;
  std::string string(std::string_view key) const;
  std::optional<std::int64_t> optional_integer(std::string_view key, std::int64_t minimum,
                                               std::int64_t maximum) const;
  std::optional<bool> optional_boolean(std::string_view key) const;

  [[noreturn]] static void refuse(std::string_view detail);

 private:
  std::map<std::string, std::string, std::less<>> pairs_;
};

// A path parameter that must be 64 lowercase hex digits (track, movie and entry ids).
bool is_hex_id(std::string_view text);

}  // namespace core::http
