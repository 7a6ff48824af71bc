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

#include "core/guarded.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace core::db {

// A failed SQLite call; what() is SQLite's own message.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Null {};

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
  void reset();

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
  // A statement kept for reuse, keyed by its SQL text, reset and cleared.
  Statement& cached(std::string_view sql);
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
  explicit Transaction(Connection& connection);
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
