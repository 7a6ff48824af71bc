// The music scan across the configured folders: which folder is scanned, and the
// warnings of all of them in one text.
#include "music/scan.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "music/scan_folder.hpp"
#include "music/scan_walk.hpp"

namespace library {

namespace fs = std::filesystem;

bool metadata_sidecar(const fs::path& path) {
  for (const auto& part : path) {
    if (sidecar_name(part.native())) return true;
  }
  return false;
}

boost::asio::awaitable<ScanOutcome> scan(std::shared_ptr<App> app, std::stop_token stop) {
  const std::vector<fs::path> roots = app->config.with([](Config& config) { return config.roots; });
  const StopWhen stop_when{app->shutdown_requested, stop};
  std::vector<std::string> warnings;
  for (const fs::path& root : roots) {
    const std::string root_text = root.native();
    // The folder's file system, when it is a folder.
    auto find_device = [root]() -> std::optional<std::uint64_t> {
      struct stat status {};
      if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
      return static_cast<std::uint64_t>(status.st_dev);
    };
    const std::optional<std::uint64_t> device = co_await core::blocking(find_device);
    if (!device) {
      warnings.push_back(drive_unavailable(root_text));
      continue;
    }
    if (!core::valid_utf8(root_text)) {
      warnings.push_back("Skipped a name that is not valid UTF-8: " + core::lossy_utf8(root_text));
      continue;
    }
    // A folder that is itself inside a metadata folder holds nothing to index.
    if (metadata_sidecar(root)) continue;
    // Another file system in the folder's place (a drive unmounted, or another
    // one mounted there) is not the library whose rows are stored: the folder is
    // "Drive unavailable" and loses no rows.
    const bool moved = app->music_root_devices.with([&](auto& devices) {
      const auto known = devices.find(root_text);
      return known != devices.end() && known->second != *device;
    });
    if (moved) {
      warnings.push_back(drive_unavailable(root_text));
      continue;
    }
    FolderResult folder = co_await scan_folder(app, root_text, stop_when);
    if (folder.stopped) co_return ScanOutcome::kStopped;
    if (folder.found_files) {
      app->music_root_devices.with([&](auto& devices) { devices[root_text] = *device; });
    }
    std::stable_sort(folder.warnings.begin(), folder.warnings.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    for (auto& [position, text] : folder.warnings) warnings.push_back(std::move(text));
  }

  std::optional<std::string> joined;
  for (const std::string& text : warnings) {
    joined = joined ? *joined + "\n" + text : text;
  }
  app->scan_warning.with([&](std::optional<std::string>& slot) { slot = std::move(joined); });
  co_return ScanOutcome::kCompleted;
}

}  // namespace library
