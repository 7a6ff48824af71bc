// The writer's statements leave no read open: a kept statement is reset when
// its scope ends, also when its user throws, and every statement of a guarded
// connection is reset when its lock is released.
#include "core/db.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "core/guarded.hpp"
#include "support/temp.hpp"

namespace {

struct Database {
  Database() : writer(core::db::Connection::open(path)) {
    writer.lock()->exec(
        "PRAGMA journal_mode=WAL;CREATE TABLE items(id INTEGER PRIMARY KEY);"
        "INSERT INTO items VALUES(1),(2)");
  }
  // Another writer on the file (the owner's sqlite3, a backup tool) writes a row
  // and checkpoints the whole log; false when a read left open holds it back.
  bool second_writer_checkpoints() {
    auto other = core::db::Connection::open(path);
    other.exec("PRAGMA busy_timeout=100;INSERT INTO items(id) VALUES(NULL)");
    auto checkpoint = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    return checkpoint.step() && checkpoint.integer(0) == 0;
  }
  test::TempDir dir;
  const std::string path = (dir.path() / "library.sqlite").string();
  core::Guarded<core::db::Connection> writer;
};

TEST(WriterStatements, NoReadStaysOpenPastItsScopeOrTheLock) {
  Database database;
  core::db::Connection& bare = *database.writer.lock();  // used here without the lock
  {
    // The probe itself: a statement still mid-row holds the checkpoint back.
    auto rows = bare.prepare("SELECT id FROM items");
    ASSERT_TRUE(rows.step());
    EXPECT_FALSE(database.second_writer_checkpoints());
  }
  EXPECT_TRUE(database.second_writer_checkpoints());

  try {
    auto rows = bare.cached("SELECT id FROM items");
    ASSERT_TRUE(rows.step());
    throw std::runtime_error("a reader that fails mid-row");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(database.second_writer_checkpoints()) << "a kept statement left by a throw";

  core::db::Statement outliving;
  {
    auto db = database.writer.lock();
    outliving = db->prepare("SELECT id FROM items");
    ASSERT_TRUE(outliving.step());
  }
  EXPECT_TRUE(database.second_writer_checkpoints()) << "a statement past the lock";
  EXPECT_THROW(database.writer.with([&](core::db::Connection& db) {
    outliving = db.prepare("SELECT id FROM items");
    outliving.step();
    throw std::runtime_error("a holder that fails mid-row");
  }),
               std::runtime_error);
  EXPECT_TRUE(database.second_writer_checkpoints()) << "a statement past a failed holder";

  // The writer's next write lands on the other writer's rows.
  database.writer.lock()->exec("INSERT INTO items(id) VALUES(NULL)");
  auto count = database.writer.lock()->prepare("SELECT count(*) FROM items");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 8);

  // Closed under its lock, as shutdown closes it: the release finds nothing to reset.
  *database.writer.lock() = core::db::Connection();
}

TEST(WriterStatements, ErrorsCarryTheirResultCode) {
  Database database;
  auto db = database.writer.lock();
  db->exec(
      "CREATE TABLE unique_names(name TEXT UNIQUE NOT NULL);INSERT INTO unique_names VALUES('a')");
  const struct {
    const char* sql;
    bool constraint;
  } cases[] = {
      {"INSERT INTO unique_names VALUES('a')", true},
      {"INSERT INTO unique_names VALUES(NULL)", true},
      {"SELECT abs(-9223372036854775807 - 1)", false},
      {"SELECT * FROM no_such_table", false},
  };
  for (const auto& [sql, constraint] : cases) {
    SCOPED_TRACE(sql);
    try {
      db->prepare(sql).run();
      ADD_FAILURE() << "no error";
    } catch (const core::db::Error& error) {
      EXPECT_EQ(error.constraint(), constraint);
      EXPECT_NE(error.code(), 0);
    }
  }
}

}  // namespace
