/*
 * Runs request handlers in-process against a temporary App, and plays the artwork providers over
 * TLS on loopback. The Providers constructor prepares the certificate and listener, then starts
 * one thread that runs the accept loop. Each accepted connection carries one request, which is
 * recorded, passed to the test's responder and answered. The test thread and the server thread
 * share the responder and the record of requests, both under one mutex. A test sets a responder,
 * calls install() so the client finds the server through the environment, runs its handler and
 * then inspects seen().
 */
#include "support/covers.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "core/http/router.hpp"
#include "core/text.hpp"
#include "support/app.hpp"
#include "support/https.hpp"

namespace artwork_test {

namespace asio = boost::asio;
namespace http = boost::beast::http;

// state is declared before app, so the directory exists by the time make_app receives its path.
TestApp::TestApp() : app(test::make_app(state.path())) {}

void TestApp::add_track(const std::string& id, const std::filesystem::path& root,
                        const std::filesystem::path& path, const std::string& album,
                        const std::string& album_artist, int disc, int track_no) {
  {
    // The inner scope ends the config access before the database is locked, so the two are not
    // held together.
    auto config = app->config.lock();
    bool known = false;
    for (const auto& existing : config->roots) known = known || existing == root;
    if (!known) config->roots.push_back(root);
  }
  auto db = app->db.lock();
  // The numbering puts track_no before disc, the reverse of the parameter order: disc 2, track 5
  // binds ?6=5 and ?7=2.
  auto statement = db->prepare(
      "INSERT INTO tracks(id,path,root,title,artist,album,album_artist,track_no,disc,duration,"
      "format,size,modified) VALUES(?1,?2,?3,'t','a',?4,?5,?6,?7,1.0,'flac',1,1)");
  statement.bind_all(id, path.string(), root.string(), album, album_artist, track_no, disc);
  statement.run();
}

namespace {

// Parameters are taken by value because a coroutine's frame keeps copies of them. The app, the
// request and the bound handler therefore stay alive while guarded() is suspended.
asio::awaitable<core::http::Response> through_router(AppHandler handler, std::shared_ptr<App> app,
                                                     std::shared_ptr<core::http::Request> request) {
  const core::http::Handler bound = [handler, app](core::http::Request& inner) {
    return handler(app, inner);
  };
  co_return co_await core::http::guarded(bound, *request);
}

}  // namespace

Answer call(AppHandler handler, std::shared_ptr<App> app, core::http::Request request) {
  auto shared = std::make_shared<core::http::Request>(std::move(request));
  Answer answer;
  answer.response = test::run_all<core::http::Response>({[handler, app, shared]() {
                      return through_router(handler, app, shared);
                    }}).front();
  answer.status = answer.response.status;
  answer.body = answer.response.body;
  if (answer.status >= 400) {
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which is no
    // object, so such a body stays as it was. A 404 with {"error":"no cover"} gives answer.body
    // "no cover", while answer.response.body keeps the JSON.
    const auto parsed = nlohmann::json::parse(answer.body, nullptr, false);
    if (parsed.is_object() && parsed.contains("error") && parsed["error"].is_string()) {
      answer.body = parsed["error"].get<std::string>();
    }
  }
  return answer;
}

std::string release_groups(
    const std::vector<std::tuple<std::string, std::string, std::string>>& title_artist_id) {
  // Starting from an explicit array makes empty input serialize as [] and not as null.
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& [title, artist, id] : title_artist_id) {
    groups.push_back({{"id", id},
                      {"score", 100},
                      {"title", title},
                      {"artist-credit", {{{"name", artist}, {"artist", {{"name", artist}}}}}}});
  }
  return nlohmann::json{{"created", "2024-01-01T00:00:00Z"}, {"release-groups", groups}}.dump();
}

// ---------------------------------------------------------------------------
// The stand-in providers

struct Providers::State {
  // Declared first so that it is destroyed last, after the acceptor that is bound to it.
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{io};
  // Guards responder and seen, which the test thread and the server thread both use.
  mutable std::mutex mutex;
  Responder responder;
  std::vector<Seen> seen;
};

namespace {

// Serves one request and then ends the connection. Errors come back as tuple values, so a failed
// handshake or read ends the coroutine quietly and leaves no entry in seen. The raw state pointer
// holds because ~Providers joins the thread before the state is deleted.
asio::awaitable<void> serve(Providers::State* state, asio::ip::tcp::socket socket) {
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), state->tls);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return;
  boost::beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [read_error, read_bytes] =
      co_await http::async_read(stream, buffer, request, asio::as_tuple(asio::use_awaitable));
  static_cast<void>(read_bytes);
  if (read_error) co_return;

  Providers::Seen seen;
  seen.at = std::chrono::steady_clock::now();
  seen.target = std::string(request.target());
  for (const auto& field : request) {
    // Lower-casing gives tests one spelling to look up; when a header is repeated the last value
    // wins.
    const std::string name = core::ascii_lower(field.name_string());
    seen.headers[name] = std::string(field.value());
  }
  seen.host = seen.headers["host"];
  Providers::Responder responder;
  {
    // The request is recorded before it is answered, so hanging requests count too. The responder
    // is copied out and run after the lock is released, since one that calls seen() or respond()
    // would otherwise deadlock.
    std::lock_guard lock(state->mutex);
    state->seen.push_back(seen);
    responder = state->responder;
  }
  Providers::Reply reply =
      responder ? responder(seen) : Providers::Reply{404, "", {}, false, false};
  if (reply.hang) {
    // Holds the connection open without sending a byte. The wait does not notice the client
    // leaving, but stopping the io_context abandons it, so teardown need not wait five minutes.
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::minutes(5));
    auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    static_cast<void>(ignored);
    co_return;
  }
  http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
  for (const auto& [name, value] : reply.headers) response.set(name, value);
  response.body() = reply.body;
  // A chunked reply carries no Content-Length, so the client learns the size only by reading;
  // otherwise prepare_payload() sets the length from the body.
  if (reply.chunked) {
    response.chunked(true);
  } else {
    response.prepare_payload();
  }
  response.keep_alive(false);
  auto [write_error, written] =
      co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
  static_cast<void>(written);
  if (!write_error) {
    // Sends the TLS close_notify, which lets the client tell a complete answer from a cut-off one.
    // The result is ignored because the client may already have closed.
    auto [shutdown_error] = co_await stream.async_shutdown(asio::as_tuple(asio::use_awaitable));
    static_cast<void>(shutdown_error);
  }
}

asio::awaitable<void> accept_loop(Providers::State* state) {
  for (;;) {
    auto [error, socket] =
        co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    // Each connection gets its own coroutine, so a hanging reply does not hold up later requests.
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

// Defined here because State is incomplete in the header and delete needs the full type.
void Providers::StateDeleter::operator()(State* state) const {
  delete state;
}

Providers::Providers() : state_(new State) {
  ca_file_ = files_.path() / "ca.pem";
  const test::TestAuthority authority(ca_file_);
  authority.serve(state_->tls.native_handle(), "artwork providers",
                  "DNS:musicbrainz.org,DNS:coverartarchive.org,DNS:archive.org,DNS:*.archive.org,"
                  "DNS:*.us.archive.org,DNS:api.themoviedb.org,DNS:image.tmdb.org");
  // Port 0 lets the system choose a free port, which can be read back only after bind.
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  // The accept loop is queued before the thread starts; run() returns at once when it has no work.
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

Providers::~Providers() {
  // Stop and join come before the members are destroyed, so no coroutine is running when the state
  // is deleted.
  state_->io.stop();
  thread_.join();
  ::unsetenv("VORLIN_TEST_PROVIDER");
  ::unsetenv("VORLIN_TEST_CA");
}

void Providers::respond(Responder responder) {
  std::lock_guard lock(state_->mutex);
  state_->responder = std::move(responder);
}

std::vector<Providers::Seen> Providers::seen() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

void Providers::install() const {
  ::setenv("VORLIN_TEST_PROVIDER", address().c_str(), 1);
  ::setenv("VORLIN_TEST_CA", ca_file_.c_str(), 1);
}

}  // namespace artwork_test
