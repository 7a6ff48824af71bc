#pragma once
#include <filesystem>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

struct App;

// The music scan: walks the configured music folders into the tracks table.
namespace library {

enum class ScanOutcome { kCompleted, kStopped };

// Unchanged files are not read again; tags are read in parallel while one
// writer stores them, in short transactions. Every blocking step is awaited on
// the blocking pool. Replaces App::scan_warning when it completes. Returns
// kStopped, without purging the unfinished folder or touching the warning, once
// shutdown was requested or `stop` was; the coroutine's cancellation ends it at
// its next step the same way. Throws on a database error.
boost::asio::awaitable<ScanOutcome> scan(std::shared_ptr<App> app, std::stop_token stop = {});

// Whether the path is a macOS metadata side file: a component that is valid UTF-8
// and starts with "._" or is "__MACOSX". Such files are never indexed or served.
bool metadata_sidecar(const std::filesystem::path& path);

}  // namespace library
