// The relay settings' rules. The relay text becomes the last argument of ssh, so
// it may hold only what a user name and a host name or IPv4 address hold: never
// an option, a space or a port.
#include <sys/stat.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "core/error.hpp"
#include "transport/state.hpp"

namespace transport {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoAt = "Relay must be user@hostname.";
constexpr const char* kBadRelay =
    "Relay may contain only a username and hostname or IPv4 address, without options, spaces, "
    "or a port.";
constexpr const char* kChooseFile = "Choose an existing absolute file path.";
constexpr const char* kOwnerOnly = "Private key permissions must be owner-only (chmod 600).";

bool ascii_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Non-empty, not an option, and only alphanumerics and the given extra characters.
bool plain_part(std::string_view part, std::string_view extra) {
  if (part.empty() || part.front() == '-') return false;
  for (const char c : part) {
    if (!ascii_alphanumeric(c) && extra.find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An absolute path naming a regular file, links followed. Metadata only: a FIFO
// in a file's place is refused without being opened.
void check_file(const fs::path& path) {
  std::error_code error;
  if (!path.is_absolute() || !fs::is_regular_file(path, error)) throw Error(kChooseFile);
}

// The same, and no permission bit for group or others.
void check_private_file(const fs::path& path) {
  check_file(path);
  struct stat metadata {};
  if (::stat(path.c_str(), &metadata) != 0) throw Error(core::os_error(errno));
  if ((metadata.st_mode & 077) != 0) throw Error(kOwnerOnly);
}

}  // namespace

void Settings::validate() const {
  const auto at = relay.find('@');
  if (at == std::string::npos) throw Error(kNoAt);
  const std::string_view text(relay);
  if (!plain_part(text.substr(0, at), "-_") || !plain_part(text.substr(at + 1), "-.")) {
    throw Error(kBadRelay);
  }
  check_private_file(ssh_key);
  check_private_file(tls_key);
  check_file(tls_cert);
  if (client_ca) check_file(*client_ca);
}

}  // namespace transport
