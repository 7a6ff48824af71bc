// The home TLS identity and its file, "lan-identity.json".
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <system_error>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/descriptor.hpp"
#include "core/error.hpp"
#include "core/secrets.hpp"
#include "lan/lan.hpp"

namespace lan {
namespace {

namespace fs = std::filesystem;
namespace crypto = core::crypto;

constexpr std::string_view kFileName = "lan-identity.json";
// Two PEM texts and a host name; anything larger is not ours.
constexpr std::size_t kFileLimit = 65536;

[[noreturn]] void system_failure(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

std::string read_capped(const fs::path& path) {
  core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) system_failure(path.string());
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      system_failure(path.string());
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > kFileLimit) throw std::runtime_error(path.string() + ": file too large");
  }
  return text;
}

// The file's three keys; others are ignored and each of the three is required.
Identity parse_stored(std::string_view text) {
  const auto json = nlohmann::json::parse(text);  // throws with the reader's message
  if (!json.is_object()) throw std::runtime_error("invalid type: expected struct Stored");
  Identity identity;
  const std::pair<const char*, std::string*> fields[] = {
      {"host", &identity.host}, {"certificate", &identity.certificate}, {"key", &identity.key}};
  for (const auto& [key, target] : fields) {
    const auto found = json.find(key);
    if (found == json.end()) throw std::runtime_error(std::string("missing field `") + key + "`");
    if (!found->is_string()) {
      throw std::runtime_error(std::string("invalid type for `") + key + "`, expected a string");
    }
    *target = found->get<std::string>();
  }
  return identity;
}

std::string compact(const Identity& identity) {
  nlohmann::ordered_json stored;
  stored["host"] = identity.host;
  stored["certificate"] = identity.certificate;
  stored["key"] = identity.key;
  return stored.dump();
}

void write_all(int descriptor, std::string_view text, const std::string& what) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(descriptor, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) continue;
      system_failure(what);
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// The file appears whole or not at all: the bytes go to a private temporary file
// that is flushed and then linked under the final name, which fails rather than
// replace a file that appeared meanwhile. An interrupted creation leaves at most a
// stray temporary file, never a partial identity that every later start would
// trip over.
void publish(const fs::path& state_dir, const std::string& text) {
  const fs::path target = state_dir / kFileName;
  const fs::path temporary =
      state_dir / (std::string(kFileName) + "." + core::random().substr(0, 16) + ".tmp");
  {
    core::FileDescriptor file(
        ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file) system_failure(temporary.string());
    try {
      write_all(file.get(), text, temporary.string());
      if (::fsync(file.get()) != 0) system_failure(temporary.string());
    } catch (...) {
      ::unlink(temporary.c_str());
      throw;
    }
  }
  const int linked = ::link(temporary.c_str(), target.c_str());
  const int link_error = errno;
  ::unlink(temporary.c_str());
  if (linked != 0) throw std::system_error(link_error, std::generic_category(), target.string());
  core::FileDescriptor directory(::open(state_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory) ::fsync(directory.get());
}

std::time_t now_seconds() {
  const std::time_t now = std::time(nullptr);
  if (now < 0) throw Error("the system clock is before 1970");
  return now;
}

Identity create(const fs::path& state_dir, const std::string& host) {
  const crypto::Key key = crypto::generate_p256();
  const crypto::Certificate certificate = crypto::self_signed(key, host, now_seconds());
  Identity identity{host, crypto::certificate_pem(certificate), crypto::private_key_pem(key)};
  publish(state_dir, compact(identity));
  return identity;
}

void check(const Identity& stored, const std::string& host) {
  if (stored.host != host) {
    throw Error(
        "Mac hostname changed. Existing local identity needs a reviewed reset before relinking.");
  }
  const crypto::Certificate certificate = crypto::certificate_from_pem(stored.certificate);
  const crypto::Key key = crypto::private_key_from_pem(stored.key);
  const crypto::Key public_key = crypto::certificate_key(certificate);
  if (!crypto::same_public_key(public_key, key)) {
    throw Error("Local TLS key does not match its certificate");
  }
  if (!crypto::expires_after(certificate, now_seconds())) {
    throw Error(
        "Local TLS identity expired. Renew it and verify the new identity before relinking.");
  }
}

}  // namespace

Identity prepare(const fs::path& state_dir, const std::string& host) {
  if (!valid_host(host)) throw Error("Automatic local hostname must be a valid .local name");
  const fs::path path = state_dir / kFileName;
  struct stat metadata {};
  Identity stored = ::stat(path.c_str(), &metadata) == 0 ? parse_stored(read_capped(path))
                                                         : create(state_dir, host);
  check(stored, host);
  return {host, std::move(stored.certificate), std::move(stored.key)};
}

std::optional<std::string> fingerprint(App& app) {
  const auto& origin = app.security.origin();
  if (!origin) return std::nullopt;
  const auto url = boost::urls::parse_absolute_uri(*origin);
  if (!url || !url->has_authority()) return std::nullopt;
  const std::string host(url->encoded_host());
  if (host.empty() || !valid_host(host)) return std::nullopt;
  // A missing or unreadable file, bad JSON and a PEM that does not parse are the
  // server's fault: they reach the router as the internal error.
  const Identity stored = parse_stored(read_capped(app.state_dir / kFileName));
  if (stored.host != host) throw core::bad("Local host identity does not match.");
  return core::digest(crypto::certificate_der(crypto::certificate_from_pem(stored.certificate)));
}

}  // namespace lan
