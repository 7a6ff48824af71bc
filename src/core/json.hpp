#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace core {

// A JSON value as the readers' refusals name it: "integer `5`", "floating point
// `1.0`", "string \"x\"", "a map", "a sequence", "null".
std::string describe_json(const nlohmann::json& value);

}  // namespace core
