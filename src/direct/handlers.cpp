// The remote-access endpoints: a paired computer's access and the owner's switch.
#include "direct/handlers.hpp"

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/crypto.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "direct/signal/coord.hpp"

namespace direct {
namespace {

// The stored public key of a paired computer; nothing when it has no row or the
// database fails.
std::optional<std::string> stored_key(App& app, const std::string& device) {
  try {
    return auth::computer_key(app, device);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Reply access(std::shared_ptr<App> app, core::http::Request& request) {
  const bool enabled = app->config.with([](Config& config) { return config.direct_enabled; });
  if (!enabled) throw core::bad("Enable direct access on the home Mac first.");
  const std::string session = core::session_key(request.header("cookie"));
  if (session.empty()) throw core::bad("A paired Mac is required.");
  std::optional<std::string> device;
  {
    auto sessions = app->sessions.lock();
    const auto found = sessions->find(session);
    if (found != sessions->end()) device = found->second.device;
  }
  if (!device) throw core::bad("A paired Mac is required.");
  auto lookup = [app, device = *device] { return stored_key(*app, device); };
  const std::optional<std::string> key = co_await core::blocking(lookup);
  if (!key) throw core::bad("This Mac is no longer approved.");
  const auto& origin = app->security.origin();
  if (!origin) throw core::bad("No home identity");
  auto make_grant = [app, pair = std::make_pair(*device, *key)] { return issue(*app, pair); };
  Grant grant = co_await core::blocking(make_grant);
  co_return core::http::json_text(to_json(Access{*origin, std::move(grant)}));
}

Reply configure(std::shared_ptr<App> app, core::http::Request& request) {
  const auto body = core::http::json_body(request);
  const bool enabled = core::http::JsonFields(body, "struct Configure").boolean("enabled");
  auth::admin(*app, request);
  if (enabled) {
    // Whatever keeps the home from signing is the server's fault (500); whatever
    // keeps the service from accepting the probe is the owner's to fix.
    auto prepare = [app] {
      Grant grant = issue(*app, std::nullopt);
      const lan::Identity home = identity(*app);
      return Coord::home(std::move(grant), core::crypto::private_key_from_pem(home.key));
    };
    Coord coord = co_await core::blocking(prepare);
    bool accepted = true;
    try {
      co_await coord.send("probe", std::nullopt, nlohmann::json::object());
    } catch (const std::exception&) {
      accepted = false;
    }
    if (!accepted) {
      throw core::bad("Direct access enrollment is not ready. Local playback is unchanged.");
    }
  }
  // The flag changes in memory only once the file holds it.
  auto store = [app, enabled] {
    change_config(app->config, app->state_dir,
                  [enabled](Config& config) { config.direct_enabled = enabled; });
  };
  co_await core::blocking(store);
  nlohmann::ordered_json answer;
  answer["enabled"] = enabled;
  answer["media_relay"] = false;
  co_return core::http::json_text(answer.dump());
}

}  // namespace direct
