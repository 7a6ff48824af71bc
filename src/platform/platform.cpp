/*
 * Locates the program's directories and tools, compares paths by component, and opens files and
 * folders so that links and special files are caught. The path comparisons share components(), so
 * they agree on what counts as equal. Library files are reached in two steps: content_directory
 * gives a descriptor for a folder, and open_file_beneath resolves a relative path below it through
 * open_beneath. That path and open_regular both end in regular_only, which decides whether the
 * opened file is kept.
 */
#include "platform/platform.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace platform {
namespace fs = std::filesystem;

namespace {

// The components that decide path equality: empty ones (a trailing "/") and "."
// after the first component carry no meaning.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path) {
    if (part.empty()) continue;
    // "a/./b" becomes a, b, but a leading "." is kept, so "./a" and "a" do not compare equal.
    if (part == "." && !parts.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

// Call this straight after the failing call, since errno is read here and another call could
// overwrite it.
[[noreturn]] void throw_errno(const fs::path& path) {
  throw std::system_error(errno, std::generic_category(), path.string());
}

}  // namespace

fs::path default_state() {
  const char* home = std::getenv("HOME");
  if (!home) throw std::runtime_error("HOME is required");
  return fs::path(home) / "Library/Application Support/Vorlin";
}

void secure_directory(const fs::path& directory) {
  if (::chmod(directory.c_str(), 0700) != 0) throw_errno(directory);
}

void replace(const fs::path& source, const fs::path& target) {
  // rename works within one file system only; across two it fails with EXDEV and nothing is
  // copied.
  if (::rename(source.c_str(), target.c_str()) != 0) throw_errno(target);
}

std::optional<fs::path> relative_path(const fs::path& path, const fs::path& root) {
  const auto path_parts = components(path);
  const auto root_parts = components(root);
  // An equal count can only be the root itself or an unrelated path. With path "/m/a/b" and root
  // "/m", the parts number 4 and 2, and the result is "a/b".
  if (root_parts.size() >= path_parts.size()) return std::nullopt;
  fs::path rest;
  for (std::size_t i = 0; i < path_parts.size(); ++i) {
    if (i < root_parts.size()) {
      if (path_parts[i] != root_parts[i]) return std::nullopt;
    } else {
      rest /= path_parts[i];
    }
  }
  return rest;
}

std::optional<fs::path> executable() {
  std::error_code error;
  auto self = fs::read_symlink("/proc/self/exe", error);
  if (error || !self.has_parent_path()) return std::nullopt;
  return self;
}

std::optional<fs::path> executable_directory() {
  const auto self = executable();
  if (!self) return std::nullopt;
  return self->parent_path();
}

std::optional<fs::path> tool(std::string_view name) {
  std::vector<fs::path> candidates;
  if (auto directory = executable_directory()) candidates.push_back(*directory / name);
  for (const char* folder : {"/usr/bin", "/opt/homebrew/bin", "/usr/local/bin"}) {
    candidates.push_back(fs::path(folder) / name);
  }
  for (const auto& candidate : candidates) {
    // The error is dropped on purpose of the loop: a candidate that cannot be examined just does
    // not match.
    std::error_code error;
    // Follows links: a link to a regular file counts, a dangling one does not.
    if (fs::is_regular_file(candidate, error)) return candidate;
  }
  return std::nullopt;
}

bool same_path(const fs::path& left, const fs::path& right) {
  return components(left) == components(right);
}

bool is_within(const fs::path& inner, const fs::path& outer) {
  const auto inner_parts = components(inner);
  const auto outer_parts = components(outer);
  // Equal counts pass, so a path lies within itself, unlike in relative_path. Whole components are
  // compared, so "/music2" is not within "/music".
  if (outer_parts.size() > inner_parts.size()) return false;
  for (std::size_t i = 0; i < outer_parts.size(); ++i) {
    if (inner_parts[i] != outer_parts[i]) return false;
  }
  return true;
}

void recheck_folder(const fs::path& folder) {
  const auto canonical = fs::canonical(folder);  // throws the operating system's error
  // canonical() resolves every link and "..", so a configured path that holds either differs from
  // its result and is refused.
  if (!same_path(canonical, folder)) {
    throw std::system_error(std::make_error_code(std::errc::permission_denied),
                            "Selected folder moved or became a symlink");
  }
}

int content_directory(const fs::path& folder) {
  recheck_folder(folder);
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor < 0) throw_errno(folder);
  // The folder could have been swapped for a link between the check and the open.
  try {
    recheck_folder(folder);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
  // The plain descriptor passes to the caller, who must close it.
  return descriptor;
}

int open_beneath(int folder, const fs::path& relative, int flags, Links links) {
  // An empty path stands for the folder itself, but the system call would refuse an empty string,
  // hence ".".
  const std::string text = relative.empty() ? std::string(".") : relative.native();
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  if (links == Links::kNever) how.resolve |= RESOLVE_NO_SYMLINKS;
  const long result = ::syscall(SYS_openat2, folder, text.c_str(), &how, sizeof how);
  // Only ENOSYS leads to the walk below. Any other failure, such as a refused link, is final and
  // keeps its errno.
  if (result >= 0 || errno != ENOSYS) return static_cast<int>(result);

  // Kernels without openat2: walk the components without following any link.
  core::FileDescriptor directory(::fcntl(folder, F_DUPFD_CLOEXEC, 0));
  // The walk holds a duplicate, so the caller's descriptor stays open whatever happens to this
  // one.
  if (!directory) return -1;
  std::vector<std::string> parts;
  for (const auto& part : relative) {
    const std::string& name = part.native();
    if (name.empty() || name == ".") continue;
    // Any ".." is refused, even in "a/../b", which would stay inside the folder. EXDEV matches the
    // error openat2 gives for a way out.
    if (name == ".." || name == "/") {
      errno = EXDEV;
      return -1;
    }
    parts.push_back(name);
  }
  // Nothing is left when the path was empty or only ".", so the folder itself is opened.
  if (parts.empty()) return ::openat(directory.get(), ".", flags | O_CLOEXEC);
  // Opens every component but the last: for "a/b/c" it steps into a, then b, and leaves c to the
  // final open with the caller's flags.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const int next =
        ::openat(directory.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (errno == ELOOP) errno = EXDEV;  // a link: treat as leaving the folder
      return -1;
    }
    directory.reset(next);
  }
  const int last = ::openat(directory.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  // A link as the last component is refused here even with Links::kWithinFolder, because the walk
  // does not read `links`.
  if (last < 0 && errno == ELOOP) errno = EXDEV;
  return last;
}

namespace {

// A descriptor opened without blocking, kept only when it is a regular file
// (EINVAL otherwise) and then switched back to blocking reads.
core::FileDescriptor regular_only(core::FileDescriptor file, struct stat& status) {
  if (!file) return file;
  // Asks the open descriptor, not the path, so the check applies to the very file that will be
  // read.
  if (::fstat(file.get(), &status) != 0) return core::FileDescriptor();
  if (!S_ISREG(status.st_mode)) {
    errno = EINVAL;
    return core::FileDescriptor();
  }
  // F_SETFL replaces the status flags as a whole, so the current ones are read first and only
  // O_NONBLOCK is removed. If they cannot be read, the file is returned still non-blocking.
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags >= 0) ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK);
  return file;
}

}  // namespace

core::FileDescriptor open_file_beneath(int folder, const fs::path& relative, struct stat& status,
                                       Links links) {
  // O_NOCTTY keeps a terminal found in the file's place from becoming the controlling one.
  // `status` is filled only once the open has succeeded.
  return regular_only(
      core::FileDescriptor(open_beneath(folder, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, links)),
      status);
}

std::optional<core::OpenedFile> open_regular(const fs::path& path, int flags) {
  struct stat status {};
  core::FileDescriptor file =
      regular_only(core::FileDescriptor(
                       ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | flags)),
                   status);
  if (!file) return std::nullopt;
  // A modification time before 1970 is negative and is stored as 0: -5 seconds becomes 0.
  return core::OpenedFile{std::move(file),
                          path,
                          {},
                          static_cast<std::uint64_t>(status.st_size),
                          std::max<std::int64_t>(0, status.st_mtim.tv_sec)};
}

}  // namespace platform
