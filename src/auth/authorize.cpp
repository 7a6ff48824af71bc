// The authorisation layer of the signed-in routes and the response guard of long answers.
#include "auth/auth.hpp"

#include <map>
#include <optional>
#include <system_error>

#include "app/app.hpp"
#include "auth/device_store.hpp"
#include "core/http/file_body.hpp"
#include "core/http/withdrawn.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"

namespace auth {
namespace {

constexpr std::string_view kArchivePrefix = "/api/archive/";

core::http::Response refusal() {
  return core::http::json_text(core::ApiError("Sign in to your library.", 401).body(), 401);
}

// Whether the device row still exists; a database error counts as gone.
bool device_paired(App& app, const std::string& device) {
  try {
    return device_exists(app, device);
  } catch (const std::exception&) {
    return false;
  }
}

// Whether the device holds a grant for the archive area; a database error reads as no.
bool area_granted(App& app, const std::string& device, const std::string& kind) {
  try {
    return granted(app, device, kind);
  } catch (const std::exception&) {
    return false;
  }
}

enum class Origin { kHome, kRemote };

using Sessions = std::map<std::string, Session>;

// Accepts the found session and records the activity, or removes it.
bool settle(Sessions& sessions, Sessions::iterator found, bool device_ok, Origin origin) {
  const auto now = Clock::now();
  const Session& session = found->second;
  const bool accepted =
      device_ok && session.alive(now) && (origin == Origin::kHome || session.device.has_value());
  if (!accepted) {
    sessions.erase(found);
    return false;
  }
  found->second.last_seen = now;
  return true;
}

// Accepts the session under `key` and records the activity, or removes it. The
// session lock is held across the device check (sessions before db).
bool accept(App& app, const std::string& key, Origin origin) {
  auto sessions = app.sessions.lock();
  auto found = sessions->find(key);
  if (found == sessions->end()) return false;
  const bool device_ok = !found->second.device || device_paired(app, *found->second.device);
  return settle(*sessions, found, device_ok, origin);
}

// The same decision for a session without a device, which needs no SQL and so
// runs on the request's own thread; nothing when the session has a device.
std::optional<bool> accept_without_device(App& app, const std::string& key, Origin origin) {
  auto sessions = app.sessions.lock();
  auto found = sessions->find(key);
  if (found == sessions->end()) return false;
  if (found->second.device) return std::nullopt;
  return settle(*sessions, found, true, origin);
}

// The key a session is kept under: the digest of its token.
std::string session_key(const core::http::Request& request) {
  return core::session_key(request.header("cookie"));
}

// The area of an archive path: the segment after "/api/archive/", as sent.
std::optional<std::string> area_kind(std::string_view path) {
  if (!path.starts_with(kArchivePrefix)) return std::nullopt;
  path.remove_prefix(kArchivePrefix.size());
  return std::string(path.substr(0, path.find('/')));
}

// The error that cuts a guarded body off: the client sees an incomplete answer.
class SessionEnded : public core::http::BodyWithdrawn {
 public:
  SessionEnded() : BodyWithdrawn("Session ended") {}
};

class GuardedBody : public core::http::ChunkSource {
 public:
  GuardedBody(std::shared_ptr<core::http::BodySource> inner, std::shared_ptr<App> app,
              std::string key, std::optional<std::string> kind)
      : inner_(std::move(inner)),
        app_(std::move(app)),
        key_(std::move(key)),
        kind_(std::move(kind)) {}

  boost::asio::awaitable<std::optional<std::string>> next() override {
    std::optional<std::string> chunk;
    std::exception_ptr failure;
    try {
      chunk = co_await inner_->next();
    } catch (...) {
      failure = std::current_exception();
    }
    if (!chunk && !failure) co_return std::nullopt;  // the inner body ended
    if (auto device = live_session()) co_await require_grant(std::move(*device));
    if (failure) std::rethrow_exception(failure);
    co_return chunk;
  }

  // The same checks for the chunks the server sends; file slices pass through
  // as slices, so the guard never copies a body.
  boost::asio::awaitable<std::optional<core::http::BodyChunk>> next_chunk() override {
    std::optional<core::http::BodyChunk> chunk;
    std::exception_ptr failure;
    try {
      if (auto* chunks = inner_->chunks()) {
        chunk = co_await chunks->next_chunk();
      } else {
        std::optional<std::string> bytes = co_await inner_->next();
        if (bytes) chunk = core::http::BodyChunk(std::move(*bytes));
      }
    } catch (...) {
      failure = std::current_exception();
    }
    if (!chunk && !failure) co_return std::nullopt;
    if (auto device = live_session()) co_await require_grant(std::move(*device));
    if (failure) std::rethrow_exception(failure);
    co_return chunk;
  }

  // The same without a coroutine when the inner body has its chunk at hand and
  // no grant is to be asked of the database (any answer but an archive's).
  bool ready_chunk(std::optional<core::http::BodyChunk>& chunk) override {
    core::http::ChunkSource* chunks = inner_->chunks();
    if (kind_ || !chunks) return false;
    std::optional<core::http::BodyChunk> taken;
    std::exception_ptr failure;
    try {
      if (!chunks->ready_chunk(taken)) return false;
    } catch (...) {
      failure = std::current_exception();
    }
    if (!taken && !failure) {
      chunk.reset();
      return true;
    }
    live_session();  // without an area it never names a device to check
    if (failure) std::rethrow_exception(failure);
    chunk = std::move(taken);
    return true;
  }

 private:
  // The session check runs from memory on the caller's thread, without a
  // coroutine of its own; only an archive answer of a device session asks the
  // database for its grant, and throws SessionEnded once the device has lost it.
  boost::asio::awaitable<void> require_grant(std::string device) {
    auto check_grant = [app = app_, id = std::move(device), area = *kind_]() {
      return area_granted(*app, id, area);
    };
    const bool grant = co_await core::blocking(check_grant);
    if (!grant) throw SessionEnded();
  }

  // Throws SessionEnded unless the session is still alive, and records its
  // activity; one look under the session lock, which every request takes.
  // Returns the device whose grant is to be checked too: that of a device
  // session when the answer is an archive's, otherwise nothing.
  std::optional<std::string> live_session() {
    const auto now = Clock::now();
    auto sessions = app_->sessions.lock();
    auto found = sessions->find(key_);
    if (found == sessions->end() || !found->second.alive(now)) throw SessionEnded();
    found->second.last_seen = now;
    if (!kind_) return std::nullopt;
    return found->second.device;
  }

  std::shared_ptr<core::http::BodySource> inner_;
  std::shared_ptr<App> app_;
  std::string key_;
  std::optional<std::string> kind_;
};

// A whole body handed over as a single chunk.
class WholeBody : public core::http::BodySource {
 public:
  explicit WholeBody(std::string body) : body_(std::move(body)) {}
  boost::asio::awaitable<std::optional<std::string>> next() override {
    std::optional<std::string> chunk = std::move(body_);
    body_.reset();
    co_return chunk;
  }

 private:
  std::optional<std::string> body_;
};

}  // namespace

boost::asio::awaitable<std::optional<core::http::Response>> authorize(
    App& app, core::http::Request& request) {
  const Origin origin = request.remote ? Origin::kRemote : Origin::kHome;
  std::string key = session_key(request);
  if (key.empty()) co_return refusal();
  if (const auto decided = accept_without_device(app, key, origin)) {
    if (!*decided) co_return refusal();
    request.session_key = std::move(key);
    co_return std::nullopt;
  }
  // The device check runs SQL: the whole check goes to the blocking pool.
  auto check = [&app, key, origin]() { return accept(app, key, origin); };
  const bool accepted = co_await core::blocking(check);
  if (!accepted) co_return refusal();
  request.session_key = std::move(key);
  co_return std::nullopt;
}

std::shared_ptr<core::http::BodySource> guard_stream(
    std::shared_ptr<App> app, const core::http::Request& request,
    std::shared_ptr<core::http::BodySource> inner) {
  // The authorisation layer left the key it accepted; a request it never saw
  // (a public route) has its key worked out here.
  std::string key = request.session_key.empty() ? session_key(request) : request.session_key;
  return std::make_shared<GuardedBody>(std::move(inner), std::move(app), std::move(key),
                                       area_kind(request.path));
}

void guard_response(std::shared_ptr<App> app, const core::http::Request& request,
                    core::http::Response& response) {
  if (response.status < 200 || response.status > 299) return;
  if (!response.stream) {
    if (response.body.empty()) return;  // no chunk, nothing to re-check
    response.stream_length = response.body.size();
    response.stream = std::make_shared<WholeBody>(std::move(response.body));
    response.body.clear();
  }
  response.stream = guard_stream(std::move(app), request, std::move(response.stream));
}

}  // namespace auth
