/*
 * Converts the server configuration between a Config object and JSON text, and keeps config.json
 * in the state directory current. Config::parse watches for duplicate keys while the JSON is
 * parsed, then passes each value through a typed reader that throws on a mismatch;
 * Config::serialize writes the same keys back. save_config replaces the file by way of config.tmp.
 * change_config and add_library_folder call it with the config lock held, which also keeps them
 * from using that one temporary name at the same time. Unknown keys are not kept, so the next save
 * drops them.
 */
#include "app/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/error.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace {

using nlohmann::ordered_json;

// Being noreturn, it lets the readers below go on after a failed check as if the value had the
// right type.
[[noreturn]] void fail(const std::string& message) {
  throw std::runtime_error(message);
}

const char* type_name(const ordered_json& value) {
  return value.type_name();
}

// An empty array is fine, but a single entry that is not a string rejects the whole list.
std::vector<std::filesystem::path> read_paths(const ordered_json& value, const char* key) {
  if (!value.is_array()) {
    fail(std::string("invalid type: ") + type_name(value) + ", expected a sequence for `" + key +
         "`");
  }
  std::vector<std::filesystem::path> out;
  for (const auto& item : value) {
    if (!item.is_string()) {
      fail(std::string("invalid type: ") + type_name(item) + ", expected a path in `" + key + "`");
    }
    out.emplace_back(item.get<std::string>());
  }
  return out;
}

std::string read_text(const ordered_json& value, const char* key) {
  if (!value.is_string()) {
    fail(std::string("invalid type: ") + type_name(value) + ", expected a string for `" + key +
         "`");
  }
  return value.get<std::string>();
}

bool read_bool(const ordered_json& value, const char* key) {
  if (!value.is_boolean()) {
    fail(std::string("invalid type: ") + type_name(value) + ", expected a boolean for `" + key +
         "`");
  }
  return value.get<bool>();
}

ordered_json write_paths(const std::vector<std::filesystem::path>& paths) {
  ordered_json list = ordered_json::array();
  for (const auto& path : paths) list.push_back(path.string());
  return list;
}

// Keys that the reader knows; a second occurrence of one of them is an error,
// while unknown keys are skipped however often they occur.
const std::set<std::string> kConfigKeys = {
    "password",      "local_key", "roots",    "video_roots", "photo_roots",   "file_roots",
    "public_origin", "transport", "owner_id", "artwork",     "direct_enabled"};
// Applies only inside the "artwork" object. A key added to a reader must also be added to its set
// here, or its duplicates go unnoticed.
const std::set<std::string> kArtworkKeys = {"music", "movies", "contact", "tmdb_token"};
const std::set<std::string> kTransportKeys = {"relay", "ssh_key", "tls_cert", "tls_key",
                                              "client_ca"};

// Finds the first duplicate known key of the configuration object or of its
// "artwork" and "transport" objects while the reader runs.
class DuplicateWatch {
 public:
  // Parser callback that keeps one frame per open object or array. The depth argument is not
  // needed, as frames_ follows the nesting itself.
  bool operator()(int, ordered_json::parse_event_t event, ordered_json& parsed) {
    using Event = ordered_json::parse_event_t;
    switch (event) {
      case Event::object_start:
      case Event::array_start: {
        // Points into frames_, so it may be used only until the push_back below, which can move
        // the elements.
        const Frame* parent = frames_.empty() ? nullptr : &frames_.back();
        Frame frame;
        if (event == Event::object_start) {
          // Only the outermost object gets the configuration keys. The two nested sets also
          // require that parent, so an "artwork" object deeper down or inside an array is not
          // checked.
          if (!parent) frame.known = &kConfigKeys;
          if (parent && parent->known == &kConfigKeys && parent->last_key == "artwork") {
            frame.known = &kArtworkKeys;
          }
          if (parent && parent->known == &kConfigKeys && parent->last_key == "transport") {
            frame.known = &kTransportKeys;
          }
        }
        // Arrays get a frame too, with no known keys, so that each end event pops the frame its
        // start event pushed.
        frames_.push_back(std::move(frame));
        break;
      }
      case Event::object_end:
      case Event::array_end:
        frames_.pop_back();
        break;
      case Event::key: {
        Frame& frame = frames_.back();
        frame.last_key = parsed.get<std::string>();
        // insert reports false when the key was already seen: in {"roots":[],"roots":[]} the
        // second "roots" sets duplicate. Later duplicates don't replace the first one found.
        if (frame.known && frame.known->contains(frame.last_key) &&
            !frame.seen.insert(frame.last_key).second && !duplicate) {
          duplicate = frame.last_key;
        }
        break;
      }
      case Event::value:
        break;
    }
    // Returning false would make the parser discard the value.
    return true;
  }

  std::optional<std::string> duplicate;

 private:
  struct Frame {
    // Null for arrays and for objects whose keys are not checked.
    const std::set<std::string>* known = nullptr;
    std::set<std::string> seen;
    // The key whose value is being parsed; a nested frame reads it from its parent to learn which
    // object it is.
    std::string last_key;
  };
  std::vector<Frame> frames_;
};

}  // namespace

// Accepts the "urn:uuid:" form and the braced form, 36 characters plus two braces, besides the
// plain one. The forms don't combine: braces after the prefix are left for core::uuid_text to
// judge.
std::optional<std::string> normalize_uuid(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  return core::uuid_text(text);
}

// Fills in just the secrets and the owner id; nothing reaches the disk until save_config is
// called.
Config Config::fresh() {
  Config config;
  config.password = core::random();
  config.local_key = core::random();
  config.owner_id = core::new_uuid();
  return config;
}

// password, local_key and roots must be present; other keys may be absent. A null passes as unset
// only for public_origin, transport, client_ca and tmdb_token, and is a type error for the other
// known keys.
Config Config::parse(std::string_view text) {
  DuplicateWatch watch;
  ordered_json value;
  try {
    // The parser stores its callback by value. Without std::ref the duplicate would be recorded in
    // a copy and watch would stay empty.
    value = ordered_json::parse(text, std::ref(watch));
  } catch (const ordered_json::exception& error) {
    // Rethrown as std::runtime_error, the type that the other checks here throw.
    fail(error.what());
  }
  // Has to come from the watch, because the parsed object holds just one value per key.
  if (watch.duplicate) fail("duplicate field `" + *watch.duplicate + "`");
  if (!value.is_object())
    fail(std::string("invalid type: ") + type_name(value) + ", expected struct Config");

  auto required = [&](const char* key) -> const ordered_json& {
    auto found = value.find(key);
    if (found == value.end()) fail(std::string("missing field `") + key + "`");
    return *found;
  };
  Config config;
  config.password = read_text(required("password"), "password");
  config.local_key = read_text(required("local_key"), "local_key");
  config.roots = read_paths(required("roots"), "roots");
  // An absent list stays empty.
  for (auto [key, target] : {std::pair{"video_roots", &config.video_roots},
                             std::pair{"photo_roots", &config.photo_roots},
                             std::pair{"file_roots", &config.file_roots}}) {
    if (auto found = value.find(key); found != value.end()) *target = read_paths(*found, key);
  }
  if (auto found = value.find("public_origin"); found != value.end() && !found->is_null()) {
    config.public_origin = read_text(*found, "public_origin");
  }
  if (auto found = value.find("transport"); found != value.end()) {
    config.transport = read_transport(*found);
  }
  if (auto found = value.find("owner_id"); found != value.end()) {
    auto uuid = normalize_uuid(read_text(*found, "owner_id"));
    if (!uuid) fail("invalid UUID for `owner_id`");
    config.owner_id = *uuid;
  } else {
    // The new id exists only in this object. Until the configuration is saved, each parse of the
    // same text asks for another one.
    config.owner_id = core::new_uuid();
  }
  if (auto found = value.find("artwork"); found != value.end()) {
    if (!found->is_object()) {
      fail(std::string("invalid type: ") + type_name(*found) +
           ", expected struct Settings for `artwork`");
    }
    const ordered_json& art = *found;
    if (auto v = art.find("music"); v != art.end()) config.artwork.music = read_bool(*v, "music");
    if (auto v = art.find("movies"); v != art.end())
      config.artwork.movies = read_bool(*v, "movies");
    if (auto v = art.find("contact"); v != art.end())
      config.artwork.contact = read_text(*v, "contact");
    if (auto v = art.find("tmdb_token"); v != art.end() && !v->is_null()) {
      config.artwork.tmdb_token = read_text(*v, "tmdb_token");
    }
  }
  if (auto found = value.find("direct_enabled"); found != value.end()) {
    config.direct_enabled = read_bool(*found, "direct_enabled");
  }
  return config;
}

// Unset optional values are written as null, which parse reads back as unset.
std::string Config::serialize() const {
  ordered_json out;
  out["password"] = password;
  out["local_key"] = local_key;
  out["roots"] = write_paths(roots);
  out["video_roots"] = write_paths(video_roots);
  out["photo_roots"] = write_paths(photo_roots);
  out["file_roots"] = write_paths(file_roots);
  out["public_origin"] = public_origin ? ordered_json(*public_origin) : ordered_json(nullptr);
  out["transport"] = write_transport(transport);
  out["owner_id"] = owner_id;
  ordered_json art;
  art["music"] = artwork.music;
  art["movies"] = artwork.movies;
  art["contact"] = artwork.contact;
  art["tmdb_token"] =
      artwork.tmdb_token ? ordered_json(*artwork.tmdb_token) : ordered_json(nullptr);
  out["artwork"] = art;
  out["direct_enabled"] = direct_enabled;
  return out.dump(2);  // strict: a path that is not UTF-8 throws
}

// Null means no transport. Once an object is given, its four required strings must all be there;
// only client_ca may be missing or null.
std::optional<transport::Settings> read_transport(const ordered_json& value) {
  if (value.is_null()) return std::nullopt;
  if (!value.is_object()) {
    fail(std::string("invalid type: ") + type_name(value) +
         ", expected struct Settings for `transport`");
  }
  auto required = [&](const char* key) {
    auto found = value.find(key);
    if (found == value.end()) fail(std::string("missing field `") + key + "`");
    return read_text(*found, key);
  };
  transport::Settings settings;
  settings.relay = required("relay");
  settings.ssh_key = required("ssh_key");
  settings.tls_cert = required("tls_cert");
  settings.tls_key = required("tls_key");
  if (auto found = value.find("client_ca"); found != value.end() && !found->is_null()) {
    settings.client_ca = read_text(*found, "client_ca");
  }
  return settings;
}

ordered_json write_transport(const std::optional<transport::Settings>& settings) {
  if (!settings) return nullptr;
  ordered_json out;
  out["relay"] = settings->relay;
  out["ssh_key"] = settings->ssh_key.string();
  out["tls_cert"] = settings->tls_cert.string();
  out["tls_key"] = settings->tls_key.string();
  out["client_ca"] =
      settings->client_ca ? ordered_json(settings->client_ca->string()) : ordered_json(nullptr);
  return out;
}

// Writes and syncs a temporary file before it takes the place of config.json, so a failure while
// writing leaves the old configuration in place. Callers must not run it concurrently for one
// state_dir, since the temporary name is fixed.
void save_config(const std::filesystem::path& state_dir, const Config& config) {
  // Done first, so that a path that can't be serialized throws before any file is touched.
  const std::string text = config.serialize();
  const auto temporary = state_dir / "config.tmp";
  auto failure = [&](int error) {
    return std::system_error(error, std::generic_category(), temporary.string());
  };
  // A leftover config.tmp is removed rather than reused: it may carry a wider
  // mode or be a link planted to redirect the write. O_EXCL with O_NOFOLLOW then
  // guarantees a new regular file that only the owner can read.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) throw failure(errno);
  const int descriptor =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) throw failure(errno);
  // errno is passed by value, so it is read before close can overwrite it.
  auto close_with = [&](int error) {
    ::close(descriptor);
    return failure(error);
  };
  // The umask may have narrowed the mode further; the file is always 0600.
  if (::fchmod(descriptor, 0600) != 0) throw close_with(errno);
  std::size_t written = 0;
  // write may take only part of the text: if 600 of 1000 bytes go out, the next call starts at
  // byte 600 with 400 left. An interrupted call is repeated.
  while (written < text.size()) {
    const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      throw close_with(errno);
    }
    written += static_cast<std::size_t>(count);
  }
  // The contents must be on disk before the rename, or a power cut could leave config.json naming
  // an incomplete file.
  if (::fdatasync(descriptor) != 0) throw close_with(errno);
  if (::close(descriptor) != 0) throw failure(errno);
  platform::replace(temporary, state_dir / "config.json");
  // The rename itself reaches the disk only with the directory.
  const int directory = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) {
    throw std::system_error(errno, std::generic_category(), state_dir.string());
  }
  // EINVAL is let through because some file systems don't support fsync on a directory.
  if (::fsync(directory) != 0 && errno != EINVAL) {
    const int error = errno;
    ::close(directory);
    throw std::system_error(error, std::generic_category(), state_dir.string());
  }
  ::close(directory);
}

// Works on a copy and assigns it only after the save, so if change or save_config throws, the
// configuration in memory stays as it was. The lock is held throughout, so concurrent changes
// can't lose each other's edits; change must therefore not lock config itself.
void change_config(core::Guarded<Config>& config, const std::filesystem::path& state_dir,
                   const std::function<void(Config&)>& change) {
  auto locked = config.lock();
  Config changed = *locked;
  change(changed);
  save_config(state_dir, changed);
  *locked = std::move(changed);
}

// Adds a folder to whichever list the member pointer selects. The path is checked before the lock
// is taken, so a slow disk doesn't hold up other users of the configuration.
void add_library_folder(core::Guarded<Config>& config, const std::filesystem::path& state_dir,
                        std::vector<std::filesystem::path> Config::*list, const std::string& path,
                        std::string_view unavailable) {
  std::error_code error;
  // Resolves links and ".." and fails if the path doesn't exist, so the stored folder is absolute
  // and two spellings of it compare alike.
  const std::filesystem::path canonical = std::filesystem::canonical(path, error);
  if (error) throw core::bad(unavailable);
  if (!std::filesystem::is_directory(canonical, error)) throw core::bad("Choose a folder.");
  auto locked = config.lock();
  std::vector<std::filesystem::path>& folders = (*locked).*list;
  for (const std::filesystem::path& folder : folders) {
    // A folder already listed counts as success, and the file is not rewritten.
    if (platform::same_path(folder, canonical)) return;
  }
  folders.push_back(canonical);
  save_config(state_dir, *locked);
}
