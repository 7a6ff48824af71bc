#include "app/reads.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "app/app.hpp"

namespace {

// Enough for the list, stream and status requests that arrive together; more
// waiting readers only queue for a connection.
constexpr std::size_t kReadConnections = 4;

// Enough for the files a few players and speakers fetch at once; each entry
// holds a descriptor.
constexpr std::size_t kRecentFiles = 64;
constexpr auto kRecentFor = std::chrono::seconds(1);

// The pool of each App, held weakly: App::db owns it and drops it when it
// closes, so an App made later at the same address finds nothing here.
struct Pools {
  std::shared_mutex mutex;  // shared to find a pool, which every stream request does
  std::map<const App*, std::weak_ptr<core::db::ReadPool>> pools;
};

Pools& pools() {
  static Pools registry;
  return registry;
}

std::shared_ptr<core::db::ReadPool> find_pool(Pools& registry, const App& app) {
  std::shared_lock lock(registry.mutex);
  const auto found = registry.pools.find(&app);
  return found == registry.pools.end() ? nullptr : found->second.lock();
}

}  // namespace

core::db::ReadPool::Lease read_lease(App& app) {
  Pools& registry = pools();
  std::shared_ptr<core::db::ReadPool> pool = find_pool(registry, app);
  if (!pool) {
    // App::db before the registry; a second caller waiting here finds the
    // first one's pool.
    auto db = app.db.lock();
    pool = find_pool(registry, app);
    if (!pool) {
      pool = core::db::ReadPool::attach(*db, kReadConnections);
      std::lock_guard lock(registry.mutex);
      std::erase_if(registry.pools, [](const auto& entry) { return entry.second.expired(); });
      registry.pools[&app] = pool;
    }
  }
  return pool->lease();
}

core::RecentFiles& recent_files() {
  static core::RecentFiles files(kRecentFiles, kRecentFor);
  return files;
}

std::optional<RecentKey> recent_key(App& app, std::string_view name) {
  const std::shared_ptr<core::db::ReadPool> pool = find_pool(pools(), app);
  if (!pool) return std::nullopt;
  // The writer first: it is unique in the process, so two Apps never share a key.
  std::string key = std::to_string(pool->writer());
  key += '/';
  key += name;
  return RecentKey{std::move(key), pool->commits()};
}
