#include "app/app.hpp"
#include "core/unavailable.hpp"
#include "transport/handlers.hpp"

namespace transport {

Handler configure(std::shared_ptr<App>, core::http::Request&) {
  throw core::unavailable("The integrated relay");
  co_return core::http::Response{};
}

}  // namespace transport
