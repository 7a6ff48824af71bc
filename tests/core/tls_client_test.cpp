// The TLS client profile's trust anchors; its sessions are tried against real
// servers by the TURN-over-TLS gateway's tests.
#include <gtest/gtest.h>

#include "core/crypto.hpp"
#include "core/tls.hpp"
#include "support/https.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

TEST(TlsClient, ExtraAnchorsMustHoldACertificate) {
  test::TempDir folder;
  test::TestAuthority authority(folder / "ca.pem");
  EXPECT_NO_THROW(core::tls::ClientContext::create());
  EXPECT_NO_THROW(core::tls::ClientContext::create(processes::read_text(authority.ca_file())));
  EXPECT_THROW(core::tls::ClientContext::create("not a certificate"), core::crypto::Error);
}

}  // namespace
