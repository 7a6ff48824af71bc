#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

// The library scan task (music, then movies, then personal folders) and the calls
// that change the folder lists of every kind.

// Starts the library scan task unless one runs; says whether it started one.
bool start_scan(std::shared_ptr<App> app);

// Deletes, in one transaction, the rows of tracks (with their moods), movies and
// personal-folder entries whose folder is no longer configured.
void reconcile(App& app);

// POST /api/scan
Reply rescan(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/roots: adds the music folder, then starts a scan.
Reply add_music_root(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/archive/{kind}/roots: adds the photos or files folder, then starts a scan.
Reply add_archive_root(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/video/roots: adds the movie folder, then starts a scan.
Reply add_movie_root(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/admin/library/folders/change
Reply change_folder(std::shared_ptr<App> app, core::http::Request& request);
