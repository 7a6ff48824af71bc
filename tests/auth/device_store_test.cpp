// The paired devices, their grants and the security log against a temporary
// database file.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "auth/audit_store.hpp"
#include "auth/device_store.hpp"
#include "core/db.hpp"
#include "support/app.hpp"
#include "support/temp.hpp"

namespace {

// Each test gets a new fixture and so an empty database. The directory is declared before the app
// because the app is created inside it, and reverse destruction drops the fixture's hold on the
// app before the directory goes.
class DeviceStore : public ::testing::Test {
 protected:
  test::TempDir dir_;
  std::shared_ptr<App> app_ = test::make_app(dir_ / "state");
  App& app() { return *app_; }
};

TEST_F(DeviceStore, AddsPasskeysAndComputersUpToTheLimit) {
  struct Case {
    const char* name;
    bool computer;
    std::string id;
    std::string key;  // credential or public key
    auth::Added expected;
  };
  // The rows build on each other, so their order matters: the first two store p1/c1 and n1/k1, and
  // the other three collide with one of those values. A passkey is a duplicate by its id as well
  // as by its credential, as p1 with the new credential c9 shows.
  const Case cases[] = {
      {"first passkey", false, "p1", "c1", auth::Added::added},
      {"first computer", true, "n1", "k1", auth::Added::added},
      {"credential stored", false, "p2", "c1", auth::Added::duplicate},
      {"public key stored", true, "n2", "k1", auth::Added::duplicate},
      {"passkey id stored", false, "p1", "c9", auth::Added::duplicate},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    const auto added = item.computer ? auth::add_computer(app(), item.id, "label", item.key)
                                     : auth::add_passkey(app(), item.id, item.key, "label", "{}");
    EXPECT_EQ(added, item.expected);
  }
  EXPECT_EQ(auth::device_count(app()), 2);
  // Starts at 2 because two devices are already stored, which fills the store exactly to the
  // limit. The id "n2" is free although it appeared above, since that attempt was refused as a
  // duplicate and left no row.
  for (int i = 2; i < auth::kDeviceLimit; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(auth::add_computer(app(), "n" + n, "label", "key" + n), auth::Added::added);
  }
  // Id and key are new here, so the limit is the one reason to refuse. Both kinds of device count
  // towards the same limit.
  EXPECT_EQ(auth::add_passkey(app(), "late", "late", "label", "{}"), auth::Added::full);
  EXPECT_EQ(auth::add_computer(app(), "late", "label", "late"), auth::Added::full);
  EXPECT_EQ(auth::device_count(app()), auth::kDeviceLimit);
}

TEST_F(DeviceStore, FindsRemovesAndListsDevicesWithTheirGrants) {
  ASSERT_EQ(auth::add_passkey(app(), "phone", "c1", "Phone", "{}"), auth::Added::added);
  ASSERT_EQ(auth::add_computer(app(), "mac", "Mac", "k1"), auth::Added::added);
  EXPECT_TRUE(auth::device_exists(app(), "phone"));
  EXPECT_TRUE(auth::device_exists(app(), "mac"));
  EXPECT_FALSE(auth::device_exists(app(), "other"));
  // Existence covers both kinds of device, but the link and key lookups know computers only: a
  // passkey id gives false and no key.
  EXPECT_TRUE(auth::computer_linked(app(), "mac"));
  EXPECT_FALSE(auth::computer_linked(app(), "phone"));
  EXPECT_EQ(auth::computer_key(app(), "mac"), "k1");
  EXPECT_EQ(auth::computer_key(app(), "phone"), std::nullopt);

  EXPECT_TRUE(auth::replace_grants(app(), "mac", {"photos", "files"}));
  EXPECT_TRUE(auth::granted(app(), "mac", "files"));
  EXPECT_FALSE(auth::granted(app(), "phone", "files"));
  // The new list replaces the old one and is not merged with it, so "files" is gone after this
  // call although it was granted before.
  EXPECT_TRUE(auth::replace_grants(app(), "mac", {"photos"}));
  EXPECT_FALSE(auth::granted(app(), "mac", "files"));
  // An id that is not paired gets false and no grant, so rights cannot be stored ahead of a
  // device.
  EXPECT_FALSE(auth::replace_grants(app(), "ghost", {"photos"}));
  EXPECT_FALSE(auth::granted(app(), "ghost", "photos"));

  const auto devices = auth::paired_devices(app());
  ASSERT_EQ(devices.size(), 2u);
  // The order of the list is not part of the contract: the kinds are sorted before they are
  // compared, and the areas are checked by device id.
  std::vector<std::string> kinds;
  for (const auto& device : devices) {
    kinds.push_back(device.kind);
    EXPECT_EQ(device.areas,
              device.id == "mac" ? std::vector<std::string>{"photos"} : std::vector<std::string>{});
  }
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"computer", "passkey"}));

  auth::remove_device(app(), "mac");
  auth::remove_grants(app(), "mac");
  EXPECT_FALSE(auth::device_exists(app(), "mac"));
  EXPECT_FALSE(auth::granted(app(), "mac", "photos"));
  EXPECT_TRUE(auth::device_exists(app(), "phone"));
}

// Linking consults the security log as well as the stored devices. An id with a revocation row, of
// a computer or of a passkey, stays refused, while other events such as an approval do not stand
// in the way.
TEST_F(DeviceStore, LinksAComputerOnlyWhenNothingSpeaksAgainstIt) {
  ASSERT_EQ(auth::add_computer(app(), "linked", "Mac", "k1"), auth::Added::added);
  auth::audit(app(), "device_revoked", "gone");
  auth::audit(app(), "passkey_revoked", "gone too");
  auth::audit(app(), "pairing_approved", "approved");
  struct Case {
    const char* name;
    std::string id;
    std::string key;
    auth::Linked expected;
  };
  // k3 is used for two refused ids in a row, and both must read as revoked. The last row is the
  // one that stores a device, which brings the count to two.
  const Case cases[] = {
      {"same key again", "linked", "k1", auth::Linked::already},
      {"another key", "linked", "k2", auth::Linked::other_key},
      {"revoked computer", "gone", "k3", auth::Linked::revoked},
      {"revoked passkey id", "gone too", "k3", auth::Linked::revoked},
      {"key of another computer", "new", "k1", auth::Linked::duplicate},
      {"other log rows", "approved", "k4", auth::Linked::linked},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(auth::link_computer(app(), item.id, "Mac", item.key), item.expected);
  }
  EXPECT_EQ(auth::computer_key(app(), "approved"), "k4");
  // The attempt with k2 must not have overwritten the key stored first.
  EXPECT_EQ(auth::computer_key(app(), "linked"), "k1");
  // "linked" and "approved" take two places, so counting from 2 fills the store and the next new
  // computer finds it full.
  for (int i = 2; i < auth::kDeviceLimit; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(auth::add_computer(app(), "n" + n, "label", "key" + n), auth::Added::added);
  }
  EXPECT_EQ(auth::link_computer(app(), "late", "Mac", "late"), auth::Linked::full);
}

// A full disk or a broken file is the server's fault, not a stored key: only a
// constraint reads as a duplicate.
TEST_F(DeviceStore, PassesOnErrorsOtherThanAStoredKey) {
  // SQLite accepts a trigger that names a table which does not exist and fails when an insert
  // would fire it. That is a plain SQL error and not a constraint violation, so both calls have to
  // throw instead of reporting a duplicate, and no device may remain.
  app().db.lock()->exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON native_devices BEGIN INSERT INTO missing "
      "VALUES(1); END");
  EXPECT_THROW(auth::add_computer(app(), "n", "Mac", "k"), core::db::Error);
  EXPECT_THROW(auth::link_computer(app(), "n", "Mac", "k"), core::db::Error);
  EXPECT_EQ(auth::device_count(app()), 0);
}

}  // namespace
