#include "metadata.hpp"

namespace metadata {

void schema(core::db::Connection& connection) {
  static constexpr std::pair<const char*, const char*> kColumns[] = {
      {"metadata_revision", "INTEGER NOT NULL DEFAULT 0"},
      {"metadata_source", "TEXT NOT NULL DEFAULT 'stored'"},
  };
  for (const auto& [name, declaration] : kColumns) {
    auto exists = connection.prepare(
        "SELECT EXISTS(SELECT 1 FROM pragma_table_info('tracks') WHERE name=?1)");
    exists.bind(1, name);
    exists.step();
    if (exists.integer(0) == 0) {
      // SQLite accepts a new NOT NULL column only with a non-null default.
      connection.exec(std::string("ALTER TABLE tracks ADD COLUMN ") + name + " " + declaration);
    }
  }
}

}  // namespace metadata
