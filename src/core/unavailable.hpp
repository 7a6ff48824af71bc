#pragma once
#include <string_view>

#include "core/error.hpp"

namespace core {

// The 501 of a feature whose subsystem is not part of this build yet.
inline ApiError unavailable(std::string_view feature) {
  return ApiError(std::string(feature) + " is not available in this build yet.", 501);
}

}  // namespace core
