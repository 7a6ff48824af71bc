#pragma once
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "core/read_pool.hpp"
#include "core/recent.hpp"

struct App;

// The read pool and the recently opened files of one App (App::reads), reached
// through the functions below.
struct Reads {
  // Enough for the files a few players and speakers fetch at once; each entry
  // holds a descriptor.
  static constexpr std::size_t kRecentFiles = 64;
  static constexpr auto kRecentFor = std::chrono::seconds(1);

  std::shared_mutex mutex;  // shared to find the pool, which every stream request does
  // Held weakly: App::db owns it and drops it when it closes.
  std::weak_ptr<core::db::ReadPool> pool;
  core::RecentFiles files{kRecentFiles, kRecentFor};
};

// Read-only connections beside App::db for the busiest reads (the track and
// album lists, stream lookups, the status counts); App::db stays the one writer
// and keeps its lock order for writes. The pool is attached to App::db when
// first needed and lives as long as that connection.
//
// A lease may lock App::db (the first one of a server does), so it is never
// taken while App::db or a lock ordered before it is held.
core::db::ReadPool::Lease read_lease(App& app);

// The writer and commit count that a lease taken now would start from, read
// without taking one (see core::db::ReadPool::commits): an answer kept under
// them is still the answer while they stay the same. Nothing while no read
// pool is attached yet.
struct ReadStamp {
  std::uint64_t writer = 0;
  std::uint64_t commits = 0;
};
std::optional<ReadStamp> read_stamp(App& app);

// Files of the library opened and checked a moment ago, shared by the routes
// that serve them (see core::RecentFiles): a file is found again only under the
// key and stamp it was kept under, that is, while no write has landed since its
// check and within a second of it.
core::RecentFiles& recent_files(App& app);

// The key and stamp under which a file named `name` (unique among the routes:
// say "track/ID") is kept and found, for a check that starts now; nothing while
// no read pool is attached yet, when nothing is kept.
struct RecentKey {
  std::string key;
  std::uint64_t stamp = 0;
};
// `name` is given in parts, joined in order, so that a caller does not build it
// first only for it to be copied into the key.
std::optional<RecentKey> recent_key(App& app, std::initializer_list<std::string_view> name);
