#include "main/routes.hpp"

#include "app/app.hpp"
#include "archive/handlers.hpp"
#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "covers/handlers.hpp"
#include "direct/handlers.hpp"
#include "heos/handlers.hpp"
#include "lan/lan.hpp"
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

// Who may call a signed-in route: any session, or only the owner (the admin key).
enum class Access { kSession, kOwner };

// The pairing invitation carries the home fingerprint, which lives above access
// control; the route table hands it in.
boost::asio::awaitable<Response> invitation(std::shared_ptr<App> app, Request& request) {
  return auth::invitation(std::move(app), request, lan::fingerprint);
}

struct RouteRow {
  Verb method;
  const char* path;
  AppHandler handler;
  Access access = Access::kSession;
};

// Signed-in routes. Owner routes are checked here, before their handler, so that
// the check holds whether the route's subsystem is built yet or not.
const RouteRow kSignedIn[] = {
    {Verb::get, "/api/direct/access", direct::access},
    {Verb::post, "/api/admin/direct", direct::configure, Access::kOwner},
    {Verb::post, "/api/admin/relay-policy", direct::allowance::configure, Access::kOwner},
    {Verb::get, "/api/admin/direct/diagnostics", direct::diagnostics::report, Access::kOwner},
    {Verb::get, "/api/tracks", tracks::list},
    {Verb::get, "/api/albums", albums::list_route},
    {Verb::get, "/api/albums/{id}/tracks", albums::detail_route},
    {Verb::post, "/api/admin/artwork/settings", covers::settings, Access::kOwner},
    {Verb::post, "/api/admin/artwork/configure", covers::configure, Access::kOwner},
    {Verb::get, "/api/archive/{kind}", archive::list},
    {Verb::post, "/api/archive/{kind}/roots", add_archive_root, Access::kOwner},
    {Verb::get, "/api/archive/{kind}/{id}/image", archive::image},
    {Verb::get, "/api/archive/{kind}/{id}/text", archive::text},
    {Verb::get, "/api/archive/{kind}/{id}/download", archive::download},
    {Verb::post, "/api/admin/archive/permissions", archive::permissions, Access::kOwner},
    {Verb::post, "/api/admin/shutdown", shutdown, Access::kOwner},
    {Verb::post, "/api/admin/archive/folders", archive::managed_folders, Access::kOwner},
    {Verb::post, "/api/admin/archive/remove", archive::remove_folder, Access::kOwner},
    {Verb::post, "/api/admin/library/folders/change", change_folder, Access::kOwner},
    {Verb::get, "/api/videos", video::list},
    {Verb::post, "/api/video/roots", add_movie_root, Access::kOwner},
    {Verb::get, "/api/video/{id}/original", video::original},
    {Verb::get, "/api/video/{id}/poster", video::poster},
    {Verb::post, "/api/video/{id}/prepare", video::prepare},
    {Verb::get, "/api/video/{id}/job", video::job_status},
    {Verb::post, "/api/video/{id}/cancel", video::cancel},
    {Verb::get, "/api/video/{id}/hls/{file}", video::hls_file},
    {Verb::get, "/api/video/{id}/subtitle/{index}", video::subtitle},
    {Verb::post, "/api/video/{id}/progress", video::progress},
    {Verb::get, "/api/security/devices", auth::list_devices},
    {Verb::post, "/api/admin/enrollment", auth::enrollment, Access::kOwner},
    {Verb::post, "/api/admin/account/enrollment", account::enrollment, Access::kOwner},
    {Verb::post, "/api/admin/account/device", account::approve_device, Access::kOwner},
    {Verb::post, "/api/admin/pairing/invitation", invitation, Access::kOwner},
    {Verb::post, "/api/admin/pairing/pending", auth::pending, Access::kOwner},
    {Verb::post, "/api/admin/pairing/approve", auth::approve, Access::kOwner},
    {Verb::post, "/api/admin/transport", transport::configure, Access::kOwner},
    {Verb::post, "/api/admin/devices/{id}/revoke", auth::revoke, Access::kOwner},
    {Verb::post, "/api/admin/public-origin", auth::configure, Access::kOwner},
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
boost::asio::awaitable<Response> serve_signed_in(std::shared_ptr<App> app, RouteRow row,
                                                 Request& request) {
  if (row.access == Access::kOwner) auth::admin(*app, request);
  Response response = co_await row.handler(app, request);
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
  response.stream = assets::answer_body(*asset);
  response.stream_length = asset->body.size();
  co_return response;
}

}  // namespace

Router routes(std::shared_ptr<App> app) {
  Router router;
  for (const auto& row : kSignedIn) {
    router.add(row.method, row.path, Router::Group::kSignedIn,
               [app, row](Request& request) { return serve_signed_in(app, row, request); });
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
