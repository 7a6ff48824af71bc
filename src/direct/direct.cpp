#include "direct/direct.hpp"
#include "direct/handlers.hpp"

#include "app/app.hpp"
#include "core/unavailable.hpp"

namespace direct {

Handler access(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Remote access");
  co_return core::http::Response{};
}

Handler configure(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("Remote access");
  co_return core::http::Response{};
}

namespace allowance {

Handler configure(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("The relay allowance");
  co_return core::http::Response{};
}

std::optional<nlohmann::json> snapshot(App&) {
  return std::nullopt;
}

}  // namespace allowance
}  // namespace direct
