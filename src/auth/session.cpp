// Sessions, the library-password login, logout and the shared sign-in limit.
#include "auth/auth.hpp"
#include "auth/handlers.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "core/http/extract.hpp"
#include "core/secrets.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kIdleLimit = 1800s;
constexpr auto kPasswordLifetime = 43200s;
constexpr auto kDeviceLifetime = 28800s;
constexpr std::size_t kSessionLimit = 128;

constexpr auto kAttemptWindow = 60s;
constexpr std::size_t kPasswordAttempts = 10;
constexpr std::size_t kSignInAttempts = 30;

constexpr std::string_view kCookieAttributes = "; HttpOnly; SameSite=Strict; Path=/; Max-Age=";

// Counts one sign-in attempt unless `limit` attempts already lie in the last
// minute. Password logins and the other sign-in calls share the one list, each
// with its own limit; a refused attempt is not counted.
bool count_attempt(App& app, std::size_t limit) {
  const auto now = Clock::now();
  auto attempts = app.sign_in_attempts.lock();
  std::erase_if(*attempts, [now](Clock::time_point at) { return now - at >= kAttemptWindow; });
  if (attempts->size() >= limit) return false;
  attempts->push_back(now);
  return true;
}

}  // namespace

bool Session::alive(Clock::time_point now) const {
  return expires > now && now - last_seen < kIdleLimit;
}

core::http::Response new_session(App& app, std::optional<std::string> device) {
  const std::string token = core::random();
  const std::string key = core::digest(token);
  const auto now = Clock::now();
  const bool password = !device.has_value();
  const auto lifetime = password ? kPasswordLifetime : kDeviceLifetime;

  std::string cookie = password ? "vorlin_session=" : "__Host-vorlin_session=";
  cookie += token;
  cookie += kCookieAttributes;
  cookie += std::to_string(lifetime.count());
  if (!password) cookie += "; Secure";

  // Purge, cap and insert under one hold, so concurrent sign-ins never pass the cap.
  auto sessions = app.sessions.lock();
  std::erase_if(*sessions, [now](const auto& entry) { return !entry.second.alive(now); });
  if (sessions->size() >= kSessionLimit) {
    auto earliest = std::min_element(
        sessions->begin(), sessions->end(),
        [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    sessions->erase(earliest);
  }
  (*sessions)[key] = Session{std::move(device), now + lifetime, now, now};

  core::http::Response response = core::http::json_text(R"({"ok":true})");
  response.headers.set(boost::beast::http::field::set_cookie, cookie);
  return response;
}

void throttle(App& app) {
  if (!count_attempt(app, kSignInAttempts)) {
    throw core::ApiError("Too many sign-in attempts. Wait one minute.", 429);
  }
}

Reply login(std::shared_ptr<App> app, core::http::Request& request) {
  // A body that is not a Login object is refused here and counts as no attempt.
  const auto body = core::http::json_body(request);
  const std::string password = core::http::JsonFields(body, "struct Login").string("password");

  if (!count_attempt(*app, kPasswordAttempts))
    throw core::ApiError("Try again in one minute.", 429);
  const bool correct = app->config.with(
      [&password](const Config& config) { return core::matches(password, config.password); });
  if (!correct) throw core::ApiError("Incorrect library password.", 401);
  co_return new_session(*app, std::nullopt);
}

Reply logout(std::shared_ptr<App> app, core::http::Request& request) {
  if (const std::string key = core::session_key(request.header("cookie")); !key.empty()) {
    app->sessions.with([&key](auto& sessions) { sessions.erase(key); });
  }
  core::http::Response response = core::http::json_text(R"({"ok":true})");
  response.headers.insert(boost::beast::http::field::set_cookie,
                          "vorlin_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0");
  response.headers.insert(
      boost::beast::http::field::set_cookie,
      "__Host-vorlin_session=; HttpOnly; Secure; SameSite=Strict; Path=/; Max-Age=0");
  co_return response;
}

}  // namespace auth
