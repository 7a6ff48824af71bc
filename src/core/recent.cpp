/*
 * Two mutex-guarded caches, each a list of entries plus an index from key to list position.
 * Storing first drops any entry under the same key, then drops from the back of the list until the
 * new one fits. The byte-bounded cache moves an entry to the front on a hit, while the file cache
 * leaves its order alone and judges entries by stamp and age.
 */
#include "core/recent.hpp"

namespace core {

std::optional<std::string> RecentBytes::find(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  // Splicing relinks the node without copying it, so the iterator held in the index stays valid.
  order_.splice(order_.begin(), order_, found->second);
  return found->second->value;
}

void RecentBytes::keep(const std::string& key, std::string value) {
  const std::size_t size = key.size() + value.size();
  const std::lock_guard lock(mutex_);
  if (const auto found = index_.find(key); found != index_.end()) drop(found->second);
  // Checked after the old entry is dropped, so an oversized value still removes its predecessor.
  // It also lets the loop below end: an emptied list leaves bytes_ at 0. With a bound of 10 and
  // two entries of 4, adding 5 drops one and leaves 9.
  if (size > most_bytes_) return;
  while (bytes_ + size > most_bytes_) drop(std::prev(order_.end()));
  order_.push_front(Entry{key, std::move(value)});
  index_.emplace(key, order_.begin());
  bytes_ += size;
}

std::size_t RecentBytes::bytes() const {
  const std::lock_guard lock(mutex_);
  return bytes_;
}

void RecentBytes::drop(std::list<Entry>::iterator entry) {
  bytes_ -= entry->key.size() + entry->value.size();
  // The index goes first, because the key is read from the entry that the next line destroys.
  index_.erase(entry->key);
  order_.erase(entry);
}

std::shared_ptr<const RecentFiles::File> RecentFiles::find(const std::string& key,
                                                           std::uint64_t stamp) {
  const auto now = Clock::now();
  {
    const std::shared_lock lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return nullptr;
    const Entry& entry = *found->second;
    if (entry.stamp == stamp && now - entry.checked < valid_for_) return entry.file;
  }
  // Out of date: dropped, unless kept anew meanwhile.
  const std::lock_guard lock(mutex_);
  // Looked up again because the shared lock was released in between, and another thread may have
  // erased or replaced the entry.
  const auto found = index_.find(key);
  if (found != index_.end() &&
      (found->second->stamp != stamp || now - found->second->checked >= valid_for_)) {
    drop(found->second);
  }
  return nullptr;
}

void RecentFiles::keep(const std::string& key, std::uint64_t stamp,
                       std::shared_ptr<const File> file, Clock::time_point checked) {
  // A bound of zero must return here: the loop below would otherwise step back from the end of an
  // empty list.
  if (most_entries_ == 0 || !file || !file->file) return;
  const std::lock_guard lock(mutex_);
  if (const auto found = index_.find(key); found != index_.end()) drop(found->second);
  while (order_.size() >= most_entries_) drop(std::prev(order_.end()));
  order_.push_front(Entry{key, stamp, checked, std::move(file)});
  index_.emplace(key, order_.begin());
}

std::size_t RecentFiles::size() const {
  const std::shared_lock lock(mutex_);
  return order_.size();
}

void RecentFiles::drop(std::list<Entry>::iterator entry) {
  index_.erase(entry->key);
  order_.erase(entry);
}

}  // namespace core
