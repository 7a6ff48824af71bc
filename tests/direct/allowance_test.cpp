// The monthly relay allowance against a temporary database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/db.hpp"
#include "direct/allowance.hpp"
#include "direct/signal/signal.hpp"
#include "support/home.hpp"

namespace {

namespace allowance = direct::allowance;

// An SQL expression, not a value: it is spliced unquoted into statements, and SQLite works it out
// in UTC when they run.
constexpr const char* kThisMonth = "strftime('%Y-%m','now')";

// Turns the outcome into text so that a table can compare it: empty for an accepted charge,
// otherwise the exception's message. Catching std::exception lets database errors be compared in
// the same way as refusals.
std::string refusal(allowance::Meter& meter, App& app, std::uint64_t bytes) {
  try {
    meter.charge(app, bytes);
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

// Reads 0 both for a missing row and for a row holding 0; a test that must tell them apart counts
// rows instead.
std::int64_t used(auth_test::Home& home) {
  return home.count(std::string("SELECT COALESCE((SELECT bytes FROM relay_allowance WHERE month=") +
                    kThisMonth + "),0)");
}

// The connection is back in autocommit mode: no transaction was left open.
void expect_no_open_transaction(auth_test::Home& home) {
  // SQLite rejects BEGIN inside an open transaction, so a charge that left one behind makes this
  // statement fail.
  EXPECT_NO_THROW(home.exec("BEGIN; ROLLBACK;"));
}

TEST(RelayAllowance, FreshDatabaseAndANewMonth) {
  auth_test::Home home;
  const nlohmann::json fresh = allowance::snapshot(*home);
  // nlohmann::json keeps object keys sorted, which makes the dumped text stable enough to compare
  // whole.
  EXPECT_EQ(
      fresh.dump(),
      R"({"enabled":true,"limit_bytes":200000000000,"meter":"application_bytes_plus_25_percent",)"
      R"("period":"calendar_month_utc","provider_bill_cap":false,"remaining_bytes":200000000000,)"
      R"("reservation_bytes":1048576,"used_bytes":0})");
  EXPECT_TRUE(allowance::allowed(*home));
  // Last month's use stays in its row and does not count now.
  home.exec("INSERT INTO relay_allowance VALUES('2000-01',5000)");
  EXPECT_EQ(allowance::snapshot(*home)["used_bytes"], 0);
  EXPECT_EQ(home.count("SELECT bytes FROM relay_allowance WHERE month='2000-01'"), 5000);

  // The limit still has room here; the switch alone makes relaying not allowed.
  allowance::set_policy(*home, false, 1000);
  EXPECT_FALSE(allowance::allowed(*home));
  allowance::set_policy(*home, true, 1000);
  // A plain INSERT works because taking a snapshot adds no row for the current month. With 1500
  // used of 1000, the remainder is shown as 0, not as -500.
  home.exec(std::string("INSERT INTO relay_allowance VALUES(") + kThisMonth + ",1500)");
  const nlohmann::json over = allowance::snapshot(*home);
  EXPECT_EQ(over["remaining_bytes"], 0) << "a lower limit than the use leaves nothing";
  EXPECT_FALSE(allowance::allowed(*home));
}

// A reservation costs five quarters of its size: 1048576 reserved bytes are charged as 1310720.
// When less is left, the reservation shrinks to four fifths of the rest, rounded down, and its
// charge is rounded up: 7 left gives 5 reserved, and 6.25 becomes 7.
TEST(RelayAllowance, ChargesReserveInBlocks) {
  struct Case {
    const char* name;
    std::uint64_t limit;
    std::uint64_t chunk;
    const char* refusal;
    std::int64_t charged;  // the month's bytes afterwards
    // What the meter still holds after the chunk was taken out of the new reservation, for example
    // 1048576 - 16384 = 1032192.
    std::uint64_t reserved;
  };
  const Case cases[] = {
      {"plenty left", 200000000000, 16384, "", 1310720, 1048576 - 16384},
      {"nothing to charge", 1000, 0, "", 0, 0},
      {"1000 left covers only 800", 1000, 1000, "Monthly relay allowance reached", 0, 0},
      {"1000 left, an 800-byte chunk", 1000, 800, "", 1000, 0},
      {"a reservation of 5 charges 7", 7, 5, "", 7, 0},
      {"a chunk above one block", 200000000000, 1048577, "Monthly relay allowance reached", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth_test::Home home;
    allowance::set_policy(*home, true, c.limit);
    allowance::Meter meter;
    EXPECT_EQ(refusal(meter, *home, c.chunk), c.refusal);
    EXPECT_EQ(used(home), c.charged);
    EXPECT_EQ(meter.reserved(), c.reserved);
  }
}

// One block of 1048576 bytes holds exactly 64 chunks of 16384: one is charged before the switch
// and 63 after it.
TEST(RelayAllowance, ReservedBytesNeedNoDatabase) {
  auth_test::Home home;
  allowance::Meter meter;
  meter.charge(*home, 16384);
  // Switching relaying off shows where the database is read: 63 more chunks come
  // from the reservation, the 65th needs a new one and is refused.
  allowance::set_policy(*home, false, 200000000000);
  for (int i = 0; i < 63; ++i) ASSERT_EQ(refusal(meter, *home, 16384), "") << i;
  EXPECT_EQ(meter.reserved(), 0u);
  EXPECT_EQ(refusal(meter, *home, 16384), "Encrypted relay is paused in Settings");
  // Still the price of a single block: the refused charge added nothing.
  EXPECT_EQ(used(home), 1310720);
  expect_no_open_transaction(home);
}

// The triggers make a charge fail at different steps, and after each failure neither a row, a
// reservation nor a transaction may remain.
TEST(RelayAllowance, EveryFailureRollsBack) {
  struct Case {
    const char* name;
    const char* setup;  // run after the tables exist
    const char* refusal;
  };
  // RAISE(ABORT) and RAISE(FAIL) end the statement but leave the surrounding transaction open, so
  // charge has to roll it back itself. In the "meanwhile" case the month's row has already been
  // made and filled up to the limit when the refusal comes.
  const Case cases[] = {
      {"paused", "UPDATE relay_policy SET enabled=0", "Encrypted relay is paused in Settings"},
      // Another charge took the rest between the reading and the charge.
      {"limit reached meanwhile",
       "CREATE TRIGGER meanwhile AFTER INSERT ON relay_allowance BEGIN UPDATE relay_allowance "
       "SET bytes=(SELECT limit_bytes FROM relay_policy) WHERE month=NEW.month; END",
       "Monthly relay allowance reached. Direct and local playback remain available"},
      {"the new month's row fails",
       "CREATE TRIGGER broken BEFORE INSERT ON relay_allowance BEGIN SELECT RAISE(ABORT,'disk "
       "trouble'); END",
       "disk trouble"},
      {"the charge fails after the row was made",
       "CREATE TRIGGER broken BEFORE UPDATE ON relay_allowance BEGIN SELECT RAISE(FAIL,'disk "
       "trouble'); END",
       "disk trouble"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth_test::Home home;
    allowance::snapshot(*home);  // creates the tables
    home.exec(c.setup);
    allowance::Meter meter;
    EXPECT_EQ(refusal(meter, *home, 16384), c.refusal);
    EXPECT_EQ(meter.reserved(), 0u);
    EXPECT_EQ(home.count("SELECT count(*) FROM relay_allowance"), 0) << "the row was rolled back";
    expect_no_open_transaction(home);
  }
}

// The threads share the database and the counter, while each has a meter of its own, so the limit
// can be held only through the database.
TEST(RelayAllowance, ConcurrentChargesStayWithinTheLimit) {
  auth_test::Home home;
  // Room for three whole blocks and part of a fourth.
  const std::uint64_t limit = 3 * 1310720 + 500000;
  allowance::set_policy(*home, true, limit);
  std::atomic<std::uint64_t> relayed{0};
  std::vector<std::thread> streams;
  for (int i = 0; i < 16; ++i) {
    streams.emplace_back([&] {
      allowance::Meter meter;
      // The loop has no other way out than the refusal. A different exception would leave the
      // thread function and end the whole test program.
      try {
        for (;;) {
          meter.charge(*home, 16384);
          relayed += 16384;
        }
      } catch (const direct::Error&) {
        // The allowance is used up for this stream.
      }
    });
  }
  // The threads hold references to locals of this test, and the totals are final only after the
  // join.
  for (auto& stream : streams) stream.join();
  const std::int64_t charged = used(home);
  EXPECT_LE(static_cast<std::uint64_t>(charged), limit);
  EXPECT_GE(static_cast<std::uint64_t>(charged), 3u * 1310720);
  // Every relayed byte was paid for at 125 %.
  EXPECT_LE(relayed.load() * 5 / 4, static_cast<std::uint64_t>(charged));
  expect_no_open_transaction(home);
}

}  // namespace
