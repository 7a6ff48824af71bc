#pragma once
// One music folder's scan: the walk feeds the look-ups in batches, the changed
// files go to parallel readers as they are found, and one writer stores the
// finished readings while the walk goes on.
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "music/scan_store.hpp"
#include "music/scan_walk.hpp"

struct App;

namespace library {

struct FolderResult {
  bool stopped = false;  // `stop` ended it: nothing was purged
  bool found_files = false;
  Warnings warnings;  // in walk order once sorted by position
};

// Scans the folder `root` into the tracks table: unchanged files are not read
// again, and once the walk was complete the rows of files it did not find go.
// Every blocking step is awaited on the blocking pool; the stages share the
// folder's state on the caller's executor, which runs one of them at a time.
// Throws on a database error.
boost::asio::awaitable<FolderResult> scan_folder(std::shared_ptr<App> app, std::string root,
                                                 StopWhen stop);

// The warning for a folder that is missing, or holds rows but no audio file.
std::string drive_unavailable(const std::string& root);

}  // namespace library
