#include "auth/auth.hpp"
#include "auth/handlers.hpp"

#include "app/app.hpp"
#include "core/unavailable.hpp"

namespace auth {

// Passkeys, enrollment codes, pairing and computer keys arrive with their own
// subsystems; until then their calls answer 501.
#define VORLIN_UNBUILT(name)                                 \
  Handler name(std::shared_ptr<App>, core::http::Request&) { \
    throw core::unavailable("Sign-in");                      \
    co_return core::http::Response{};                        \
  }
VORLIN_UNBUILT(enrollment)
VORLIN_UNBUILT(invitation)
VORLIN_UNBUILT(pending)
VORLIN_UNBUILT(approve)
VORLIN_UNBUILT(poll)
VORLIN_UNBUILT(native_register)
VORLIN_UNBUILT(native_start)
VORLIN_UNBUILT(native_finish)
VORLIN_UNBUILT(register_start)
VORLIN_UNBUILT(register_finish)
VORLIN_UNBUILT(authenticate_start)
VORLIN_UNBUILT(authenticate_finish)
#undef VORLIN_UNBUILT

}  // namespace auth
