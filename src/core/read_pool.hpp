#pragma once
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/db.hpp"

namespace core::db {

// A few read-only connections to the database file of one writing connection,
// so that reads run beside each other and beside the writer (the database is in
// WAL mode). At most `size` connections exist; they are opened when first
// needed, and a caller waits while all of them are lent.
//
// The pool also counts the writer's commits. The count moves only after a
// commit has taken place, so a read that starts after seeing a count sees at
// least those commits: answers computed once per state of the tables are kept
// under (writer(), commits()).
class ReadPool : public std::enable_shared_from_this<ReadPool> {
 public:
  // One lent connection inside one read transaction: everything read through it
  // sees the same state of the tables. The transaction ends and the connection
  // goes back when the lease ends.
  class Lease {
   public:
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    ~Lease();
    Connection& operator*() const { return *connection_; }
    Connection* operator->() const { return connection_.get(); }
    // The pool's writer and its commit count, taken before the lease read
    // anything: what the lease sees is at least that new.
    std::uint64_t writer() const { return writer_; }
    std::uint64_t commits() const { return commits_; }

   private:
    friend class ReadPool;
    Lease(std::shared_ptr<ReadPool> pool, std::unique_ptr<Connection> connection,
          std::uint64_t commits);
    std::shared_ptr<ReadPool> pool_;
    std::unique_ptr<Connection> connection_;
    std::uint64_t writer_ = 0;
    std::uint64_t commits_ = 0;
  };

  // A pool beside `writer`, which the caller holds exclusively. From now on the
  // writer counts its commits for the pool, and the pool lives at least as long
  // as the writer stays open (a second pool replaces the first as its counter).
  // The writer's own automatic checkpoint is kept. Throws Error for a writer
  // without a file (a database in memory).
  static std::shared_ptr<ReadPool> attach(Connection& writer, std::size_t size);

  ReadPool(const ReadPool&) = delete;
  ReadPool& operator=(const ReadPool&) = delete;

  // Blocks while every connection is lent. Throws Error when a connection
  // cannot be opened or its transaction cannot begin.
  Lease lease();

  // SQLite's automatic checkpoint is itself a commit hook, which the pool's hook
  // replaces; the pool's hook therefore starts a passive checkpoint once the log
  // holds this many pages. SQLite's own default is 1000 pages; at 8000 (a log of
  // some 32 MiB) a scan's writer copies a page it keeps changing once instead of
  // at every checkpoint, and syncs the file an eighth as often. The checkpoint
  // runs on the blocking pool through a connection of its own, one at a time,
  // beside the writer: the commit that reached the mark does not wait for the
  // copy and its syncs (a tenth of a second for a full log), and neither does
  // the writer's next transaction. A checkpoint beside the writer cannot end the
  // log while commits keep coming, though: once the log holds kMostLogPages, the
  // commit that finds no checkpoint running copies the whole log itself.
  static constexpr int kCheckpointPages = 8000;
  static constexpr int kMostLogPages = 2 * kCheckpointPages;

  // Unique within the process, for every pool made.
  std::uint64_t writer() const { return writer_; }
  std::uint64_t commits() const { return commits_.load(std::memory_order_acquire); }

 private:
  ReadPool(std::string file, std::size_t size);
  static int count_commit(void* pool, sqlite3* connection, const char* database, int frames);
  void give_back(std::unique_ptr<Connection> connection);
  // Copies the log into the database file through checkpointer_ (opened when
  // first needed); runs on the blocking pool while checkpointing_ is set.
  void checkpoint();

  const std::string file_;
  const std::string uri_;
  const std::size_t size_;
  const std::uint64_t writer_;
  std::atomic<std::uint64_t> commits_{0};
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle and lent
  std::atomic<bool> checkpointing_{false};
  std::unique_ptr<Connection> checkpointer_;  // used only by checkpoint()
};

}  // namespace core::db
