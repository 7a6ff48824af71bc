#pragma once
#include <cstdint>
#include <string>

#include "core/db.hpp"

// Which state of the library a connection sees, for answers computed once per
// state (the album catalogue, track counts).
namespace library {

// The rows the connection has changed so far and SQLite's data_version, which
// moves whenever another connection commits. While both stay the same, so do
// the tables: every write of the server goes through its one connection.
struct LibraryState {
  std::int64_t changes = 0;
  std::int64_t data_version = 0;
  bool operator==(const LibraryState&) const = default;
};

// Both read on `db`, which the caller holds locked.
LibraryState library_state(core::db::Connection& db);

// The file of the main database of `db`; empty for one in memory.
std::string database_file(core::db::Connection& db);

}  // namespace library
