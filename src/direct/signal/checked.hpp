#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "core/crypto.hpp"
#include "direct/signal/signal.hpp"

namespace direct::signal {

// A grant whose certificate, home key, signature and claim text passed the
// checks that do not depend on the time or on the expected home.
struct CheckedGrant {
  std::string fingerprint;  // of its certificate
  core::crypto::Certificate certificate;
  core::crypto::Key home_key;
  Claim claim;
};

// verify_grant's checks, in its order, answering the checked grant with the
// certificate's key. Grants that passed are kept for a while: a grant comes
// again with every envelope of a session, and its signature check costs as
// much as the envelope's.
std::shared_ptr<const CheckedGrant> check_grant(const Grant& grant, std::string_view fingerprint);

}  // namespace direct::signal
