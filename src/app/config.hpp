#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "covers/state.hpp"

#include <nlohmann/json.hpp>

// The persisted configuration, config.json. Keys in declaration order, which is
// also the order in which the file is written.
struct Config {
  std::string password;
  std::string local_key;
  std::vector<std::filesystem::path> roots;
  std::vector<std::filesystem::path> video_roots;
  std::vector<std::filesystem::path> photo_roots;
  std::vector<std::filesystem::path> file_roots;
  std::optional<std::string> public_origin;
  // The relay settings object, kept as read; the relay subsystem interprets it.
  std::optional<nlohmann::ordered_json> transport;
  std::string owner_id;  // lowercase hyphenated UUID
  covers::Settings artwork;
  bool direct_enabled = false;

  // A fresh configuration: random password, then random admin key, a new owner id.
  static Config fresh();
  // Parses config.json. Throws std::runtime_error with the JSON reader's message
  // ("duplicate field `x`", "missing field `x`", syntax errors with position).
  static Config parse(std::string_view text);
  // The file text: two-space indentation, no trailing line break. Throws when a
  // path is not valid UTF-8.
  std::string serialize() const;
};

// Writes config.tmp (created afresh with mode 0600, never through a link),
// flushes its data, renames it over config.json and flushes the directory.
// Throws on failure; config.json then keeps its previous content.
void save_config(const std::filesystem::path& state_dir, const Config& config);

// Adds the folder at `path`, made canonical, to one folder list of the
// configuration unless the list holds it already, and saves the configuration.
// When the save fails the list in memory keeps the folder; the next save writes
// it. Throws core::bad(`unavailable`) for a path that does not resolve and
// "Choose a folder." for one that is not a folder. Blocking.
void add_library_folder(core::Guarded<Config>& config, const std::filesystem::path& state_dir,
                        std::vector<std::filesystem::path> Config::*list, const std::string& path,
                        std::string_view unavailable);

// Any standard textual UUID form (hyphenated, 32 digits, braced, "urn:uuid:")
// in lowercase hyphenated form; nothing when the text is not a UUID.
std::optional<std::string> normalize_uuid(std::string_view text);
