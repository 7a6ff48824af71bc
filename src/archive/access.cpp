// Area access: the check every archive request makes, and the owner's call that
// sets which areas a device may use.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "archive/archive.hpp"
#include "archive/area.hpp"
#include "archive/handlers.hpp"
#include "auth/auth.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"

namespace archive {
namespace {

struct Grant {
  std::string device;
  bool photos = false;
  bool files = false;
};

// Replaces the device's grants and records the change, as one unit under App::db.
void replace_grants(App& app, const Grant& grant) {
  std::vector<std::string> kinds;
  if (grant.photos) kinds.emplace_back(kPhotos);
  if (grant.files) kinds.emplace_back(kFiles);
  if (!auth::replace_grants(app, grant.device, kinds))
    throw core::bad("This device is not paired.");
}

}  // namespace

std::string session_key(const core::http::Request& request) {
  return core::session_key(request.header("cookie"));
}

// The session's expiry and idle time are the authorisation layer's; this decides
// only the area. The session lock is released before the database is taken.
bool allowed_session(App& app, const std::string& key, std::string_view kind) {
  if (key.empty()) return false;
  std::string device;
  {
    auto sessions = app.sessions.lock();
    const auto found = sessions->find(key);
    if (found == sessions->end()) return false;
    if (!found->second.device) return true;  // a library-password session
    device = *found->second.device;
  }
  try {
    return auth::granted(app, device, kind);
  } catch (const std::exception&) {
    return false;  // a failed check reads as no grant
  }
}

bool allowed(App& app, const core::http::Request& request, std::string_view kind) {
  return allowed_session(app, session_key(request), kind);
}

void require(App& app, const std::string& key, std::string_view kind) {
  // The kind is tested first, so that an unknown area reads the same for everyone.
  if (!known_kind(kind)) throw core::bad("Unknown library area.");
  if (!allowed_session(app, key, kind)) {
    throw core::ApiError("This device has no " + std::string(kind) +
                             " access. Approve it separately on the home host.",
                         403);
  }
}

Reply permissions(std::shared_ptr<App> app, core::http::Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "Grant");
  Grant grant{fields.string("device"), fields.boolean("photos"), fields.boolean("files")};
  auth::admin(*app, request);
  auto change_grants = [app, grant] { replace_grants(*app, grant); };
  co_await core::blocking(change_grants);
  co_return core::http::json({{"ok", true}});
}

}  // namespace archive
