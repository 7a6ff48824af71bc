#include "direct/handlers.hpp"
#include "direct/state.hpp"

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/unavailable.hpp"

namespace direct::diagnostics {

void Attempt::finish(std::string outcome, std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  record_["outcome"] = std::move(outcome);
  if (failure) {
    record_["failure"] = {{"message", *failure}};
  } else {
    record_["failure"] = nullptr;
  }
}

void Attempt::set_route(std::string route) {
  std::lock_guard lock(mutex_);
  record_["route"] = std::move(route);
}

nlohmann::json Attempt::snapshot() const {
  std::lock_guard lock(mutex_);
  return record_;
}

std::shared_ptr<Attempt> Diagnostics::begin(std::string route) {
  auto attempt = std::make_shared<Attempt>();
  attempt->finish("pending", std::nullopt);
  std::lock_guard lock(mutex_);
  attempts_.push_back(attempt);
  if (attempts_.size() > 8) attempts_.erase(attempts_.begin());
  attempt->set_route(std::move(route));
  return attempt;
}

bool Diagnostics::active_relay() const {
  return false;
}

Handler report(std::shared_ptr<App> app, core::http::Request& request) {
  auth::admin(*app, request);
  throw core::unavailable("Remote access diagnostics");
  co_return core::http::Response{};
}

}  // namespace direct::diagnostics
