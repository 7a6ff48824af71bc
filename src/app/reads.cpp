#include "app/reads.hpp"

#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "app/app.hpp"

namespace {

// Enough for the list, stream and status requests that arrive together; more
// waiting readers only queue for a connection.
constexpr std::size_t kReadConnections = 4;

std::shared_ptr<core::db::ReadPool> find_pool(Reads& reads) {
  std::shared_lock lock(reads.mutex);
  return reads.pool.lock();
}

}  // namespace

core::db::ReadPool::Lease read_lease(App& app) {
  std::shared_ptr<core::db::ReadPool> pool = find_pool(app.reads);
  if (!pool) {
    // App::db before the pool's own lock; a second caller waiting here finds the
    // first one's pool.
    auto db = app.db.lock();
    pool = find_pool(app.reads);
    if (!pool) {
      pool = core::db::ReadPool::attach(*db, kReadConnections);
      std::lock_guard lock(app.reads.mutex);
      app.reads.pool = pool;
    }
  }
  return pool->lease();
}

std::optional<ReadStamp> read_stamp(App& app) {
  const std::shared_ptr<core::db::ReadPool> pool = find_pool(app.reads);
  if (!pool) return std::nullopt;
  return ReadStamp{pool->writer(), pool->commits()};
}

core::RecentFiles& recent_files(App& app) {
  return app.reads.files;
}

std::optional<RecentKey> recent_key(App& app, std::initializer_list<std::string_view> name) {
  const std::shared_ptr<core::db::ReadPool> pool = find_pool(app.reads);
  if (!pool) return std::nullopt;
  // The writer first: it is unique in the process, so a replaced pool's files
  // are never found under the new one's key.
  char writer[24];
  const auto written = std::to_chars(writer, writer + sizeof writer, pool->writer());
  std::string key;
  std::size_t length = static_cast<std::size_t>(written.ptr - writer) + 1;
  for (const std::string_view part : name) length += part.size();
  key.reserve(length);
  key.append(writer, written.ptr);
  key += '/';
  for (const std::string_view part : name) key += part;
  return RecentKey{std::move(key), pool->commits()};
}
