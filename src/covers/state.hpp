#pragma once
#include <optional>
#include <string>

namespace covers {
// The artwork settings kept in the configuration under "artwork".
struct Settings {
  bool music = false;
  bool movies = false;
  std::string contact;
  std::optional<std::string> tmdb_token;
};
}  // namespace covers
