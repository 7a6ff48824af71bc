// The device list, revocation, the sign-in mode and the public-origin call.
#include "auth/auth.hpp"
#include "auth/handlers.hpp"

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"

namespace auth {
namespace {

constexpr std::string_view kListDevices =
    "SELECT id,label,created,last_seen,'passkey' AS kind FROM devices UNION ALL "
    "SELECT id,label,created,last_seen,'computer' AS kind FROM native_devices ORDER BY created "
    "DESC";
constexpr std::string_view kGrants = "SELECT kind FROM archive_grants WHERE device=?1";
constexpr std::string_view kDeleteDevice = "DELETE FROM devices WHERE id=?1";
constexpr std::string_view kDeleteComputer = "DELETE FROM native_devices WHERE id=?1";
constexpr std::string_view kDeleteGrants = "DELETE FROM archive_grants WHERE device=?1";
constexpr std::string_view kCountDevices =
    "SELECT (SELECT count(*) FROM devices)+(SELECT count(*) FROM native_devices)";

constexpr std::string_view kVersion = "0.3.0";

// Runs one statement with the id under its own short hold of App::db.
void run_with_id(App& app, std::string_view sql, const std::string& id) {
  auto db = app.db.lock();
  auto statement = db->cached(sql);
  statement.bind(1, id);
  statement.run();
}

}  // namespace

nlohmann::json device_list(App& app) {
  auto db = app.db.lock();
  nlohmann::json devices = nlohmann::json::array();
  auto rows = db->prepare(kListDevices);
  while (rows.step()) {
    devices.push_back({{"created", rows.integer(2)},
                       {"id", rows.text(0)},
                       {"kind", rows.text(4)},
                       {"label", rows.text(1)},
                       {"last_seen", rows.integer(3)}});
  }
  for (auto& device : devices) {
    nlohmann::json areas = nlohmann::json::array();
    auto grants = db->prepare(kGrants);
    grants.bind(1, device["id"].get<std::string>());
    while (grants.step()) areas.push_back(grants.text(0));
    device["personal_access"] = std::move(areas);
  }
  return devices;
}

namespace {

// Stores the new public origin unless it is the current one; refuses while any
// passkey or computer is paired, since those are bound to the origin's host.
void store_origin(App& app, const std::string& origin) {
  auto config = app.config.lock();
  if (config->public_origin == origin) return;
  std::int64_t paired = 0;
  {
    auto db = app.db.lock();  // config before db
    auto count = db->prepare(kCountDevices);
    count.step();
    paired = count.integer(0);
  }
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
    run_with_id(*app, kDeleteDevice, id);
    run_with_id(*app, kDeleteComputer, id);
    // Ending the sessions now also stops the device's running guarded streams.
    app->sessions.with([&id](auto& sessions) {
      std::erase_if(sessions, [&id](const auto& entry) { return entry.second.device == id; });
    });
    run_with_id(*app, kDeleteGrants, id);
    audit(*app, "passkey_revoked", id);
  };
  co_await core::blocking(job);
  co_return core::http::json_text(R"({"ok":true})");
}

Reply mode(std::shared_ptr<App> app, core::http::Request& request) {
  const auto& origin = app->security.origin();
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
  admin(*app, request);
  std::string origin;
  try {
    origin = validate_origin(presented);
  } catch (const std::invalid_argument& error) {
    throw core::bad(error.what());
  }
  auto job = [app, origin]() { store_origin(*app, origin); };
  co_await core::blocking(job);
  co_return core::http::json_text(R"({"ok":true,"restart_required":true})");
}

}  // namespace auth
