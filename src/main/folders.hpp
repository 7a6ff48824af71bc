#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

// The calls that change the folder lists of every kind, each of which then
// starts the library scan task (main/scan_task.hpp).

// Deletes, in one transaction, the rows of tracks (with their moods), movies and
// personal-folder entries whose folder is no longer configured.
void reconcile(App& app);

// POST /api/scan
Reply rescan(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/roots and POST /api/video/roots: add the music or movie folder
// (canonical, once), then start a scan.
Reply add_music_root(std::shared_ptr<App> app, core::http::Request& request);
Reply add_movie_root(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/archive/{kind}/roots: adds the photos or files folder, then starts a scan.
Reply add_archive_root(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/admin/library/folders/change
Reply change_folder(std::shared_ptr<App> app, core::http::Request& request);
