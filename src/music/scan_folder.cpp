#include "music/scan_folder.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "music/scan_read.hpp"

namespace library {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Look-ups per read transaction, and the files one step of the walk finds.
constexpr std::size_t kLookupBatch = 512;
// Rows handed to the writer at once when it is free.
constexpr std::size_t kStoreBatch = 256;
// While reads lag, rows still reach the track list this often, but never one
// commit per row.
constexpr std::chrono::milliseconds kStoreDelay{200};
// How long one read job goes on taking queued files. A job per file would pay a
// hand-over to the pool and back for every file, which a loaded machine makes
// longer than the read itself; a reading waits at most this long (and one slow
// file) to reach the writer.
constexpr std::chrono::milliseconds kReadSlice{50};

// A timer that never expires by itself serves as an event: cancel() wakes whoever
// waits on it. The stages run one at a time on one executor, so a stage tests
// what it waits for and starts waiting with no other stage in between: no
// wake-up is lost.
asio::awaitable<void> wait_on(asio::steady_timer& timer) {
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The changed files waiting for a reader: the walk adds them on the scan's
// executor, the read jobs take them on the pool.
class ReadQueue {
 public:
  struct Work {
    std::size_t position = 0;
    std::string path;
  };

  void add(std::vector<Work> works) {
    std::lock_guard lock(mutex_);
    for (Work& work : works) queue_.push_back(std::move(work));
  }

  std::optional<Work> take() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    Work work = std::move(queue_.front());
    queue_.pop_front();
    return work;
  }

  bool empty() const {
    std::lock_guard lock(mutex_);
    return queue_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<Work> queue_;
};

class FolderScan {
 public:
  FolderScan(std::shared_ptr<App> app, std::string root, StopWhen stop,
             const asio::any_io_executor& executor)
      : app_(std::move(app)),
        root_(std::move(root)),
        stop_(stop),
        walker_(root_, stop),
        work_arrived_(executor, Clock::time_point::max()),
        reading_done_(executor, Clock::time_point::max()) {}

  asio::awaitable<FolderResult> run() {
    auto open_folder = [root = root_] { return std::optional<TagReader>(std::in_place, root); };
    reader_ = co_await core::blocking(open_folder);
    const unsigned readers = std::max(1u, std::thread::hardware_concurrency());
    // Each stage waits for the blocking job it started, so none outlives this
    // object, even when one of them fails and the others are cancelled.
    co_await (walk_stage() && read_stages(readers) && write_stage());
    FolderResult result;
    result.stopped = stopped_;
    result.found_files = files_ > 0;
    if (!stopped_ && walker_.complete()) {
      auto remove_gone = [&app = *app_, &root = root_, &items = items_, owned = owned_] {
        return purge(app, root, items, owned);
      };
      const Purge purged = co_await core::blocking(remove_gone);
      if (purged == Purge::kNothingFound) {
        warnings_.emplace_back(items_.size(), drive_unavailable(root_));
      }
    }
    result.warnings = std::move(warnings_);
    co_return result;
  }

 private:
  // The walk, a step at a time; the look-ups of one step's files run beside the
  // walk of the next step, and their changed files go to the readers.
  asio::awaitable<void> walk_stage() {
    WalkStep step = WalkStep::kMore;
    std::vector<Lookup> unlooked;
    while (!stopped_ && (step == WalkStep::kMore || !unlooked.empty())) {
      const std::vector<Lookup> batch = std::exchange(unlooked, {});
      std::vector<Item> found;
      auto walk_on = [&walker = walker_, &found] { return walker.walk(kLookupBatch, found); };
      auto look_up = [&app = *app_, &root = root_, &batch] {
        return look_up_batch(app, root, batch);
      };
      Looked looked;
      if (step == WalkStep::kMore && !batch.empty()) {
        std::tuple<WalkStep, Looked> both =
            co_await (core::blocking(walk_on) && core::blocking(look_up));
        step = std::get<0>(both);
        looked = std::move(std::get<1>(both));
      } else if (step == WalkStep::kMore) {
        step = co_await core::blocking(walk_on);
      } else {
        looked = co_await core::blocking(look_up);
      }
      owned_ += looked.owned;
      if (!looked.changed.empty()) {
        std::vector<ReadQueue::Work> works;
        works.reserve(looked.changed.size());
        for (std::size_t position : looked.changed)
          works.push_back({position, items_[position].path});
        queue_.add(std::move(works));
        work_arrived_.cancel();
      }
      for (Item& item : found) {
        const std::size_t position = items_.size();
        if (item.is_file) {
          ++files_;
          unlooked.push_back({position, item.id, item.size, item.modified});
        } else {
          warnings_.emplace_back(position, item.warning);
        }
        items_.push_back(std::move(item));
      }
      if (step == WalkStep::kStopped) stop();
    }
    walked_ = true;
    work_arrived_.cancel();
    reading_done_.cancel();
  }

  // One reader: read jobs of queued files, as soon as some are queued.
  asio::awaitable<void> read_stage() {
    auto read_some = [&queue = queue_, &reader = *reader_, &stop = stop_] {
      std::vector<Reading> readings;
      const auto start = Clock::now();
      while (!stop.requested() && Clock::now() - start < kReadSlice) {
        std::optional<ReadQueue::Work> work = queue.take();
        if (!work) break;
        readings.push_back(reader.read(work->position, work->path));
      }
      return readings;
    };
    while (!stopped_) {
      if (stop_.requested()) {
        stop();
        break;
      }
      if (queue_.empty()) {
        if (walked_) break;
        co_await wait_on(work_arrived_);
        continue;
      }
      ++reading_;
      std::vector<Reading> readings = co_await core::blocking(read_some);
      --reading_;
      for (Reading& reading : readings) finished_.push_back(std::move(reading));
      reading_done_.cancel();
    }
  }

  asio::awaitable<void> read_stages(unsigned count) {
    if (count <= 1) {
      co_await read_stage();
    } else {
      co_await (read_stage() && read_stages(count - 1));
    }
  }

  // The one writer: finished readings are stored in batches when a batch is
  // full or due, and all of them once the reads are over. Readings come in the
  // order they finish, so one slow file holds back no other file's row.
  asio::awaitable<void> write_stage() {
    std::vector<Row> batch;
    Clock::time_point batch_start;
    while (!stopped_) {
      if (stop_.requested()) {
        stop();
        break;
      }
      std::vector<Reading> finished = std::exchange(finished_, {});
      for (Reading& reading : finished) {
        if (batch.empty()) batch_start = Clock::now();
        const Item& item = items_[reading.position];
        batch.push_back(Row{reading.position, item.id, item.path, item.size, item.modified,
                            std::move(reading)});
      }
      const bool last = walked_ && queue_.empty() && reading_ == 0;
      const bool due = batch.size() >= kStoreBatch || Clock::now() - batch_start > kStoreDelay;
      if (!batch.empty() && (last || due)) {
        auto store = [&app = *app_, &root = root_, rows = std::exchange(batch, {})] {
          return store_rows(app, root, rows);
        };
        Warnings stored = co_await core::blocking(store);
        for (auto& warning : stored) warnings_.push_back(std::move(warning));
        continue;
      }
      if (last) break;
      reading_done_.expires_at(batch.empty() ? Clock::time_point::max()
                                             : batch_start + kStoreDelay);
      co_await wait_on(reading_done_);
    }
  }

  // Ends every stage where it is: the folder's rows stay as they are.
  void stop() {
    stopped_ = true;
    work_arrived_.cancel();
    reading_done_.cancel();
  }

  const std::shared_ptr<App> app_;
  const std::string root_;
  const StopWhen stop_;
  Walker walker_;
  std::optional<TagReader> reader_;
  // Shared by the stages, which run one at a time on one executor.
  std::vector<Item> items_;        // in walk order; a position is an index
  ReadQueue queue_;                // changed files not yet read
  std::vector<Reading> finished_;  // read, not yet taken by the writer
  Warnings warnings_;
  std::size_t reading_ = 0;  // read jobs in progress
  std::size_t files_ = 0;
  std::size_t owned_ = 0;  // found files whose row is (or will be) this folder's
  bool walked_ = false;    // the walk and its look-ups are over
  bool stopped_ = false;
  asio::steady_timer work_arrived_;  // readers wait here for queued files
  asio::steady_timer reading_done_;  // the writer waits here for readings
};

}  // namespace

std::string drive_unavailable(const std::string& root) {
  return "Drive unavailable: " + core::lossy_utf8(root);
}

asio::awaitable<FolderResult> scan_folder(std::shared_ptr<App> app, std::string root,
                                          StopWhen stop) {
  auto executor = co_await asio::this_coro::executor;
  FolderScan folder(std::move(app), std::move(root), stop, executor);
  FolderResult result = co_await folder.run();
  co_return result;
}

}  // namespace library
