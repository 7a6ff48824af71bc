#pragma once
#include <cstddef>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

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

}  // namespace core
