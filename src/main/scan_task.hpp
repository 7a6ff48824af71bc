#pragma once
#include <memory>

struct App;

// The library scan task: music, then movies, then personal folders, as one
// member of the long tasks.

// Starts the library scan task unless one runs; says whether it started one.
// App::scanning is set while it runs; App::scan_revision rises when it ends,
// however it ends.
bool start_scan(std::shared_ptr<App> app);
