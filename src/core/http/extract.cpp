/*
 * Turns a request's JSON body and query string into typed values, and throws a Rejection carrying
 * the HTTP status as soon as something does not fit. For a body, json_body checks and parses
 * first; JsonFields then wraps the resulting object and its getters convert one field at a time.
 * Query splits and decodes the whole query string in its constructor, so malformed pairs and
 * repeated names fail before a getter runs. Body fields of the wrong shape answer 422, query
 * errors 400.
 */
#include "core/http/extract.hpp"

#include <charconv>
#include <set>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/text.hpp"

namespace core::http {
namespace {

using Json = nlohmann::json;

// Parameters are cut off before trimming, and the comparison ignores case: `Application/JSON ;
// charset=utf-8` passes, as does `application/problem+json`, while `text/json` does not. A missing
// header counts as not JSON.
bool is_json_content_type(std::optional<std::string_view> header) {
  if (!header) return false;
  std::string_view value = *header;
  if (auto semicolon = value.find(';'); semicolon != std::string_view::npos) {
    value = value.substr(0, semicolon);
  }
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  const std::string lower = core::ascii_lower(value);
  const auto slash = lower.find('/');
  if (slash == std::string::npos) return false;
  const std::string type = lower.substr(0, slash);
  const std::string subtype = lower.substr(slash + 1);
  return type == "application" && (subtype == "json" || subtype.ends_with("+json"));
}

// Does not return, because refuse throws; callers rely on that and use the value right after their
// type check.
[[noreturn]] void wrong_type(std::string_view key, const Json& value, std::string_view expected) {
  JsonFields::refuse(std::string(key) + ": invalid type: " + core::describe_json(value) +
                     ", expected " + std::string(expected));
}

}  // namespace

Json json_body(const Request& request) {
  if (!is_json_content_type(request.header("content-type"))) {
    throw Rejection(415, "Expected request with `Content-Type: application/json`");
  }
  // The connection leaves the body empty when it sets body_too_large, so the flag has to be tested
  // before parsing; otherwise an oversized request would be reported as a JSON syntax error.
  if (request.body_too_large || request.body.size() > kBodyLimit) {
    throw Rejection(413, "Failed to buffer the request body: length limit exceeded");
  }
  // Duplicate keys are found while parsing: one set of seen keys per open object.
  std::vector<std::set<std::string>> seen;
  // Holds the first repeated key only. It is reported after the parse has finished, so a syntax
  // error later in the body wins with its 400 over the 422 for the duplicate.
  std::optional<std::string> duplicate;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        seen.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        seen.pop_back();
        break;
      case Json::parse_event_t::key:
        // The innermost open object's set is the last one, so `{"a":{"a":1}}` is accepted while
        // `{"a":1,"b":2,"a":3}` records `a`. Without this check the parser would silently keep one
        // of the values.
        if (!seen.empty() && !seen.back().insert(parsed.get<std::string>()).second && !duplicate) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // True keeps the parsed element; the callback observes and filters nothing.
    return true;
  };
  Json value;
  try {
    value = Json::parse(request.body, callback);
  } catch (const Json::exception& error) {
    std::string detail = error.what();
    // The library's messages start with a bracketed identifier such as
    // `[json.exception.parse_error.101] `; the client gets the text after it.
    if (auto colon = detail.find("] "); colon != std::string::npos)
      detail = detail.substr(colon + 2);
    throw Rejection(400, "Failed to parse the request body as JSON: " + detail);
  }
  if (duplicate) JsonFields::refuse("duplicate field `" + *duplicate + "`");
  return value;
}

// Refusing anything but an object here lets the getters look keys up without checking the type
// again.
JsonFields::JsonFields(const Json& value, std::string_view record) : value_(value) {
  if (!value.is_object()) {
    refuse("invalid type: " + core::describe_json(value) + ", expected " + std::string(record));
  }
}

void JsonFields::refuse(std::string_view detail) {
  throw Rejection(
      422, "Failed to deserialize the JSON body into the target type: " + std::string(detail));
}

// Null pointer means the key is absent; a key present with JSON null gives a pointer to that null,
// and the getters treat the two cases differently.
const Json* JsonFields::find(std::string_view key) const {
  auto found = value_.find(key);
  return found == value_.end() ? nullptr : &*found;
}

// Absent and null both give nullopt, but a present value of another type is still refused.
std::optional<std::string> JsonFields::optional_string(std::string_view key) const {
  const Json* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_string()) wrong_type(key, *value, "a string");
  return value->get<std::string>();
}

// Unlike in the optional getter, null is refused here as a wrong type, and absence has its own
// message.
std::string JsonFields::string(std::string_view key) const {
  const Json* value = find(key);
  if (!value) refuse("missing field `" + std::string(key) + "`");
  if (!value->is_string()) wrong_type(key, *value, "a string");
  return value->get<std::string>();
}

std::optional<bool> JsonFields::optional_boolean(std::string_view key) const {
  const Json* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_boolean()) wrong_type(key, *value, "a boolean");
  return value->get<bool>();
}

bool JsonFields::boolean(std::string_view key) const {
  const Json* value = find(key);
  if (!value) refuse("missing field `" + std::string(key) + "`");
  if (!value->is_boolean()) wrong_type(key, *value, "a boolean");
  return value->get<bool>();
}

std::optional<std::int64_t> JsonFields::optional_integer(std::string_view key, std::int64_t minimum,
                                                         std::int64_t maximum) const {
  const Json* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, and is_number_integer is true for those
  // too, so this case must come first. Comparing before the cast matters: 18446744073709551615
  // would otherwise become -1.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(maximum)) {
      refuse(std::string(key) + ": invalid value: integer `" + value->dump() +
             "`, expected an integer in range");
    }
    return static_cast<std::int64_t>(number);
  }
  if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number < minimum || number > maximum) {
      refuse(std::string(key) + ": invalid value: integer `" + value->dump() +
             "`, expected an integer in range");
    }
    return number;
  }
  // Reached by non-numbers and by floating-point values, so `1.0` is refused even though it is
  // whole.
  wrong_type(key, *value, "an integer");
}

std::int64_t JsonFields::integer(std::string_view key, std::int64_t minimum,
                                 std::int64_t maximum) const {
  if (!find(key)) refuse("missing field `" + std::string(key) + "`");
  auto number = optional_integer(key, minimum, maximum);
  // The key is known to be present, so an empty result can only mean JSON null.
  if (!number) wrong_type(key, *find(key), "an integer");
  return *number;
}

double JsonFields::number(std::string_view key) const {
  const Json* value = find(key);
  if (!value) refuse("missing field `" + std::string(key) + "`");
  // Integers are accepted as well: `3` gives 3.0.
  if (!value->is_number()) wrong_type(key, *value, "f64");
  return value->get<double>();
}

std::optional<std::vector<std::string>> JsonFields::optional_strings(std::string_view key) const {
  const Json* value = find(key);
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_array()) wrong_type(key, *value, "a sequence");
  std::vector<std::string> out;
  for (const Json& item : *value) {
    // One bad element refuses the whole list; the message names the list's key and describes the
    // element.
    if (!item.is_string()) wrong_type(key, item, "a string");
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::vector<std::string> JsonFields::strings(std::string_view key) const {
  if (!find(key)) refuse("missing field `" + std::string(key) + "`");
  return *optional_strings(key);
}

Query::Query(const Request& request) {
  if (!request.query) return;
  std::string_view rest = *request.query;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    // Without a further `&`, the npos length takes the whole remainder. `a=1&&b` yields `a` with
    // `1`, skips the empty pair, and gives `b` an empty value.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first `=` separates, so `a=b=c` has the value `b=c`.
    const auto equals = pair.find('=');
    std::string_view raw_key = pair.substr(0, equals);
    std::string_view raw_value =
        equals == std::string_view::npos ? std::string_view() : pair.substr(equals + 1);
    auto key = percent_decode(raw_key, true);
    auto value = percent_decode(raw_value, true);
    if (!key || !value) refuse("invalid UTF-8 in query string");
    // Copied because the key is moved into the map call below and may be gone when the duplicate
    // message needs it.
    std::string name = *key;
    if (!pairs_.emplace(std::move(*key), std::move(*value)).second) {
      refuse("duplicate field `" + name + "`");
    }
  }
}

void Query::refuse(std::string_view detail) {
  throw Rejection(400, "Failed to deserialize query string: " + std::string(detail));
}

std::optional<std::string> Query::optional_string(std::string_view key) const {
  auto found = pairs_.find(key);
  if (found == pairs_.end()) return std::nullopt;
  return found->second;
}

std::string Query::string(std::string_view key) const {
  auto value = optional_string(key);
  if (!value) refuse("missing field `" + std::string(key) + "`");
  return *value;
}

std::optional<std::int64_t> Query::optional_integer(std::string_view key, std::int64_t minimum,
                                                    std::int64_t maximum) const {
  auto value = optional_string(key);
  if (!value) return std::nullopt;
  std::int64_t number = 0;
  const char* begin = value->data();
  const char* end = begin + value->size();
  // std::from_chars does not accept a leading plus, so it is skipped here: `+5` gives 5.
  if (begin != end && *begin == '+') ++begin;
  auto [position, error] = std::from_chars(begin, end, number);
  if (value->empty()) refuse(std::string(key) + ": cannot parse integer from empty string");
  // Covers both a number too big for 64 bits and one that parsed completely but lies outside
  // minimum to maximum; the two share one message.
  if (error == std::errc::result_out_of_range ||
      (error == std::errc() && position == end && (number < minimum || number > maximum))) {
    refuse(std::string(key) + ": number too large to fit in target type");
  }
  // Parsing stops at the first character that is no digit, so `12x` succeeds with position short
  // of the end and is refused here.
  if (error != std::errc() || position != end) {
    refuse(std::string(key) + ": invalid digit found in string");
  }
  return number;
}

std::optional<bool> Query::optional_boolean(std::string_view key) const {
  auto value = optional_string(key);
  if (!value) return std::nullopt;
  // The match is exact: `True`, `1` and a bare name without a value are refused.
  if (*value == "true") return true;
  if (*value == "false") return false;
  refuse(std::string(key) + ": provided string was not `true` or `false`");
}

bool is_hex_id(std::string_view text) {
  return text.size() == 64 && lowercase_hex(text);
}

}  // namespace core::http
