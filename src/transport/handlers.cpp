// The owner's relay settings call. Stored settings take effect at the next start:
// the running relay keeps the settings it was started with.
#include "transport/handlers.hpp"

#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/http/extract.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "transport/transport.hpp"

namespace transport {
namespace {

// The body {"settings": <settings or null>}; no "settings" counts as null.
// Refused as the wrong shape (422), like every body the router reads.
std::optional<Settings> read_body(const nlohmann::json& body) {
  const core::http::JsonFields fields(body, "struct Configure");
  const nlohmann::json* value = fields.find("settings");
  if (!value || value->is_null()) return std::nullopt;
  if (!value->is_object()) {
    core::http::JsonFields::refuse("settings: invalid type: " + core::describe_json(*value) +
                                   ", expected struct Settings");
  }
  try {
    return read_transport(nlohmann::ordered_json(*value));
  } catch (const std::runtime_error& error) {
    core::http::JsonFields::refuse(std::string("settings: ") + error.what());
  }
}

}  // namespace

Reply configure(std::shared_ptr<App> app, core::http::Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const std::optional<Settings> settings = read_body(body);
  auth::admin(*app, request);
  if (settings) {
    auto check = [settings] { settings->validate(); };
    try {
      co_await core::blocking(check);
    } catch (const Error& refusal) {
      throw core::bad(refusal.what());
    }
    const auto stored = app->config.with([](const Config& config) { return config.public_origin; });
    if (!stored) throw core::internal("Set a public HTTPS address first");
    std::string origin;
    try {
      origin = auth::validate_origin(*stored);
    } catch (const std::invalid_argument& refusal) {
      throw core::bad(refusal.what());
    }
    if (origin_address(origin).port != 443) {
      throw core::bad("The integrated relay uses public HTTPS port 443.");
    }
  }
  // The settings change in memory only once the file holds them.
  auto store = [app, settings] {
    change_config(app->config, app->state_dir,
                  [&settings](Config& config) { config.transport = settings; });
  };
  co_await core::blocking(store);
  co_return core::http::json_text(R"({"ok":true,"restart_required":true})");
}

}  // namespace transport
