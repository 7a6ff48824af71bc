#include "main/routes.hpp"

#include "app/app.hpp"
#include "archive/handlers.hpp"
#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "covers/handlers.hpp"
#include "direct/handlers.hpp"
#include "heos/handlers.hpp"
#include "main/assets.hpp"
#include "main/library.hpp"
#include "main/shutdown.hpp"
#include "main/status.hpp"
#include "music/handlers.hpp"
#include "transport/handlers.hpp"
#include "video/handlers.hpp"

namespace {

using core::http::Request;
using core::http::Response;
using core::http::Router;
using Verb = boost::beast::http::verb;
using AppHandler = boost::asio::awaitable<Response> (*)(std::shared_ptr<App>, Request&);

struct RouteRow {
  Verb method;
  const char* path;
  AppHandler handler;
};

// Signed-in routes; the owner checks happen inside the handlers.
const RouteRow kSignedIn[] = {
    {Verb::get, "/api/direct/access", direct::access},
    {Verb::post, "/api/admin/direct", direct::configure},
    {Verb::post, "/api/admin/relay-policy", direct::allowance::configure},
    {Verb::get, "/api/admin/direct/diagnostics", direct::diagnostics::report},
    {Verb::get, "/api/tracks", tracks::list},
    {Verb::get, "/api/albums", albums::list_route},
    {Verb::get, "/api/albums/{id}/tracks", albums::detail_route},
    {Verb::post, "/api/admin/artwork/settings", covers::settings},
    {Verb::post, "/api/admin/artwork/configure", covers::configure},
    {Verb::get, "/api/archive/{kind}", archive::list},
    {Verb::post, "/api/archive/{kind}/roots", archive::add_root},
    {Verb::get, "/api/archive/{kind}/{id}/image", archive::image},
    {Verb::get, "/api/archive/{kind}/{id}/text", archive::text},
    {Verb::get, "/api/archive/{kind}/{id}/download", archive::download},
    {Verb::post, "/api/admin/archive/permissions", archive::permissions},
    {Verb::post, "/api/admin/shutdown", shutdown},
    {Verb::post, "/api/admin/archive/folders", archive::managed_folders},
    {Verb::post, "/api/admin/archive/remove", archive::remove_folder},
    {Verb::post, "/api/admin/library/folders/change", change_folder},
    {Verb::get, "/api/videos", video::list},
    {Verb::post, "/api/video/roots", video::add_root},
    {Verb::get, "/api/video/{id}/original", video::original},
    {Verb::get, "/api/video/{id}/poster", video::poster},
    {Verb::post, "/api/video/{id}/prepare", video::prepare},
    {Verb::get, "/api/video/{id}/job", video::job_status},
    {Verb::post, "/api/video/{id}/cancel", video::cancel},
    {Verb::get, "/api/video/{id}/hls/{file}", video::hls_file},
    {Verb::get, "/api/video/{id}/subtitle/{index}", video::subtitle},
    {Verb::post, "/api/video/{id}/progress", video::progress},
    {Verb::get, "/api/security/devices", auth::list_devices},
    {Verb::post, "/api/admin/enrollment", auth::enrollment},
    {Verb::post, "/api/admin/account/enrollment", account::enrollment},
    {Verb::post, "/api/admin/account/device", account::approve_device},
    {Verb::post, "/api/admin/pairing/invitation", auth::invitation},
    {Verb::post, "/api/admin/pairing/pending", auth::pending},
    {Verb::post, "/api/admin/pairing/approve", auth::approve},
    {Verb::post, "/api/admin/transport", transport::configure},
    {Verb::post, "/api/admin/devices/{id}/revoke", auth::revoke},
    {Verb::post, "/api/admin/public-origin", auth::configure},
    {Verb::get, "/api/status", status},
    {Verb::post, "/api/scan", rescan},
    {Verb::post, "/api/roots", add_music_root},
    {Verb::post, "/api/logout", auth::logout},
    {Verb::post, "/api/heos/discover", heos::discover},
    {Verb::post, "/api/heos/play", heos::play},
    {Verb::post, "/api/heos/control", heos::control},
    {Verb::get, "/api/heos/status", heos::status},
    {Verb::post, "/api/tracks/{id}/favorite", tracks::favorite},
    {Verb::get, "/api/moods", moods::list},
    {Verb::get, "/api/tracks/{id}/moods", moods::get},
    {Verb::post, "/api/tracks/{id}/moods", moods::save},
    {Verb::get, "/api/stream/{id}", tracks::stream},
    {Verb::get, "/api/art/{id}", covers::artwork},
    {Verb::post, "/api/art/{id}/lookup", covers::find_music},
};

const RouteRow kPublic[] = {
    {Verb::post, "/api/login", auth::login},
    {Verb::get, "/api/auth/mode", auth::mode},
    {Verb::post, "/api/pairing/poll", auth::poll},
    {Verb::post, "/api/native/register", auth::native_register},
    {Verb::post, "/api/native/authenticate/start", auth::native_start},
    {Verb::post, "/api/native/authenticate/finish", auth::native_finish},
    {Verb::post, "/api/passkeys/register/start", auth::register_start},
    {Verb::post, "/api/passkeys/register/finish", auth::register_finish},
    {Verb::post, "/api/passkeys/authenticate/start", auth::authenticate_start},
    {Verb::post, "/api/passkeys/authenticate/finish", auth::authenticate_finish},
};

// Long answers are re-checked chunk by chunk: no handler can hand out a stream
// that outlives its session.
boost::asio::awaitable<Response> guard_long_answers(std::shared_ptr<App> app, AppHandler handler,
                                                    Request& request) {
  Response response = co_await handler(app, request);
  auth::guard_response(app, request, response);
  co_return response;
}

boost::asio::awaitable<Response> serve_asset(const assets::Asset* asset) {
  Response response;
  response.headers.set(
      boost::beast::http::field::content_type,
      boost::beast::string_view(asset->content_type.data(), asset->content_type.size()));
  if (asset->cache_control) {
    response.headers.set(
        boost::beast::http::field::cache_control,
        boost::beast::string_view(asset->cache_control->data(), asset->cache_control->size()));
  }
  response.body.assign(asset->body);
  co_return response;
}

// The routes whose handler begins with the owner check: every call under
// /api/admin/ and the two folder-adding calls of movies and the archive. The
// check runs here as well, before the handler, so that it holds whether the
// route's subsystem is built or not.
bool owner_route(std::string_view path) {
  return path.starts_with("/api/admin/") || path == "/api/video/roots" ||
         path == "/api/archive/{kind}/roots";
}

boost::asio::awaitable<Response> owner_first(std::shared_ptr<App> app, AppHandler handler,
                                             Request& request) {
  auth::admin(*app, request);
  Response response = co_await guard_long_answers(app, handler, request);
  co_return response;
}

}  // namespace

Router routes(std::shared_ptr<App> app) {
  Router router;
  for (const auto& row : kSignedIn) {
    if (owner_route(row.path)) {
      router.add(row.method, row.path, Router::Group::kSignedIn,
                 [app, handler = row.handler](Request& request) {
                   return owner_first(app, handler, request);
                 });
      continue;
    }
    router.add(row.method, row.path, Router::Group::kSignedIn,
               [app, handler = row.handler](Request& request) {
                 return guard_long_answers(app, handler, request);
               });
  }
  router.set_signed_in_layer([app](Request& request) { return auth::authorize(app, request); });
  for (const auto& row : kPublic) {
    router.add(row.method, row.path, Router::Group::kPublic,
               [app, handler = row.handler](Request& request) { return handler(app, request); });
  }
  for (const auto& asset : assets::all()) {
    router.add(Verb::get, asset.path, Router::Group::kPublic,
               [pointer = &asset](Request&) { return serve_asset(pointer); });
  }
  return router;
}
