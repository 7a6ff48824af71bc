#pragma once
#include <filesystem>
#include <stop_token>

struct App;

// The music scan: walks the configured music folders into the tracks table.
namespace library {

enum class ScanOutcome { kCompleted, kStopped };

// Blocking; runs on the blocking pool. Unchanged files are not read again, tags
// are read in parallel while this thread alone writes, in short transactions.
// Replaces App::scan_warning when it completes. Returns kStopped, without purging
// the unfinished folder or touching the warning, once shutdown was requested or
// `stop` was. Throws on a database error.
ScanOutcome scan(App& app, std::stop_token stop = {});

// Whether the path is a macOS metadata side file: a component that is valid UTF-8
// and starts with "._" or is "__MACOSX". Such files are never indexed or served.
bool metadata_sidecar(const std::filesystem::path& path);

}  // namespace library
