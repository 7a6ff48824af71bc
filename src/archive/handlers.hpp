#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

namespace archive {

// GET /api/archive/{kind}?q=&offset=&folder=
Handler list(std::shared_ptr<App> app, core::http::Request& request);
// GET /api/archive/{kind}/{id}/image?size=large
Handler image(std::shared_ptr<App> app, core::http::Request& request);
// GET /api/archive/{kind}/{id}/text
Handler text(std::shared_ptr<App> app, core::http::Request& request);
// GET /api/archive/{kind}/{id}/download
Handler download(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/admin/archive/permissions {"device", "photos", "files"}
Handler permissions(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/archive/{kind}/roots {"path"}: adds the folder; the route that calls it then
// starts a library scan, which the spine owns.
Handler add_root(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/admin/archive/remove {"kind", "path"}
Handler remove_folder(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/admin/archive/folders
Handler managed_folders(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace archive
