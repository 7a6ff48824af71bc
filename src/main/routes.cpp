/*
 * The route table and the function that turns it into a working router. Each row of kRoutes pairs
 * a method and path with a handler and three policy columns, and routes() copies each row into a
 * Router, adds the home-only prefix, the authorisation callback and the response guard, then
 * appends one public GET route per embedded asset. A matched request thus reaches either a
 * subsystem's handler, called with the shared App, or serve_asset, which answers from the asset
 * alone. api_routes() exposes the same rows without building a router, so the policy is stated in
 * one place. Asset routes are not among those rows.
 */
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
#include "main/folders.hpp"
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

// The columns, short enough for one row per line.
constexpr auto kPublic = core::http::Access::kPublic;
constexpr auto kSignedIn = core::http::Access::kSignedIn;
// A handler placed under this column has to call auth::admin itself, as shutdown() does before it
// raises its flag. Setting the column on a row does not add that call to the handler.
constexpr auto kOwner = core::http::Access::kOwner;
constexpr auto kRemote = core::http::Reach::kRemoteToo;
// Each row under /api/admin/ uses this value and is also covered by the prefix rule in routes().
// Three rows lie outside that prefix: /api/login, /api/roots and /api/video/roots. For them the
// prefix rule gives no second refusal, so changing their column to kRemote changes who can reach
// them.
constexpr auto kHome = core::http::Reach::kHomeOnly;
constexpr auto kPlain = core::http::Guard::kNone;
constexpr auto kGuarded = core::http::Guard::kWhileStreaming;

// The pairing invitation carries the home fingerprint, which lives above access
// control; the route table hands it in.
boost::asio::awaitable<Response> invitation(std::shared_ptr<App> app, Request& request) {
  // The table calls a handler with the App and the request only, so this wrapper supplies the
  // third argument. It is a plain function, not a coroutine: it returns the awaitable that
  // auth::invitation made, and the request is passed on by reference, so it must live until that
  // awaitable has finished.
  return auth::invitation(std::move(app), request, lan::fingerprint);
}

// access: who may call (public, any signed-in session, or the owner: the handler
// runs auth::admin once it has read its path and body). reach: whether a request
// from outside the home gets through. guard: whether a successful answer is
// re-checked chunk by chunk, so that no stream outlives its session or grant.
// clang-format off
const RouteRow kRoutes[] = {
    // Server core
    {Verb::get,  "/api/status",                       status,                       kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/admin/shutdown",               shutdown,                     kOwner,    kHome,   kPlain},
    // Access control
    {Verb::post, "/api/login",                        auth::login,                  kPublic,   kHome,   kPlain},
    {Verb::post, "/api/logout",                       auth::logout,                 kSignedIn, kRemote, kPlain},
    {Verb::get,  "/api/auth/mode",                    auth::mode,                   kPublic,   kRemote, kPlain},
    {Verb::post, "/api/passkeys/register/start",      auth::register_start,         kPublic,   kRemote, kPlain},
    {Verb::post, "/api/passkeys/register/finish",     auth::register_finish,        kPublic,   kRemote, kPlain},
    {Verb::post, "/api/passkeys/authenticate/start",  auth::authenticate_start,     kPublic,   kRemote, kPlain},
    {Verb::post, "/api/passkeys/authenticate/finish", auth::authenticate_finish,    kPublic,   kRemote, kPlain},
    {Verb::post, "/api/native/register",              auth::native_register,        kPublic,   kRemote, kPlain},
    {Verb::post, "/api/native/authenticate/start",    auth::native_start,           kPublic,   kRemote, kPlain},
    {Verb::post, "/api/native/authenticate/finish",   auth::native_finish,          kPublic,   kRemote, kPlain},
    {Verb::post, "/api/pairing/poll",                 auth::poll,                   kPublic,   kRemote, kPlain},
    {Verb::get,  "/api/security/devices",             auth::list_devices,           kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/admin/enrollment",             auth::enrollment,             kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/pairing/invitation",     invitation,                   kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/pairing/pending",        auth::pending,                kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/pairing/approve",        auth::approve,                kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/devices/{id}/revoke",    auth::revoke,                 kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/public-origin",          auth::configure,              kOwner,    kHome,   kPlain},
    // Music library (the music-folder call runs its own key check)
    {Verb::get,  "/api/tracks",                       tracks::list,                 kSignedIn, kRemote, kPlain},
    {Verb::get,  "/api/albums",                       albums::list_route,           kSignedIn, kRemote, kPlain},
    {Verb::get,  "/api/albums/{id}/tracks",           albums::detail_route,         kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/tracks/{id}/favorite",         tracks::favorite,             kSignedIn, kRemote, kPlain},
    {Verb::get,  "/api/moods",                        moods::list,                  kSignedIn, kRemote, kPlain},
    {Verb::get,  "/api/tracks/{id}/moods",            moods::get,                   kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/tracks/{id}/moods",            moods::save,                  kSignedIn, kRemote, kPlain},
    {Verb::get,  "/api/stream/{id}",                  tracks::stream,               kSignedIn, kRemote, kGuarded},
    {Verb::post, "/api/scan",                         rescan,                       kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/roots",                        add_music_root,               kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/library/folders/change", change_folder,                kOwner,    kHome,   kPlain},
    // Artwork
    {Verb::get,  "/api/art/{id}",                     covers::artwork,              kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/art/{id}/lookup",              covers::find_music,           kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/admin/artwork/settings",       covers::settings,             kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/artwork/configure",      covers::configure,            kOwner,    kHome,   kPlain},
    // Movies
    {Verb::get,  "/api/videos",                       video::list,                  kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/video/roots",                  add_movie_root,               kOwner,    kHome,   kGuarded},
    {Verb::get,  "/api/video/{id}/original",          video::original,              kSignedIn, kRemote, kGuarded},
    {Verb::get,  "/api/video/{id}/poster",            video::poster,                kSignedIn, kRemote, kGuarded},
    {Verb::post, "/api/video/{id}/prepare",           video::prepare,               kSignedIn, kRemote, kGuarded},
    {Verb::get,  "/api/video/{id}/job",               video::job_status,            kSignedIn, kRemote, kGuarded},
    {Verb::post, "/api/video/{id}/cancel",            video::cancel,                kSignedIn, kRemote, kGuarded},
    {Verb::get,  "/api/video/{id}/hls/{file}",        video::hls_file,              kSignedIn, kRemote, kGuarded},
    {Verb::get,  "/api/video/{id}/subtitle/{index}",  video::subtitle,              kSignedIn, kRemote, kGuarded},
    {Verb::post, "/api/video/{id}/progress",          video::progress,              kSignedIn, kRemote, kGuarded},
    // Photos and files
    {Verb::get,  "/api/archive/{kind}",               archive::list,                kSignedIn, kRemote, kGuarded},
    {Verb::post, "/api/archive/{kind}/roots",         add_archive_root,             kOwner,    kRemote, kGuarded},
    {Verb::get,  "/api/archive/{kind}/{id}/image",    archive::image,               kSignedIn, kRemote, kGuarded},
    {Verb::get,  "/api/archive/{kind}/{id}/text",     archive::text,                kSignedIn, kRemote, kGuarded},
    {Verb::get,  "/api/archive/{kind}/{id}/download", archive::download,            kSignedIn, kRemote, kGuarded},
    {Verb::post, "/api/admin/archive/permissions",    archive::permissions,         kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/archive/folders",        archive::managed_folders,     kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/archive/remove",         archive::remove_folder,       kOwner,    kHome,   kPlain},
    // Speakers
    {Verb::post, "/api/heos/discover",                heos::discover,               kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/heos/play",                    heos::play,                   kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/heos/control",                 heos::control,                kSignedIn, kRemote, kPlain},
    {Verb::get,  "/api/heos/status",                  heos::status,                 kSignedIn, kRemote, kPlain},
    // Integrated relay
    {Verb::post, "/api/admin/transport",              transport::configure,         kOwner,    kHome,   kPlain},
    // Remote access and account enrollment
    {Verb::get,  "/api/direct/access",                direct::access,               kSignedIn, kRemote, kPlain},
    {Verb::post, "/api/admin/direct",                 direct::configure,            kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/relay-policy",           direct::allowance::configure, kOwner,    kHome,   kPlain},
    {Verb::get,  "/api/admin/direct/diagnostics",     direct::diagnostics::report,  kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/account/enrollment",     account::enrollment,          kOwner,    kHome,   kPlain},
    {Verb::post, "/api/admin/account/device",         account::approve_device,      kOwner,    kHome,   kPlain},
};
// clang-format on

boost::asio::awaitable<Response> serve_asset(const assets::Asset* asset) {
  Response response;
  // The view is built from a pointer and a length, which needs no terminating zero and does not
  // depend on the asset's own string type converting to Beast's.
  response.headers.set(
      boost::beast::http::field::content_type,
      boost::beast::string_view(asset->content_type.data(), asset->content_type.size()));
  // An asset without a cache policy gets no Cache-Control header at all, rather than an empty one.
  if (asset->cache_control) {
    response.headers.set(
        boost::beast::http::field::cache_control,
        boost::beast::string_view(asset->cache_control->data(), asset->cache_control->size()));
  }
  response.stream = assets::answer_body(*asset);
  // Read from the same asset as the stream, because the two must describe the same bytes: a body
  // of 1,200 bytes gives a stream_length of 1200. If answer_body ever yields something other than
  // the stored body, this line has to change with it.
  response.stream_length = asset->body.size();
  co_return response;
}

}  // namespace

// The span points into kRoutes, which has static storage, so a caller may keep it while the
// program runs and copies no rows. It needs no App, since the rows hold handlers that are not yet
// bound to one.
std::span<const RouteRow> api_routes() {
  return kRoutes;
}

// Builds a new Router at each call. Start-up calls it once for each way in that is enabled: the
// remote backend, the home TLS listener, the direct connection and the management listener, so up
// to four routers exist side by side. They share one App and the same rows, which keeps the policy
// equal on each of them. The callbacks hold the App by shared_ptr, so a router keeps it alive.
Router routes(std::shared_ptr<App> app) {
  Router router;
  for (const auto& row : kRoutes) {
    // The lambda narrows a two-argument handler to the one-argument form the router takes. For
    // example, the /api/tracks row becomes a GET route with kSignedIn, kRemoteToo and kNone that
    // calls tracks::list(app, request). The App pointer is copied at each call and not moved,
    // because the same lambda serves many requests.
    router.add(row.method, row.path, {row.access, row.reach, row.guard},
               [app, handler = row.handler](Request& request) { return handler(app, request); });
  }
  // From outside, a path under /api/admin/ is refused whether a route answers
  // it or not.
  router.keep_home_only("/api/admin/");
  // The App is passed by reference here, which holds because the captured shared_ptr lives as long
  // as the callback does.
  router.set_authorise([app](Request& request) { return auth::authorize(*app, request); });
  // The response comes in as a mutable reference and nothing is returned, so the guard can act
  // only by changing the response in place or by throwing.
  router.set_guard([app](const Request& request, Response& response) {
    auth::guard_response(app, request, response);
  });
  // The loop variable must be a reference to the stored asset, because the lambda below keeps its
  // address. assets::all() therefore has to return a view of assets that outlive the router; a
  // container returned by value would leave each pointer dangling once the loop ended.
  for (const auto& asset : assets::all()) {
    // The web client has to load before anyone can sign in, so its files need no session, and with
    // no session there is nothing for the guard to re-check.
    router.add(Verb::get, asset.path, {kPublic, kRemote, kPlain},
               [pointer = &asset](Request&) { return serve_asset(pointer); });
  }
  return router;
}
