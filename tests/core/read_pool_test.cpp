// The read-only connections beside the writer: what a lease sees, how many
// exist at once, what a lease leaves behind, and the writer's commit count that
// answers computed once per library state are keyed by.
#include "core/read_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "support/server.hpp"

namespace {

using namespace std::chrono_literals;

std::int64_t count_rows(core::db::Connection& db) {
  auto statement = db.prepare("SELECT count(*) FROM items");
  statement.step();
  return statement.integer(0);
}

struct Database {
  // The file name holds characters that a URI would otherwise take apart.
  Database() : writer(core::db::Connection::open((dir.path() / "a ?#%.sqlite").string())) {
    writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE items(id INTEGER PRIMARY KEY,name TEXT)");
    pool = core::db::ReadPool::attach(writer, 2);
  }
  void insert(std::string_view name) {
    writer.cached("INSERT INTO items(name) VALUES(?1)").bind(1, name).run();
  }
  test::TempDir dir;
  core::db::Connection writer;
  std::shared_ptr<core::db::ReadPool> pool;
};

TEST(ReadPool, ALeaseSeesCommittedRowsAsOfItsStartAndCannotWrite) {
  Database database;
  auto& pool = *database.pool;
  database.insert("Über");
  {
    auto lease = pool.lease();
    EXPECT_EQ(count_rows(*lease), 1);
    // The same functions as the writer: searches fold non-ASCII letters.
    auto folded = lease->prepare("SELECT unicode_lower(name) FROM items");
    ASSERT_TRUE(folded.step());
    EXPECT_EQ(folded.text(0), "über");
    // One read transaction: a commit landing meanwhile stays out of sight.
    database.insert("second");
    EXPECT_EQ(count_rows(*lease), 1);
    EXPECT_THROW(lease->exec("INSERT INTO items(name) VALUES('no')"), core::db::Error);
  }
  auto next = pool.lease();
  EXPECT_EQ(count_rows(*next), 2);
}

TEST(ReadPool, CommitCountMovesOncePerCommitOfItsOwnWriter) {
  Database database;
  Database other;
  auto& pool = *database.pool;
  auto& other_pool = *other.pool;
  const std::uint64_t start = pool.lease().commits();
  EXPECT_NE(pool.lease().writer(), other_pool.lease().writer());

  database.insert("one");
  EXPECT_EQ(pool.lease().commits(), start + 1);
  {
    core::db::Transaction transaction(database.writer);
    database.insert("two");
    database.insert("three");
    EXPECT_EQ(pool.lease().commits(), start + 1) << "nothing is committed yet";
    transaction.commit();
  }
  EXPECT_EQ(pool.lease().commits(), start + 2);
  EXPECT_EQ(count_rows(*pool.lease()), 3);
  // Reads, a rolled-back write and another writer's commits leave the count alone.
  {
    core::db::Transaction abandoned(database.writer);
    database.insert("never");
  }
  count_rows(database.writer);
  other.insert("elsewhere");
  EXPECT_EQ(pool.lease().commits(), start + 2);
}

TEST(ReadPool, AtMostSizeConnectionsAreLentAndAWaiterGetsTheReturnedOne) {
  Database database;
  auto& pool = *database.pool;
  std::optional<core::db::ReadPool::Lease> first(pool.lease());
  auto second = pool.lease();
  std::atomic<bool> got{false};
  auto third = std::async(std::launch::async, [&] {
    auto lease = pool.lease();
    got = true;
    return count_rows(*lease);
  });
  EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
  EXPECT_FALSE(got);
  first.reset();
  EXPECT_EQ(third.get(), 0);
}

TEST(ReadPool, ALeaseLeftMidStatementEndsItsTransaction) {
  Database database;
  for (const char* name : {"a", "b", "c"}) database.insert(name);
  auto pool = core::db::ReadPool::attach(database.writer, 1);  // replaces the first
  // The statement outlives the lease.
  core::db::Statement rows;
  {
    auto lease = pool->lease();
    rows = lease->prepare("SELECT name FROM items ORDER BY id");
    ASSERT_TRUE(rows.step());  // left mid-way, as a reader that threw would leave it
  }
  database.insert("d");
  auto again = pool->lease();  // the same connection, in a new transaction
  EXPECT_EQ(count_rows(*again), 4);
}

TEST(ReadPool, OnlyAWriterWithAFileInWalModeTakesAPool) {
  auto memory = core::db::Connection::open(":memory:");
  EXPECT_THROW(core::db::ReadPool::attach(memory, 2), core::db::Error);
  test::TempDir dir;
  auto journal = core::db::Connection::open((dir.path() / "journal.sqlite").string());
  journal.exec("CREATE TABLE items(id INTEGER PRIMARY KEY)");
  EXPECT_THROW(core::db::ReadPool::attach(journal, 2), core::db::Error);
}

// The pool lives as long as its writer, and a lease keeps it beyond that.
TEST(ReadPool, TheWriterKeepsItsPoolAndALeaseOutlivesBoth) {
  Database database;
  std::weak_ptr<core::db::ReadPool> weak = database.pool;
  database.pool.reset();
  ASSERT_FALSE(weak.expired());
  auto lease = weak.lock()->lease();
  database.writer = core::db::Connection();  // closed
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(count_rows(*lease), 0);
  { auto ended = std::move(lease); }
  EXPECT_TRUE(weak.expired());
}

// The commit hook replaces SQLite's automatic checkpoint; the log must still be
// folded back into the database instead of growing with every commit, also
// while commits follow each other faster than a checkpoint beside them copies.
TEST(ReadPool, TheWriteAheadLogIsStillCheckpointed) {
  Database database;
  auto& pool = *database.pool;
  // Four times the log's checkpoint size, in commits of 64 KiB.
  const std::uint64_t threshold = core::db::ReadPool::kCheckpointPages * 4096ull;
  const std::uint64_t most = core::db::ReadPool::kMostLogPages * 4096ull;
  const std::string blob(64 * 1024, 'x');
  const int commits = static_cast<int>(4 * threshold / blob.size());
  for (int i = 0; i < commits; ++i) database.insert(blob);
  EXPECT_EQ(count_rows(*pool.lease()), commits);
  const auto log = std::filesystem::file_size(database.dir.path() / "a ?#%.sqlite-wal");
  EXPECT_LT(log, most + threshold / 2);
}

}  // namespace
