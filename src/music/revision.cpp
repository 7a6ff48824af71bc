#include "music/revision.hpp"

namespace library {

LibraryState library_state(core::db::Connection& db) {
  auto& statement =
      db.cached("SELECT total_changes(),(SELECT data_version FROM pragma_data_version)");
  if (!statement.step()) throw core::db::Error("the library state gave no row");
  const LibraryState state{statement.integer(0), statement.integer(1)};
  statement.reset();
  return state;
}

std::string database_file(core::db::Connection& db) {
  auto& statement = db.cached("SELECT file FROM pragma_database_list WHERE name='main'");
  std::string file = statement.step() ? statement.text(0) : std::string();
  statement.reset();
  return file;
}

}  // namespace library
