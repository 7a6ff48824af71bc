#pragma once
#include <memory>

#include "app/handler.hpp"
#include "core/http/message.hpp"

namespace archive {

// GET /api/archive/{kind}?q=&offset=&folder=
Reply list(std::shared_ptr<App> app, core::http::Request& request);
// GET /api/archive/{kind}/{id}/image?size=large
Reply image(std::shared_ptr<App> app, core::http::Request& request);
// GET /api/archive/{kind}/{id}/text
Reply text(std::shared_ptr<App> app, core::http::Request& request);
// GET /api/archive/{kind}/{id}/download
Reply download(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/admin/archive/permissions {"device", "photos", "files"}
Reply permissions(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/archive/{kind}/roots {"path"}: adds the folder; the route that calls it then
// starts a library scan, which the spine owns.
Reply add_root(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/admin/archive/remove {"kind", "path"}
Reply remove_folder(std::shared_ptr<App> app, core::http::Request& request);
// POST /api/admin/archive/folders
Reply managed_folders(std::shared_ptr<App> app, core::http::Request& request);

}  // namespace archive
