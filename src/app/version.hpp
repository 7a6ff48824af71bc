#pragma once
#include <string_view>

// The program version that the status call and the diagnostics report show.
inline constexpr std::string_view kProgramVersion = "0.8.5";
