#include "core/read_pool.hpp"

#include <sqlite3.h>

#include <utility>

#include <boost/asio/post.hpp>

#include "core/runtime.hpp"

namespace core::db {
namespace {

std::uint64_t next_writer() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// A read-only URI for `file`: every byte but the unreserved ones and "/" is
// escaped, so that "?", "#" and "%" in a path stay part of it.
std::string read_only_uri(const std::string& file) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file:";
  for (const char c : file) {
    const auto byte = static_cast<unsigned char>(c);
    const bool plain = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                       (byte >= '0' && byte <= '9') || c == '/' || c == '-' || c == '.' ||
                       c == '_' || c == '~';
    if (plain) {
      uri.push_back(c);
    } else {
      uri.push_back('%');
      uri.push_back(kHex[byte >> 4]);
      uri.push_back(kHex[byte & 0xf]);
    }
  }
  return uri + "?mode=ro";
}

// The writer keeps its pool alive through a function of its own, whose
// destructor SQLite calls when the writer closes (or the pool is replaced).
void no_result(sqlite3_context* context, int, sqlite3_value**) {
  sqlite3_result_null(context);
}

void release_pool(void* holder) {
  delete static_cast<std::shared_ptr<ReadPool>*>(holder);
}

}  // namespace

ReadPool::Lease::Lease(std::shared_ptr<ReadPool> pool, std::unique_ptr<Connection> connection,
                       std::uint64_t commits)
    : pool_(std::move(pool)),
      connection_(std::move(connection)),
      writer_(pool_->writer_),
      commits_(commits) {}

ReadPool::Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(connection_));
}

ReadPool::ReadPool(std::string file, std::size_t size)
    : file_(std::move(file)), uri_(read_only_uri(file_)), size_(size), writer_(next_writer()) {}

std::shared_ptr<ReadPool> ReadPool::attach(Connection& writer, std::size_t size) {
  sqlite3* handle = writer.handle();
  const char* file = sqlite3_db_filename(handle, "main");
  if (file == nullptr || *file == '\0') throw Error("the database has no file to read beside");
  {
    // Finished before the function is made: SQLite refuses to replace one
    // while a statement of the connection is running.
    auto mode = writer.prepare("PRAGMA journal_mode");
    if (!mode.step() || mode.text(0) != "wal") {
      throw Error("reading beside the writer needs the database in WAL mode");
    }
  }
  std::shared_ptr<ReadPool> pool(new ReadPool(file, size));
  // On failure SQLite itself calls release_pool.
  const int code = sqlite3_create_function_v2(handle, "vorlin_read_pool", 0, SQLITE_UTF8,
                                              new std::shared_ptr<ReadPool>(pool), no_result,
                                              nullptr, nullptr, release_pool);
  if (code != SQLITE_OK) throw Error(sqlite3_errmsg(handle), code);
  sqlite3_wal_hook(handle, count_commit, pool.get());
  return pool;
}

int ReadPool::count_commit(void* pool, sqlite3* connection, const char* database, int frames) {
  auto* self = static_cast<ReadPool*>(pool);
  self->commits_.fetch_add(1, std::memory_order_acq_rel);
  if (frames < kCheckpointPages || self->checkpointing_.exchange(true)) return SQLITE_OK;
  if (frames < kMostLogPages) {
    boost::asio::post(blocking_pool(), [held = self->shared_from_this()] { held->checkpoint(); });
    return SQLITE_OK;
  }
  // Writes outran the checkpoints beside them: this one copies every page the
  // log holds, so that the next transaction starts the log afresh.
  sqlite3_wal_checkpoint(connection, database);
  self->checkpointing_.store(false);
  return SQLITE_OK;
}

void ReadPool::checkpoint() {
  try {
    if (!checkpointer_) {
      auto connection = std::make_unique<Connection>(Connection::open(file_));
      // The same syncs as the writer's: the log before the copy, the file after.
      connection->exec("PRAGMA synchronous=NORMAL;PRAGMA journal_mode");
      checkpointer_ = std::move(connection);
    }
    // Passive: it copies what no reader still needs and never waits for a lock.
    sqlite3_wal_checkpoint_v2(checkpointer_->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr,
                              nullptr);
  } catch (const Error&) {
    checkpointer_.reset();  // opened again at the next mark
  }
  checkpointing_.store(false);
}

ReadPool::Lease ReadPool::lease() {
  std::unique_ptr<Connection> connection;
  {
    std::unique_lock lock(mutex_);
    returned_.wait(lock, [this] { return !idle_.empty() || open_ < size_; });
    if (!idle_.empty()) {
      connection = std::move(idle_.back());
      idle_.pop_back();
    } else {
      ++open_;  // this slot is ours; freed again below when the open fails
    }
  }
  if (!connection) {
    try {
      connection = std::make_unique<Connection>(Connection::open(uri_));
    } catch (...) {
      give_back(nullptr);
      throw;
    }
  }
  // The count is taken before the transaction reads anything (see above).
  const std::uint64_t counted = commits();
  Lease lease(shared_from_this(), std::move(connection), counted);
  lease->cached("BEGIN").run();
  return lease;
}

// Ends the lease's transaction and keeps the connection for the next lease; a
// connection whose transaction cannot end is closed instead. Nothing (a failed
// open) only frees the slot.
void ReadPool::give_back(std::unique_ptr<Connection> connection) {
  if (connection) {
    // A statement left mid-way would keep the transaction open.
    connection->settle();
    if (!sqlite3_get_autocommit(connection->handle())) {
      try {
        connection->cached("COMMIT").run();
      } catch (const Error&) {
        connection.reset();
      }
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (connection) {
      idle_.push_back(std::move(connection));
    } else {
      --open_;
    }
  }
  returned_.notify_one();
}

}  // namespace core::db
