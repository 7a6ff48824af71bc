/*
 * Creates, reads and writes the program's configuration as JSON. Config::parse checks the text and
 * fills a Config, Config::serialize writes the same keys back, and save_config puts that text on
 * disk by way of a temporary file, so that config.json is replaced as a whole. Fields that may be
 * absent are written as null, which parse reads as absent again. Most bad input ends in a
 * runtime_error from fail that names the field.
 */
#include "config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <stdexcept>
#include <system_error>

#include "core/secrets.hpp"
#include "platform.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

std::vector<std::filesystem::path> read_paths(const json& value, const char* key) {
  if (!value.is_array()) fail(std::string("invalid type for `") + key + "`, expected a sequence");
  std::vector<std::filesystem::path> out;
  for (const auto& item : value) {
    if (!item.is_string()) fail(std::string("invalid type in `") + key + "`, expected a string");
    out.emplace_back(item.get<std::string>());
  }
  return out;
}

ordered_json write_paths(const std::vector<std::filesystem::path>& paths) {
  ordered_json list = ordered_json::array();
  for (const auto& path : paths) list.push_back(path.string());
  return list;
}

}  // namespace

// Builds a random (version 4) UUID from the first 16 bytes of a digest over fresh random data.
std::string new_uuid() {
  std::string bytes = core::sha256(core::random());
  bytes.resize(16);
  // The high four bits of byte 6 carry the version and the top two bits of byte 8 the variant:
  // 0xff becomes 0x4f in the first and 0xbf in the second. In the text they start the third and
  // fourth groups.
  bytes[6] = static_cast<char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<char>((bytes[8] & 0x3f) | 0x80);
  const std::string text = core::hex(bytes);
  return text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" +
         text.substr(16, 4) + "-" + text.substr(20, 12);
}

// The new secrets and owner id exist only in the returned value until the caller saves it.
Config Config::fresh() {
  Config config;
  config.password = core::random();
  config.local_key = core::random();
  config.owner_id = new_uuid();
  return config;
}

// Needs password, local_key and roots; other known keys keep their defaults when absent, and
// unknown keys are ignored.
Config Config::parse(std::string_view text) {
  // A stack with one set of key names per open object. Without it a repeated key would pass
  // unnoticed, since the JSON library keeps just one of the values.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) seen.emplace_back();
    if (event == json::parse_event_t::object_end) seen.pop_back();
    // Keys of the outer object arrive with depth 1 and those of an object directly inside it, such
    // as artwork, with depth 2. Repeats further down are not reported. The name is only noted
    // here, so a syntax error later in the text is reported first.
    if (event == json::parse_event_t::key && depth <= 2 && !seen.empty() &&
        !seen.back().insert(parsed.get<std::string>()).second && !duplicate) {
      duplicate = parsed.get<std::string>();
    }
    return true;
  };
  json value;
  try {
    value = json::parse(text, callback);
  } catch (const json::exception& error) {
    fail(error.what());
  }
  if (duplicate) fail("duplicate field `" + *duplicate + "`");
  if (!value.is_object()) fail("invalid type: expected struct Config");
  Config config;
  auto required_text = [&](const char* key) {
    auto found = value.find(key);
    if (found == value.end()) fail(std::string("missing field `") + key + "`");
    if (!found->is_string()) fail(std::string("invalid type for `") + key + "`, expected a string");
    return found->get<std::string>();
  };
  config.password = required_text("password");
  config.local_key = required_text("local_key");
  auto roots = value.find("roots");
  if (roots == value.end()) fail("missing field `roots`");
  config.roots = read_paths(*roots, "roots");
  for (auto [key, target] : {std::pair{"video_roots", &config.video_roots},
                             std::pair{"photo_roots", &config.photo_roots},
                             std::pair{"file_roots", &config.file_roots}}) {
    if (auto found = value.find(key); found != value.end()) *target = read_paths(*found, key);
  }
  if (auto found = value.find("public_origin"); found != value.end() && !found->is_null()) {
    if (!found->is_string()) fail("invalid type for `public_origin`, expected a string");
    config.public_origin = found->get<std::string>();
  }
  if (auto found = value.find("transport"); found != value.end() && !found->is_null()) {
    // The parsed value and transport are different JSON types, so the conversion goes through
    // text. The content is kept as it is, without checks.
    config.transport = ordered_json::parse(found->dump());
  }
  if (auto found = value.find("owner_id"); found != value.end()) {
    if (!found->is_string()) fail("invalid type for `owner_id`, expected a UUID string");
    config.owner_id = found->get<std::string>();
  } else {
    // A file without an id gets a different one at every parse, until the config is saved with it.
    config.owner_id = new_uuid();
  }
  if (auto found = value.find("artwork"); found != value.end()) {
    if (!found->is_object()) fail("invalid type for `artwork`, expected struct Settings");
    const json& art = *found;
    // These reads have no check of their own: get throws the JSON library's type error on another
    // type, null included. Only tmdb_token may be null.
    if (auto v = art.find("music"); v != art.end()) config.artwork.music = v->get<bool>();
    if (auto v = art.find("movies"); v != art.end()) config.artwork.movies = v->get<bool>();
    if (auto v = art.find("contact"); v != art.end()) config.artwork.contact = v->get<std::string>();
    if (auto v = art.find("tmdb_token"); v != art.end() && !v->is_null()) {
      config.artwork.tmdb_token = v->get<std::string>();
    }
  }
  if (auto found = value.find("direct_enabled"); found != value.end()) {
    if (!found->is_boolean()) fail("invalid type for `direct_enabled`, expected a boolean");
    config.direct_enabled = found->get<bool>();
  }
  return config;
}

std::string Config::serialize() const {
  ordered_json out;
  out["password"] = password;
  out["local_key"] = local_key;
  out["roots"] = write_paths(roots);
  out["video_roots"] = write_paths(video_roots);
  out["photo_roots"] = write_paths(photo_roots);
  out["file_roots"] = write_paths(file_roots);
  out["public_origin"] = public_origin ? ordered_json(*public_origin) : ordered_json(nullptr);
  out["transport"] = transport ? *transport : ordered_json(nullptr);
  out["owner_id"] = owner_id;
  ordered_json art;
  art["music"] = artwork.music;
  art["movies"] = artwork.movies;
  art["contact"] = artwork.contact;
  art["tmdb_token"] = artwork.tmdb_token ? ordered_json(*artwork.tmdb_token) : ordered_json(nullptr);
  out["artwork"] = art;
  out["direct_enabled"] = direct_enabled;
  return out.dump(2);
}

void save_config(const std::filesystem::path& state_dir, const Config& config) {
  // Serializing comes first, so that if it throws, the files on disk are untouched.
  const std::string text = config.serialize();
  const auto temporary = state_dir / "config.tmp";
  // Never reuse a wider pre-existing file and never write through a link.
  ::unlink(temporary.c_str());
  // The file holds the password and the local key, hence the mode that admits the owner only.
  const int descriptor =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), temporary.string());
  std::size_t written = 0;
  while (written < text.size()) {
    // A write may take only part of the text: with 5000 bytes to go and 4096 taken, the next round
    // starts at offset 4096 with 904 left.
    const ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may overwrite errno.
      const int error = errno;
      ::close(descriptor);
      throw std::system_error(error, std::generic_category(), temporary.string());
    }
    written += static_cast<std::size_t>(count);
  }
  // The content must reach the disk before the file takes the name config.json; otherwise a crash
  // could leave that name on an incomplete file.
  if (::fdatasync(descriptor) != 0) {
    const int error = errno;
    ::close(descriptor);
    throw std::system_error(error, std::generic_category(), temporary.string());
  }
  ::close(descriptor);
  platform::replace(temporary, state_dir / "config.json");
  // Flushing the directory makes the new name itself durable. This is best effort: by now the
  // replacement is done, so a failure here is not reported.
  const int directory = ::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory >= 0) {
    ::fsync(directory);
    ::close(directory);
  }
}
