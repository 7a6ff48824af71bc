/*
 * Turns a JSON value into a short phrase for messages: scalars show their value, containers only
 * their kind.
 */
#include "core/json.hpp"

namespace core {

using Json = nlohmann::json;

std::string describe_json(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      // Invalid UTF-8 comes out as U+FFFD; dump's default strict handler would throw here instead.
      // The quotes and escapes are dump's own.
      return "string " + value.dump(-1, ' ', false, Json::error_handler_t::replace);
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    default:
      return "a value";
  }
}

}  // namespace core
