#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/descriptor.hpp"

namespace platform {

// $HOME/Library/Application Support/Vorlin. Throws "HOME is required" without
// HOME: the server never guesses another place for its private data.
std::filesystem::path default_state();

// Sets the directory's mode to 0700, also when it already existed with a wider one.
void secure_directory(const std::filesystem::path& directory);

// Renames source over target in one step. Throws std::system_error.
void replace(const std::filesystem::path& source, const std::filesystem::path& target);

// The path of an external program beside the executable or in /usr/bin,
// /opt/homebrew/bin or /usr/local/bin, in that order (never the search path);
// nothing when absent. Looked up afresh on every call.
std::optional<std::filesystem::path> tool(std::string_view name);

// An open directory descriptor of a configured folder, only while its canonical
// path still equals the configured one (checked before and after opening).
// Throws std::system_error or std::filesystem::filesystem_error; a folder that
// moved or is reached through a link is permission-denied with the message
// "Selected folder moved or became a symlink".
int content_directory(const std::filesystem::path& folder);
// The same check without opening.
void recheck_folder(const std::filesystem::path& folder);

// How a path opened beneath a folder may use symbolic links.
enum class Links {
  kWithinFolder,  // followed while they stay beneath the folder
  kNever,         // any link on the way refuses the open
};

// Opens `relative` beneath the open directory `folder` with `flags` (CLOEXEC is
// added). The kernel refuses every way out of the folder: "..", an absolute
// link, a link that leaves; errno is then EXDEV. Returns -1 with errno on failure.
int open_beneath(int folder, const std::filesystem::path& relative, int flags,
                 Links links = Links::kWithinFolder);

// Opens a file beneath `folder` for reading, the one way every reader of library
// files opens them: without blocking (a FIFO or device put in a file's place can
// never stall the caller), checked to be a regular file (EINVAL otherwise), and
// switched back to blocking reads. `status` receives the file's metadata.
core::FileDescriptor open_file_beneath(int folder, const std::filesystem::path& relative,
                                       struct stat& status, Links links = Links::kWithinFolder);

// Opens the file at `path` for reading the same way, by its name (`flags` may
// add O_NOFOLLOW); nothing when it cannot be opened or is not a regular file.
// Only for files the server wrote itself; library files are opened beneath
// their folder.
std::optional<core::OpenedFile> open_regular(const std::filesystem::path& path, int flags = 0);

// Paths equal component by component ("a/b/" equals "a/b", "a/./b" equals "a/b").
bool same_path(const std::filesystem::path& left, const std::filesystem::path& right);

// Whether `inner` is `outer` or lies below it, component by component. Both
// paths should be canonical: ".." is not resolved here.
bool is_within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// The part of `path` below `root`, compared component by component; nothing when
// `path` does not lie below `root` or is `root` itself.
std::optional<std::filesystem::path> relative_path(const std::filesystem::path& path,
                                                   const std::filesystem::path& root);

// The running executable's full path and its directory, when known.
std::optional<std::filesystem::path> executable();
std::optional<std::filesystem::path> executable_directory();

// The operating system and processor this program was built for, as the
// platform names them.
#if defined(__APPLE__)
inline constexpr std::string_view kOperatingSystem = "macos";
#elif defined(__linux__)
inline constexpr std::string_view kOperatingSystem = "linux";
#else
inline constexpr std::string_view kOperatingSystem = "unknown";
#endif
#if defined(__x86_64__)
inline constexpr std::string_view kArchitecture = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view kArchitecture = "aarch64";
#else
inline constexpr std::string_view kArchitecture = "unknown";
#endif

}  // namespace platform
