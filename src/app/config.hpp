#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/guarded.hpp"
#include "covers/state.hpp"
#include "transport/state.hpp"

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
  std::optional<transport::Settings> transport;  // the integrated relay's, none when null
  std::string owner_id;                          // lowercase hyphenated UUID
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

// The relay settings as the "transport" key and the relay settings call hold them:
// an object with "relay", "ssh_key", "tls_cert", "tls_key" (required strings) and
// "client_ca" (a string, or null or absent for none); other keys are ignored, and
// null is no settings. Throws std::runtime_error with the reader's message.
std::optional<transport::Settings> read_transport(const nlohmann::ordered_json& value);
// The JSON form: the five keys in that order, "client_ca" null when absent; null
// for no settings.
nlohmann::ordered_json write_transport(const std::optional<transport::Settings>& settings);

// Writes config.tmp (created afresh with mode 0600, never through a link),
// flushes its data, renames it over config.json and flushes the directory.
// Throws on failure; config.json then keeps its previous content.
void save_config(const std::filesystem::path& state_dir, const Config& config);

// Applies `change` to a copy of the configuration, saves the copy and only then
// makes it the configuration in memory, so that a failed save leaves both as they
// were. Throws what save_config throws. Blocking: holds the lock while it saves.
void change_config(core::Guarded<Config>& config, const std::filesystem::path& state_dir,
                   const std::function<void(Config&)>& change);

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
