/*
 * Reads untrusted CBOR into an owned Value tree in three passes. measure walks the raw bytes and
 * settles the length and the limits, libcbor then decodes exactly that many bytes, and convert
 * copies its items into Values, after which unique_keys looks for repeated map keys. A failure in
 * a pass makes parse_prefix answer nothing, so callers never see part of a tree. The find methods
 * rely on the layout that convert gives a map: keys at even positions, each followed by its value.
 */
#include "core/cbor.hpp"

#include <memory>

#include <cbor.h>

namespace core::cbor {
namespace {

struct ItemDeleter {
  // cbor_decref wants the address of the pointer because it sets it to null; here that is only the
  // local copy. Dropping the root's last reference releases its children too.
  void operator()(cbor_item_t* item) const { cbor_decref(&item); }
};
using Item = std::unique_ptr<cbor_item_t, ItemDeleter>;

// Walks the item headers without building anything, so that libcbor only ever
// sees input whose shape is already known to be small and definite. Answers the
// length of the first data item.
std::optional<std::size_t> measure(std::string_view input, Limits limits) {
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  const std::size_t size = input.size();
  std::size_t position = 0;
  std::size_t items = 0;
  // Levels stand in for recursion. The outermost one expects a single item, and the walk ends when
  // every level has been used up and popped.
  std::vector<std::uint64_t> pending{1};  // items still to read at each open level
  while (!pending.empty()) {
    if (pending.back() == 0) {
      pending.pop_back();
      continue;
    }
    --pending.back();
    // Items are counted across the whole tree, with map keys and values counted separately.
    if (position >= size || ++items > limits.items) return std::nullopt;
    const unsigned char initial = data[position++];
    const unsigned major = initial >> 5;
    const unsigned additional = initial & 0x1f;
    if (additional >= 28) return std::nullopt;  // reserved, or an indefinite length
    std::uint64_t argument = additional;
    if (additional >= 24) {
      // The values 24 to 27 mean that 1, 2, 4 or 8 big-endian bytes follow. The bytes 59 01 00
      // have major type 2 and additional 25, so two bytes are read and the string is 256 bytes
      // long.
      const std::size_t width = std::size_t{1} << (additional - 24);
      // position never exceeds size, so the subtraction can't wrap; adding width or a huge
      // argument to position instead could.
      if (size - position < width) return std::nullopt;
      argument = 0;
      for (std::size_t i = 0; i < width; ++i) argument = (argument << 8) | data[position++];
    }
    switch (major) {
      case 0:
      case 1:
        break;
      case 2:
      case 3:
        if (argument > size - position) return std::nullopt;
        position += static_cast<std::size_t>(argument);
        break;
      case 4:
      case 5: {
        // A map announces pairs, so a2 opens a level of 4 items. For a huge argument the doubling
        // may wrap, but the next line refuses by the argument itself before count is used.
        const std::uint64_t count = major == 5 ? argument * 2 : argument;
        // pending includes the outermost level, so with a depth of 8 the eighth nested container
        // still passes and the ninth is refused.
        if (argument > limits.items || pending.size() > limits.depth) return std::nullopt;
        pending.push_back(count);
        break;
      }
      case 7:
        // false, true and null only: no floats, no undefined, no other simple values.
        if (additional < 20 || additional > 22) return std::nullopt;
        break;
      default:  // tags
        return std::nullopt;
    }
  }
  return position;
}

// Copies the content, so the result outlives the libcbor item. The recursion goes no deeper than
// the depth measure allowed.
Value convert(const cbor_item_t* item) {
  Value value;
  switch (cbor_typeof(item)) {
    case CBOR_TYPE_UINT:
      value.kind = Value::Kind::unsigned_integer;
      value.number = cbor_get_int(item);
      break;
    case CBOR_TYPE_NEGINT:
      value.kind = Value::Kind::negative_integer;
      value.number = cbor_get_int(item);
      break;
    case CBOR_TYPE_BYTESTRING:
      value.kind = Value::Kind::bytes;
      value.bytes.assign(reinterpret_cast<const char*>(cbor_bytestring_handle(item)),
                         cbor_bytestring_length(item));
      break;
    case CBOR_TYPE_STRING:
      value.kind = Value::Kind::text;
      value.bytes.assign(reinterpret_cast<const char*>(cbor_string_handle(item)),
                         cbor_string_length(item));
      break;
    case CBOR_TYPE_ARRAY: {
      value.kind = Value::Kind::array;
      cbor_item_t** handle = cbor_array_handle(item);
      for (std::size_t i = 0; i < cbor_array_size(item); ++i) {
        value.items.push_back(convert(handle[i]));
      }
      break;
    }
    case CBOR_TYPE_MAP: {
      value.kind = Value::Kind::map;
      cbor_pair* pairs = cbor_map_handle(item);
      for (std::size_t i = 0; i < cbor_map_size(item); ++i) {
        value.items.push_back(convert(pairs[i].key));
        value.items.push_back(convert(pairs[i].value));
      }
      break;
    }
    // Of the simple values only false, true and null get past measure. Null needs no work, since
    // it is the kind a new Value starts with.
    default:
      if (cbor_is_bool(item)) {
        value.kind = Value::Kind::boolean;
        value.flag = cbor_get_bool(item);
      }
      break;
  }
  return value;
}

// The kind must take part: the keys 6 and -7 both store the number 6.
bool same_key(const Value& left, const Value& right) {
  return left.kind == right.kind && left.number == right.number && left.bytes == right.bytes &&
         left.flag == right.flag && left.items.empty() && right.items.empty();
}

// A map whose key occurs twice would let two readers see two different values.
bool unique_keys(const Value& value) {
  if (value.kind == Value::Kind::map) {
    for (std::size_t i = 0; i < value.items.size(); i += 2) {
      for (std::size_t j = i + 2; j < value.items.size(); j += 2) {
        if (same_key(value.items[i], value.items[j])) return false;
      }
    }
  }
  for (const auto& child : value.items) {
    if (!unique_keys(child)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::int64_t> Value::integer() const {
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (kind == Kind::unsigned_integer && number <= kMax) return static_cast<std::int64_t>(number);
  // The stored 6 gives -7. The largest accepted number, INT64_MAX, gives exactly INT64_MIN, so the
  // subtraction can't overflow.
  if (kind == Kind::negative_integer && number <= kMax)
    return -1 - static_cast<std::int64_t>(number);
  return std::nullopt;
}

const Value* Value::find(std::int64_t key) const {
  if (kind != Kind::map) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    // A key that is no integer, or is out of range, yields an empty optional, which never equals
    // the wanted key.
    if (items[i].integer() == key) return &items[i + 1];
  }
  return nullptr;
}

const Value* Value::find(std::string_view key) const {
  if (kind != Kind::map) return nullptr;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    if (items[i].kind == Kind::text && items[i].bytes == key) return &items[i + 1];
  }
  return nullptr;
}

std::optional<std::pair<Value, std::size_t>> parse_prefix(std::string_view input, Limits limits) {
  const auto length = measure(input, limits);
  if (!length) return std::nullopt;
  cbor_load_result result{};
  Item item(cbor_load(reinterpret_cast<cbor_data>(input.data()), *length, &result));
  // libcbor must agree with measure on where the item ends; otherwise the length returned to the
  // caller would not match the tree.
  if (!item || result.error.code != CBOR_ERR_NONE || result.read != *length) return std::nullopt;
  Value value = convert(item.get());
  if (!unique_keys(value)) return std::nullopt;
  return std::make_pair(std::move(value), *length);
}

std::optional<Value> parse(std::string_view input, Limits limits) {
  auto parsed = parse_prefix(input, limits);
  // Bytes left after the item make the whole input invalid; callers that expect more data behind
  // it use parse_prefix.
  if (!parsed || parsed->second != input.size()) return std::nullopt;
  return std::move(parsed->first);
}

}  // namespace core::cbor
