#include "core/recent.hpp"

namespace core {

std::optional<std::string> RecentBytes::find(const std::string& key) {
  const std::lock_guard lock(mutex_);
  const auto found = index_.find(key);
  if (found == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, found->second);
  return found->second->value;
}

void RecentBytes::keep(const std::string& key, std::string value) {
  const std::size_t size = key.size() + value.size();
  const std::lock_guard lock(mutex_);
  if (const auto found = index_.find(key); found != index_.end()) drop(found->second);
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
  index_.erase(entry->key);
  order_.erase(entry);
}

}  // namespace core
