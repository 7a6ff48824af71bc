#pragma once
#include <cstdint>

#include "core/read_pool.hpp"

// Which state of the library a read sees, for answers computed once per state
// (the album catalogue, track counts).
namespace library {

// The writing connection and the transactions it had committed before the read
// began. Every write of the server goes through that one connection, so while
// both stay the same, so do the tables.
struct LibraryState {
  std::uint64_t writer = 0;
  std::uint64_t commits = 0;
  bool operator==(const LibraryState&) const = default;
};

// The state a lease of App::reads starts from. What the lease reads is at least
// that new: an answer that also holds a write landing meanwhile is kept under
// the older state, which reads starting after that write no longer ask for.
LibraryState library_state(const core::db::ReadPool::Lease& lease);

}  // namespace library
