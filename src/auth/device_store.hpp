#pragma once
// The paired devices (passkeys in `devices`, computers in `native_devices`) and
// the personal areas granted to them (`archive_grants`), as every folder reads
// and writes them. Blocking and free of HTTP: the callers decide what to answer.
// What takes App locks App::db; what takes a connection runs inside the caller's
// hold of it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct App;
namespace core::db {
class Connection;
}

namespace auth {

// Passkeys and computers together.
constexpr std::int64_t kDeviceLimit = 32;

// One paired device as the device list shows it.
struct PairedDevice {
  std::string id;
  std::string label;
  std::string kind;  // "passkey" or "computer"
  std::int64_t created = 0;
  std::int64_t last_seen = 0;
  std::vector<std::string> areas;  // the granted personal areas
};

// Every paired device, newest first, each with its granted areas.
std::vector<PairedDevice> paired_devices(App& app);
// Whether a passkey or a computer is paired under `id`.
bool device_exists(App& app, const std::string& id);
// How many passkeys and computers are paired.
std::int64_t device_count(App& app);

// What adding a device did; nothing is stored unless it is `added`.
enum class Added { added, full, duplicate };
// Stores an approved passkey under its credential's hex id, or a computer under
// its public key, unless kDeviceLimit devices are paired or the key is stored.
Added add_passkey(App& app, const std::string& id, const std::string& credential,
                  const std::string& label, const std::string& passkey);
Added add_computer(App& app, const std::string& id, const std::string& label,
                   const std::string& public_key);

// What linking a computer on the account's word found.
enum class Linked { linked, already, other_key, revoked, full, duplicate };
// Links the computer `id` unless it is linked with another key, was revoked
// (the security log says so), kDeviceLimit devices are paired or its key is
// stored; a computer already linked with this key is left as it is.
Linked link_computer(App& app, const std::string& id, const std::string& label,
                     const std::string& public_key);

// The stored public key of the computer `id`, if it is linked.
std::optional<std::string> computer_key(App& app, const std::string& id);
// Whether the computer `id` is linked.
bool computer_linked(App& app, const std::string& id);
// Records that the computer `id` was seen now.
void touch_computer(core::db::Connection& db, const std::string& id);

// Removes the passkey or computer `id`; nothing when there is none.
void remove_device(App& app, const std::string& id);

// Creates the table archive_grants (the archive's schema calls it, in its place
// of the start-up order).
void grants_schema(core::db::Connection& connection);
// Whether `device` holds a grant for the personal area `kind`.
bool granted(App& app, const std::string& device, std::string_view kind);
// Replaces the grants of `device` by `kinds` and logs
// "personal_permissions_changed" for it, in one transaction; false, with nothing
// changed, when the device is not paired.
bool replace_grants(App& app, const std::string& device, const std::vector<std::string>& kinds);
// Removes every grant of `device`.
void remove_grants(App& app, const std::string& device);

}  // namespace auth
