/*
 * Finds the state directory and helper programs, and opens a configured folder only while its path
 * is still canonical. Failed chmod, rename and open calls become std::system_error with errno and
 * the path. content_directory relies on recheck_folder, which compares through same_path, and tool
 * starts its search from executable_directory.
 */
#include "platform.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace platform {
namespace fs = std::filesystem;

std::filesystem::path default_state() {
  const char* home = std::getenv("HOME");
  if (!home) throw std::runtime_error("HOME is required");
  return fs::path(home) / "Library/Application Support/Vorlin";
}

void secure_directory(const std::filesystem::path& directory) {
  if (::chmod(directory.c_str(), 0700) != 0) {
    throw std::system_error(errno, std::generic_category(), directory.string());
  }
}

void replace(const std::filesystem::path& source, const std::filesystem::path& target) {
  if (::rename(source.c_str(), target.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), target.string());
  }
}

std::optional<std::filesystem::path> executable_directory() {
  std::error_code error;
  // Where this link does not exist, the error code is set and the directory counts as unknown.
  const auto self = fs::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return std::nullopt;
  return self.parent_path();
}

std::optional<std::filesystem::path> tool(std::string_view name) {
  std::vector<fs::path> candidates;
  // Candidates are tried in the order added, so a copy beside the executable wins over the system
  // folders.
  if (auto directory = executable_directory()) candidates.push_back(*directory / name);
  for (const char* folder : {"/usr/bin", "/opt/homebrew/bin", "/usr/local/bin"}) {
    candidates.push_back(fs::path(folder) / name);
  }
  for (const auto& candidate : candidates) {
    std::error_code error;
    // With the error code overload, a candidate that cannot be examined is passed over instead of
    // throwing.
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

bool same_path(const std::filesystem::path& left, const std::filesystem::path& right) {
  auto a = left.begin();
  auto b = right.begin();
  // A trailing slash yields an empty last component: "a/b/" iterates as a, b and an empty one.
  auto skip_empty = [](fs::path::iterator& it, const fs::path& whole) {
    while (it != whole.end() && it->empty()) ++it;
  };
  while (true) {
    skip_empty(a, left);
    skip_empty(b, right);
    // Both must run out together: "a/b" against "a/b/c" ends here as false.
    if (a == left.end() || b == right.end()) return a == left.end() && b == right.end();
    if (*a != *b) return false;
    ++a;
    ++b;
  }
}

void recheck_folder(const std::filesystem::path& folder) {
  const auto canonical = fs::canonical(folder);  // throws the OS error
  if (!same_path(canonical, folder)) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                            "Selected folder moved or became a symlink");
  }
}

int content_directory(const std::filesystem::path& folder) {
  recheck_folder(folder);
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) throw std::system_error(errno, std::generic_category(), folder.string());
  try {
    // Checked again because the folder may have been replaced between the first check and the
    // open.
    recheck_folder(folder);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
  // The caller owns the descriptor and must close it.
  return descriptor;
}

}  // namespace platform
