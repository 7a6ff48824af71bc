#pragma once
#include <string_view>

namespace core {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// values past U+10FFFF).
bool valid_utf8(std::string_view text);

}  // namespace core
