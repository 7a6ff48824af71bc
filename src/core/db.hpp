#pragma once
#include <chrono>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/guarded.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace core::db {

// A failed SQLite call; what() is SQLite's own message, code() its extended
// result code. An error of our own about what a row holds is a plain SQLite error.
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& message);
  Error(const std::string& message, int code);
  int code() const { return code_; }
  // A constraint refused the write: a UNIQUE, NOT NULL, CHECK or foreign key,
  // or a trigger's RAISE.
  bool constraint() const;

 private:
  int code_;
};

struct Null {};

// Text bound without a copy: the caller keeps its bytes alive and unchanged until
// the statement is reset (which clears its bindings). For rows written by the
// thousand, where copying every text costs a fair part of the insert.
struct Held {
  std::string_view text;
};

// A prepared statement that finalizes itself. Parameters are numbered from 1.
class Statement {
 public:
  Statement() = default;
  Statement(sqlite3* connection, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  Statement& bind(int index, Null);
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) {
    return bind(index, std::string_view(text));
  }
  Statement& bind(int index, const std::optional<std::string>& text);
  Statement& bind(int index, Held text);
  Statement& bind_blob(int index, std::string_view bytes);

  // Binds every argument in order to ?1, ?2, ...
  template <class... Values>
  Statement& bind_all(const Values&... values) {
    int index = 0;
    (bind(++index, values), ...);
    return *this;
  }

  // Advances; true while a row is available.
  bool step();
  // Runs a statement that returns no rows (or ignores them) to completion.
  void run();
  // Makes the statement reusable and clears its bindings.
  void reset() noexcept;

  bool is_null(int column) const;
  // Whether the column holds an integer or a floating-point value.
  bool is_number(int column) const;
  std::int64_t integer(int column) const;
  double real(int column) const;
  std::string text(int column) const;
  std::optional<std::string> optional_text(int column) const;

 private:
  sqlite3_stmt* statement_ = nullptr;
  sqlite3* connection_ = nullptr;
};

// A kept statement of a connection, lent for one use: it is reset and its
// bindings cleared when the handle goes out of scope, also when its user throws,
// so that no statement is left mid-way holding a read open.
class CachedStatement {
 public:
  explicit CachedStatement(Statement& statement) : statement_(&statement) {}
  CachedStatement(CachedStatement&& other) noexcept
      : statement_(std::exchange(other.statement_, nullptr)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement() {
    if (statement_) statement_->reset();
  }

  operator Statement&() { return *statement_; }
  operator const Statement&() const { return *statement_; }

  template <class Value>
  Statement& bind(int index, const Value& value) {
    return statement_->bind(index, value);
  }
  Statement& bind_blob(int index, std::string_view bytes) {
    return statement_->bind_blob(index, bytes);
  }
  template <class... Values>
  Statement& bind_all(const Values&... values) {
    return statement_->bind_all(values...);
  }
  bool step() { return statement_->step(); }
  void run() { statement_->run(); }
  // For another run within the same scope.
  void reset() noexcept { statement_->reset(); }
  bool is_null(int column) const { return statement_->is_null(column); }
  bool is_number(int column) const { return statement_->is_number(column); }
  std::int64_t integer(int column) const { return statement_->integer(column); }
  double real(int column) const { return statement_->real(column); }
  std::string text(int column) const { return statement_->text(column); }
  std::optional<std::string> optional_text(int column) const {
    return statement_->optional_text(column);
  }

 private:
  Statement* statement_;
};

// The one SQLite connection; move-only, closed on destruction.
class Connection {
 public:
  Connection() = default;
  // Read-write, created if missing, URI names allowed, without SQLite's own mutex
  // (callers serialise all use); extended result codes on, busy timeout 5000 ms.
  static Connection open(const std::string& path);
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  ~Connection();

  // Runs one or more statements without parameters.
  void exec(std::string_view sql);
  Statement prepare(std::string_view sql);
  // A statement kept for reuse, keyed by its SQL text, lent until the handle's
  // scope ends.
  CachedStatement cached(std::string_view sql);
  // Resets every statement left mid-way, ending any read it held open. The
  // connection's lock (see Guarded) and the read pool's lease call it on release.
  void settle() noexcept;
  std::int64_t last_insert_rowid() const;
  std::int64_t changes() const;
  sqlite3* handle() const { return connection_; }
  explicit operator bool() const { return connection_ != nullptr; }

 private:
  sqlite3* connection_ = nullptr;
  std::unique_ptr<std::unordered_map<std::string, Statement>> cache_;
};

// BEGIN IMMEDIATE; rolls back unless committed.
class Transaction {
 public:
  // Immediate takes the write lock at once; deferred takes it at the first write.
  enum class Begin { kImmediate, kDeferred };
  explicit Transaction(Connection& connection, Begin begin = Begin::kImmediate);
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();
  void commit();

 private:
  Connection& connection_;
  bool open_ = true;
};

// Runs `each(connection, item)` for every one of `items` on the writer, in
// transactions that each end once they have held the writer's lock for `hold`:
// a long batch of writes makes other writers wait at most that long. A failure
// rolls back the transaction it happened in and is thrown.
template <class Items, class Each>
void in_short_transactions(Guarded<Connection>& writer, const Items& items,
                           std::chrono::steady_clock::duration hold, Each each) {
  auto next = std::begin(items);
  while (next != std::end(items)) {
    auto connection = writer.lock();
    const auto began = std::chrono::steady_clock::now();
    Transaction transaction(*connection);
    do {
      each(*connection, *next);
      ++next;
    } while (next != std::end(items) && std::chrono::steady_clock::now() - began < hold);
    transaction.commit();
  }
}

// Escapes "\", "%" and "_" with "\" for a LIKE pattern used with ESCAPE '\'.
std::string like_escape(std::string_view text);

}  // namespace core::db
