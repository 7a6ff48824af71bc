#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "core/descriptor.hpp"

namespace core {

// Recently made answers by key, kept while their keys and values together stay
// within a fixed number of bytes; the least recently used go first. Safe to share
// between threads.
class RecentBytes {
 public:
  explicit RecentBytes(std::size_t most_bytes) : most_bytes_(most_bytes) {}
  RecentBytes(const RecentBytes&) = delete;
  RecentBytes& operator=(const RecentBytes&) = delete;

  // A copy of the value kept under `key`, which becomes the most recently used.
  std::optional<std::string> find(const std::string& key);
  // Keeps `value` under `key` (replacing what was there) and drops the least
  // recently used until the bound holds again. A pair larger than the whole
  // bound is not kept.
  void keep(const std::string& key, std::string value);
  // Keys and values kept, in bytes.
  std::size_t bytes() const;

 private:
  struct Entry {
    std::string key;
    std::string value;
  };
  void drop(std::list<Entry>::iterator entry);

  const std::size_t most_bytes_;
  mutable std::mutex mutex_;
  std::list<Entry> order_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  std::size_t bytes_ = 0;
};

// Files opened and checked a moment ago, by key, so that requests following one
// another for one file (the byte ranges of a track, the segments a player
// fetches) skip a new open and check. An entry serves only while the caller's
// stamp (the state its check depended on, such as the database's commits) is
// the one it was kept under, and for at most `valid_for` after its check: a
// file replaced or deleted on disk is noticed that much later. Past
// `most_entries` the one checked longest ago goes first, so that finding an
// entry changes nothing and many threads find at once. A hit hands out a shared
// reference to the kept file: its descriptor stays open while any answer still
// sends from it, also after the entry is dropped, and no descriptor is made or
// closed per hit (answers read at explicit offsets, never moving the file's
// position). Safe to share between threads; nothing here blocks on the file
// system.
class RecentFiles {
 public:
  using File = OpenedFile;
  using Clock = std::chrono::steady_clock;

  RecentFiles(std::size_t most_entries, Clock::duration valid_for)
      : most_entries_(most_entries), valid_for_(valid_for) {}
  RecentFiles(const RecentFiles&) = delete;
  RecentFiles& operator=(const RecentFiles&) = delete;

  // The file kept under `key` and `stamp`; nothing when there is none, or it is
  // too old or kept under another stamp (then it is dropped).
  std::shared_ptr<const File> find(const std::string& key, std::uint64_t stamp);
  // Keeps `file` under `key` and `stamp`, checked at `checked`; replaces what
  // was there. A file without a descriptor is not kept.
  void keep(const std::string& key, std::uint64_t stamp, std::shared_ptr<const File> file,
            Clock::time_point checked);
  std::size_t size() const;

 private:
  struct Entry {
    std::string key;
    std::uint64_t stamp = 0;
    Clock::time_point checked;
    std::shared_ptr<const File> file;
  };
  void drop(std::list<Entry>::iterator entry);

  const std::size_t most_entries_;
  const Clock::duration valid_for_;
  mutable std::shared_mutex mutex_;
  std::list<Entry> order_;  // most recently kept first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

}  // namespace core
