/*
 * Packs a lease's writer and commit count into one comparable value.
 */
#include "music/revision.hpp"

namespace library {

LibraryState library_state(const core::db::ReadPool::Lease& lease) {
  return LibraryState{lease.writer(), lease.commits()};
}

}  // namespace library
