// POST /api/admin/relay-policy: the owner switches relaying or lowers the limit.
#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "direct/allowance.hpp"
#include "direct/handlers.hpp"

namespace direct::allowance {
namespace {

constexpr std::uint64_t kLimitCeiling = 200000000000;

struct Policy {
  bool enabled = false;
  std::uint64_t limit_bytes = 0;
};

// The body as the record {enabled, limit_bytes}: both required, nothing else.
Policy read_policy(const core::http::Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "struct Policy");
  for (const auto& [key, value] : body.items()) {
    if (key != "enabled" && key != "limit_bytes") {
      core::http::JsonFields::refuse("unknown field `" + key +
                                     "`, expected `enabled` or `limit_bytes`");
    }
  }
  Policy policy;
  policy.enabled = fields.boolean("enabled");
  const nlohmann::json* limit = fields.find("limit_bytes");
  if (limit == nullptr) core::http::JsonFields::refuse("missing field `limit_bytes`");
  if (!limit->is_number_unsigned()) {
    // A negative integer is of the right type but out of range.
    const std::string problem = limit->is_number_integer() ? "invalid value" : "invalid type";
    core::http::JsonFields::refuse("limit_bytes: " + problem + ": " + core::describe_json(*limit) +
                                   ", expected u64");
  }
  policy.limit_bytes = limit->get<std::uint64_t>();
  return policy;
}

}  // namespace

Reply configure(std::shared_ptr<App> app, core::http::Request& request) {
  // The body is read before the owner check, as for every owner call here.
  const Policy policy = read_policy(request);
  auth::admin(*app, request);
  if (policy.limit_bytes > kLimitCeiling) {
    throw core::bad("This release allows a maximum of 200 GB of relayed playback per month.");
  }
  auto change = [app, policy]() {
    set_policy(*app, policy.enabled, policy.limit_bytes);
    return snapshot(*app);
  };
  const nlohmann::json answer = co_await core::blocking(change);
  co_return core::http::json(answer);
}

}  // namespace direct::allowance
