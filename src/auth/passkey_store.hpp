#pragma once
// The stored passkeys (the `devices` table) as the passkey calls read and write
// them. Blocking and free of HTTP: the calls decide what to answer.
#include <string>
#include <vector>

#include "auth/webauthn.hpp"
#include "core/db.hpp"

struct App;

namespace auth {

// One stored passkey as the passkey calls need it.
struct Device {
  std::string id;
  std::string label;
  webauthn::Record passkey;
};

// Every stored passkey, oldest first. Locks App::db.
std::vector<Device> devices(App& app);
// The same inside a transaction the caller holds on App::db.
std::vector<Device> devices(core::db::Connection& db);

// What a verified passkey sign-in did to the stored passkeys.
struct PasskeySignIn {
  enum class Outcome { recorded, revoked, mismatch };
  Outcome outcome = Outcome::revoked;
  std::string device;  // the passkey's device when recorded
};

// In one transaction on App::db, so that two sign-ins with one passkey cannot
// both pass the counter check: finds the stored passkey of the assertion's
// credential, updates its record with the assertion (webauthn::update; a record
// that refuses it is a mismatch), stores the record with the time of use and
// writes "passkey_sign_in" to the security log. Nothing is written unless the
// sign-in is recorded. Throws core::db::Error, and what reading a stored record
// throws.
PasskeySignIn record_sign_in(App& app, const webauthn::Result& result);

}  // namespace auth
