#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform {

// $HOME/Library/Application Support/Vorlin; throws "HOME is required" without HOME.
std::filesystem::path default_state();

// Sets the directory's mode to 0700.
void secure_directory(const std::filesystem::path& directory);

// Renames source over target in one step.
void replace(const std::filesystem::path& source, const std::filesystem::path& target);

// The path of an external program beside the executable or in /usr/bin,
// /opt/homebrew/bin or /usr/local/bin (never the search path); nothing when absent.
std::optional<std::filesystem::path> tool(std::string_view name);

// An open directory descriptor of a configured folder, only while its canonical
// path still equals the configured one. Throws std::system_error; the moved case
// is permission-denied with "Selected folder moved or became a symlink".
int content_directory(const std::filesystem::path& folder);
// The same check without opening.
void recheck_folder(const std::filesystem::path& folder);

// Paths equal component by component ("a/b/" equals "a/b").
bool same_path(const std::filesystem::path& left, const std::filesystem::path& right);

// The directory of the running executable, when known.
std::optional<std::filesystem::path> executable_directory();

}  // namespace platform
