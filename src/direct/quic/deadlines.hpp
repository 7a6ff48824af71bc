#pragma once
#include <chrono>
#include <map>
#include <vector>

namespace direct::quic {

// When each of many items needs attention next, ordered by time, so that the
// earliest is found and one item is moved without looking at the others.
// Each item is in it at most once; an item with no deadline is not in it.
template <typename Item>
class Deadlines {
 public:
  using Clock = std::chrono::steady_clock;

  // Sets the item's deadline, replacing the one it had; time_point::max()
  // takes it out.
  void schedule(const Item& item, Clock::time_point at) {
    const auto found = where_.find(item);
    if (found != where_.end()) {
      if (found->second->first == at) return;
      queue_.erase(found->second);
      where_.erase(found);
    }
    if (at == Clock::time_point::max()) return;
    where_.emplace(item, queue_.emplace(at, item));
  }
  void remove(const Item& item) { schedule(item, Clock::time_point::max()); }

  // The earliest deadline; time_point::max() when there is none.
  Clock::time_point next() const {
    return queue_.empty() ? Clock::time_point::max() : queue_.begin()->first;
  }
  // The items due at `now`, earliest first. They stay in until rescheduled.
  std::vector<Item> due(Clock::time_point now) const {
    std::vector<Item> items;
    for (auto it = queue_.begin(); it != queue_.end() && it->first <= now; ++it) {
      items.push_back(it->second);
    }
    return items;
  }
  std::size_t size() const { return queue_.size(); }

 private:
  using Queue = std::multimap<Clock::time_point, Item>;
  Queue queue_;
  std::map<Item, typename Queue::iterator> where_;
};

}  // namespace direct::quic
