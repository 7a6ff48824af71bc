// The device list, revocation, the sign-in mode and the public-origin call.
#include "auth/auth.hpp"
#include "auth/handlers.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/device_store.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"

namespace auth {
namespace {

constexpr std::string_view kVersion = "0.3.0";

}  // namespace

nlohmann::json device_list(App& app) {
  // Starting from an explicit array makes an empty device list come out as [] and not as null.
  nlohmann::json devices = nlohmann::json::array();
  for (auto& device : paired_devices(app)) {
    devices.push_back({{"created", device.created},
                       {"id", std::move(device.id)},
                       {"kind", std::move(device.kind)},
                       {"label", std::move(device.label)},
                       {"last_seen", device.last_seen},
                       {"personal_access", std::move(device.areas)}});
  }
  return devices;
}

namespace {

// Stores the new public origin unless it is the current one; refuses while any
// passkey or computer is paired, since those are bound to the origin's host.
void store_origin(App& app, const std::string& origin) {
  // The configuration stays locked from the comparison to the save, so two calls cannot
  // interleave.
  auto config = app.config.lock();
  // Leaving before the device count lets the current origin be sent again while devices are
  // paired.
  if (config->public_origin == origin) return;
  const std::int64_t paired = device_count(app);  // config before db
  if (paired > 0) throw core::bad("Revoke existing passkeys before changing the public hostname.");
  config->public_origin = origin;
  save_config(app.state_dir, *config);
}

}  // namespace

Reply list_devices(std::shared_ptr<App> app, core::http::Request&) {
  auto job = [app]() { return device_list(*app); };
  nlohmann::json devices = co_await core::blocking(job);
  co_return core::http::json({{"devices", std::move(devices)}});
}

Reply revoke(std::shared_ptr<App> app, core::http::Request& request) {
  admin(*app, request);
  const std::string id = request.param("id");
  auto job = [app, id]() {
    // The row goes first, so that a device session checked from here on fails its device lookup,
    // even before the sessions are erased.
    remove_device(*app, id);
    // Ending the sessions now also stops the device's running guarded streams.
    app->sessions.with([&id](auto& sessions) {
      // Library-password sessions have no device, so they never equal the id and stay signed in.
      std::erase_if(sessions, [&id](const auto& entry) { return entry.second.device == id; });
    });
    // Since replace_grants refuses an unpaired device, no new grants can appear once the row is
    // gone.
    remove_grants(*app, id);
    audit(*app, "passkey_revoked", id);
  };
  co_await core::blocking(job);
  co_return core::http::json_text(R"({"ok":true})");
}

Reply mode(std::shared_ptr<App> app, core::http::Request& request) {
  const auto& origin = app->security.origin();
  // The ordered type keeps the keys as inserted; plain nlohmann::json would sort them.
  nlohmann::ordered_json answer;
  answer["origin"] = origin ? nlohmann::ordered_json(*origin) : nlohmann::ordered_json(nullptr);
  answer["passkeys"] = app->security.webauthn() != nullptr;
  answer["remote"] = request.remote;
  answer["version"] = std::string(kVersion);
  co_return core::http::json_text(answer.dump());
}

Reply configure(std::shared_ptr<App> app, core::http::Request& request) {
  const auto body = core::http::json_body(request);
  const std::string presented = core::http::JsonFields(body, "struct Origin").string("origin");
  // The body is parsed before the owner check, so a malformed one is refused as such even without
  // the admin key.
  admin(*app, request);
  std::string origin;
  try {
    origin = validate_origin(presented);
  } catch (const std::invalid_argument& error) {
    throw core::bad(error.what());
  }
  auto job = [app, origin]() { store_origin(*app, origin); };
  co_await core::blocking(job);
  // Only the configuration was changed; the origin in app->security, which mode reports, is not
  // touched here, hence the restart.
  co_return core::http::json_text(R"({"ok":true,"restart_required":true})");
}

}  // namespace auth
