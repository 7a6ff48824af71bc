/*
 * Builds a JSON document from another party's text and hands out its fields as checked, typed
 * values. The text goes through a SAX handler that assembles the tree and can stop the parse
 * midway. A Record then checks the shape once, in its constructor, and keeps key names with
 * pointers into that tree. Its accessors look a key up there; text and integer fields pass through
 * the same free functions that serve array elements, so both are refused with the same wording.
 */
#include "direct/signal/record.hpp"

#include <algorithm>

#include "core/json.hpp"
#include "direct/signal/signal.hpp"

namespace direct::signal {
namespace {

using Json = nlohmann::json;

// Builds the value as nlohmann's own DOM parser does, but stops at the first key
// that the open object already holds.
class StrictBuilder : public nlohmann::json_sax<Json> {
 public:
  explicit StrictBuilder(Json& root) : root_(root) {}

  bool null() override { return place(nullptr); }
  bool boolean(bool value) override { return place(value); }
  bool number_integer(number_integer_t value) override { return place(value); }
  bool number_unsigned(number_unsigned_t value) override { return place(value); }
  // A fraction or an exponent makes a float even of a whole number, so 1e2 lands here and
  // unsigned_of refuses it later.
  bool number_float(number_float_t value, const string_t&) override { return place(value); }
  bool string(string_t& value) override { return place(std::move(value)); }
  bool binary(binary_t&) override {
    error_ = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t) override {
    Json* object = place(Json::object());
    if (object == nullptr) return false;
    // The pointer stays valid while the object is open: a parent array gets its next element,
    // which may move the earlier ones, only after this object is closed and popped.
    open_.push_back(object);
    return true;
  }
  bool key(string_t& key) override {
    Json& object = *open_.back();
    if (object.contains(key)) {
      error_ = "duplicate field `" + key + "`";
      return false;
    }
    // The member exists as null from here until its value event fills it, so contains sees it next
    // time: `{"a":1,"a":2}` stops at the second key, before the 2 is read.
    slot_ = &object[key];
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Json* array = place(Json::array());
    if (array == nullptr) return false;
    open_.push_back(array);
    return true;
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    error_ = error.what();
    // The library's texts begin with "[json.exception.parse_error.101] ".
    if (const auto end = error_.find("] "); end != std::string::npos) error_.erase(0, end + 2);
    return false;
  }

  const std::string& error() const { return error_; }

 private:
  // Puts a value where the parse stands: the root, the next array element or
  // the slot of the key just read. Answers where it went.
  template <class Value>
  Json* place(Value&& value) {
    // For `{"a":[1,2]}` the object goes to the root, the array into the slot of `a`, and 1 and 2
    // are appended to that array.
    if (open_.empty()) {
      root_ = Json(std::forward<Value>(value));
      return &root_;
    }
    Json& container = *open_.back();
    if (container.is_array()) {
      container.emplace_back(std::forward<Value>(value));
      return &container.back();
    }
    *slot_ = Json(std::forward<Value>(value));
    return slot_;
  }

  Json& root_;
  std::vector<Json*> open_;
  // Needed from a key to its value. A nested object overwrites it, by which time the outer member
  // is already in place.
  Json* slot_ = nullptr;
  std::string error_;
};

[[noreturn]] void wrong_type(const Json& value, std::string_view expected, std::string_view what) {
  throw Error("invalid type: " + core::describe_json(value) + ", expected " +
              std::string(expected) + " for `" + std::string(what) + "`");
}

}  // namespace

// A false return from the handler ends the parse and its stored text becomes the Error; the partly
// built root is dropped. sax_parse is strict by default, so anything but whitespace after the
// first value is refused too.
Json parse(std::string_view text) {
  Json root;
  StrictBuilder builder(root);
  if (!Json::sax_parse(text, &builder)) throw Error(builder.error());
  return root;
}

std::string text_of(const Json& value, std::string_view what) {
  if (!value.is_string()) wrong_type(value, "a string", what);
  return value.get<std::string>();
}

const Json& array_of(const Json& value, std::string_view what) {
  if (!value.is_array()) wrong_type(value, "a sequence", what);
  return value;
}

std::uint64_t unsigned_of(const Json& value, std::string_view what, std::uint64_t maximum) {
  const std::string expected = "an integer from 0 to " + std::to_string(maximum);
  std::uint64_t number = 0;
  // Comes first because is_number_integer is true for unsigned values as well: in the signed
  // branch 2^63 would turn negative and be refused.
  if (value.is_number_unsigned()) {
    number = value.get<std::uint64_t>();
  } else if (value.is_number_integer()) {
    // Only "-0" reaches here as a non-negative signed integer.
    if (value.get<std::int64_t>() < 0) {
      throw Error("invalid value: " + core::describe_json(value) + ", expected " + expected +
                  " for `" + std::string(what) + "`");
    }
    number = static_cast<std::uint64_t>(value.get<std::int64_t>());
  } else {
    // A float (1.0, or an integer past 2^64 - 1, which the parser turns into one)
    // is never an integer here.
    wrong_type(value, expected, what);
  }
  if (number > maximum) {
    throw Error("invalid value: " + core::describe_json(value) + ", expected " + expected +
                " for `" + std::string(what) + "`");
  }
  return number;
}

Record::Record(const Json& value, std::span<const std::string_view> keys, std::string_view name,
               Positional positional) {
  values_.reserve(keys.size());
  // An array must give a value for every key, so an unused field has to be sent as null. With
  // kRefused an array falls through to the object check and is refused as a wrong type.
  if (value.is_array() && positional == Positional::kAccepted) {
    if (value.size() != keys.size()) {
      throw Error("invalid length " + std::to_string(value.size()) + ", expected " +
                  std::string(name) + " with " + std::to_string(keys.size()) + " elements");
    }
    for (std::size_t i = 0; i < keys.size(); ++i) values_.emplace_back(keys[i], &value[i]);
    return;
  }
  if (!value.is_object()) {
    throw Error("invalid type: " + core::describe_json(value) + ", expected " + std::string(name));
  }
  for (const auto& [key, field] : value.items()) {
    const auto known = std::find(keys.begin(), keys.end(), key);
    if (known == keys.end()) {
      std::string expected;
      for (const auto candidate : keys) {
        expected += (expected.empty() ? "`" : ", `") + std::string(candidate) + "`";
      }
      throw Error("unknown field `" + key + "`, expected one of " + expected);
    }
    values_.emplace_back(*known, &field);
  }
}

const Json* Record::optional(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value->is_null() ? nullptr : value;
  }
  return nullptr;
}

const Json* Record::given(std::string_view key) const {
  for (const auto& [name, value] : values_) {
    if (name == key) return value;
  }
  return nullptr;
}

// A null counts as given here and is refused by the typed accessor, so text reports an absent key
// as a missing field but a null as an invalid type.
const Json& Record::required(std::string_view key) const {
  if (const Json* value = given(key)) return *value;
  throw Error("missing field `" + std::string(key) + "`");
}

std::string Record::text(std::string_view key) const {
  return text_of(required(key), key);
}

// Only absence and null give nullopt; a value of another type still throws.
std::optional<std::string> Record::optional_text(std::string_view key) const {
  const Json* value = optional(key);
  if (value == nullptr) return std::nullopt;
  return text_of(*value, key);
}

bool Record::boolean(std::string_view key) const {
  const Json& value = required(key);
  if (!value.is_boolean()) wrong_type(value, "a boolean", key);
  return value.get<bool>();
}

std::optional<bool> Record::optional_boolean(std::string_view key) const {
  const Json* value = optional(key);
  if (value == nullptr) return std::nullopt;
  if (!value->is_boolean()) wrong_type(*value, "a boolean", key);
  return value->get<bool>();
}

std::uint64_t Record::unsigned_integer(std::string_view key, std::uint64_t maximum) const {
  return unsigned_of(required(key), key, maximum);
}

std::optional<std::uint64_t> Record::optional_unsigned(std::string_view key,
                                                       std::uint64_t maximum) const {
  const Json* value = optional(key);
  if (value == nullptr) return std::nullopt;
  return unsigned_of(*value, key, maximum);
}

}  // namespace direct::signal
