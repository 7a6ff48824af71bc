/*
 * Adds a music folder to the configuration for a caller who holds the admin key, and answers once
 * the change has been made.
 */
#include "music/handlers.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "platform/platform.hpp"

namespace library {
namespace {

namespace fs = std::filesystem;
using core::http::Request;
using core::http::Response;

}  // namespace

Reply add_root(std::shared_ptr<App> app, Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const std::string path = core::http::JsonFields(body, "Root").string("path");

  // The owner's key, with the text of the music-folder call.
  if (!auth::holds_admin_key(*app, request))
    throw core::ApiError("Add music folders from the home Mac app.", 403);

  // The lambda owns copies of app and path, so it does not depend on the request while
  // core::blocking runs it. An exception from it skips the ok reply below.
  auto add = [app, path] {
    add_library_folder(app->config, app->state_dir, &Config::roots, path,
                       "Choose a readable music folder.");
  };
  co_await core::blocking(add);
  co_return core::http::json({{"ok", true}});
}

}  // namespace library
