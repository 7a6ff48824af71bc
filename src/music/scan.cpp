#include "music/scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "core/db.hpp"
#include "core/descriptor.hpp"
#include "core/guarded.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "music/metadata.hpp"
#include "music/tags.hpp"
#include "platform/platform.hpp"

namespace library {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 9> kAudioExtensions = {"mp3",  "m4a",  "aac", "wav", "aif",
                                                              "aiff", "flac", "ogg", "opus"};
// Directory handles the walk keeps open at most; deeper trees buffer the
// remaining entries of their oldest open directory instead.
constexpr int kOpenDirectories = 10;
// Lookups per read transaction.
constexpr std::size_t kLookupBatch = 512;
// Rows handed to the writer at once when it is free, and how long one of its
// transactions may hold the database lock: requests that write wait at most that.
constexpr std::size_t kStoreBatch = 256;
constexpr std::chrono::milliseconds kLongestHold{100};
// While reads lag, rows still reach the track list this often, but never one
// commit per row.
constexpr std::chrono::milliseconds kStoreDelay{200};

// A found file's row: whether it is unchanged, and whether it is this folder's.
constexpr const char* kLookupSql =
    "SELECT size=?2 AND modified=?3 AND metadata_revision=?4,root=?5 FROM tracks WHERE id=?1";
constexpr const char* kKnownSql = "SELECT EXISTS(SELECT 1 FROM tracks WHERE id=?1)";
constexpr const char* kStoreSql =
    "INSERT INTO tracks(id,path,root,title,artist,album,album_artist,track_no,disc,duration,format,"
    "size,modified,metadata_revision,metadata_source) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15) ON CONFLICT(id) DO UPDATE SET "
    "title=excluded.title,artist=excluded.artist,album=excluded.album,"
    "album_artist=excluded.album_artist,track_no=excluded.track_no,disc=excluded.disc,"
    "duration=excluded.duration,format=excluded.format,size=excluded.size,"
    "modified=excluded.modified,metadata_revision=excluded.metadata_revision,"
    "metadata_source=excluded.metadata_source";
// The purge compares the folder's stored ids with the ids the walk found, in
// memory, and deletes the rest in the same transaction.
constexpr const char* kStoredIdsSql = "SELECT id FROM tracks WHERE root=?1";
constexpr const char* kStoredCountSql = "SELECT count(*) FROM tracks WHERE root=?1";
constexpr const char* kRemoveSql = "DELETE FROM tracks WHERE id=?1";

using core::valid_utf8;

bool sidecar_name(std::string_view name) {
  return valid_utf8(name) && (name.starts_with("._") || name == "__MACOSX");
}

// Whether the name's extension, lowercased, is one of the audio extensions. A
// name's extension follows its last dot, unless that dot starts the name.
bool audio_extension(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return false;
  const std::string_view extension = name.substr(dot + 1);
  if (!valid_utf8(extension)) return false;
  const std::string text = core::ascii_lower(extension);
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), text) !=
         kAudioExtensions.end();
}

std::string format_of(const std::string& path) {
  const auto dot = path.rfind('.');
  return core::ascii_upper(dot == std::string::npos ? std::string() : path.substr(dot + 1));
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string walk_error(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + core::lossy_utf8(path) + ": " + std::strerror(error);
}

std::string unavailable(const std::string& root) {
  return "Drive unavailable: " + core::lossy_utf8(root);
}

// One thing the walk found, in walk order: an audio file with its metadata, or a
// warning (the walker's error, or a name that cannot be stored).
struct Item {
  std::string path;
  std::string warning;
  std::string id;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  bool is_file = false;
};

// Depth-first walk that does not follow links (the folder itself excepted),
// with entries in the order the file system returns them. What it finds goes to
// the sink as it is found: files and warnings to found(Item), walker errors and
// unreadable files also to incomplete() (the folder must not be purged).
// What stops a scan: the shutdown flag, or the stop of the task it runs in.
struct StopWhen {
  const std::atomic<bool>& shutdown;
  std::stop_token token;

  bool requested() const { return shutdown.load() || token.stop_requested(); }
};

template <class Sink>
class Walker {
 public:
  Walker(const StopWhen& stop, Sink& sink) : stop_(stop), sink_(sink) {}

  ~Walker() {
    for (auto& frame : stack_) {
      if (frame.directory) ::closedir(frame.directory);
    }
  }

  // False when shutdown stopped it.
  bool walk(const std::string& root) {
    const int descriptor = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!push(root, descriptor)) return true;
    while (!stack_.empty()) {
      if (stop_.requested()) return false;
      Entry entry;
      if (!next(stack_.back(), entry)) {
        pop();
        continue;
      }
      visit(stack_.back(), entry);
    }
    return true;
  }

 private:
  struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
  };
  struct Frame {
    std::string path;
    DIR* directory = nullptr;
    std::vector<Entry> buffered;  // entries read ahead when the handle was closed early
    std::size_t position = 0;
    int buffered_error = 0;  // a read error met while buffering, reported after them
  };

  bool push(const std::string& path, int descriptor) {
    if (descriptor < 0) {
      error("Could not open folder", path, errno);
      return false;
    }
    DIR* directory = ::fdopendir(descriptor);
    if (directory == nullptr) {
      const int failure = errno;
      ::close(descriptor);
      error("Could not open folder", path, failure);
      return false;
    }
    stack_.push_back(Frame{path, directory, {}, 0, 0});
    ++open_;
    return true;
  }

  void pop() {
    Frame& frame = stack_.back();
    if (frame.directory) {
      ::closedir(frame.directory);
      --open_;
    }
    stack_.pop_back();
  }

  // Reads one entry of a directory handle; false at the end or on an error.
  bool read_entry(Frame& frame, Entry& entry) {
    while (true) {
      errno = 0;
      const dirent* found = ::readdir(frame.directory);
      if (found == nullptr) {
        if (errno != 0) frame.buffered_error = errno;
        return false;
      }
      const std::string_view name = found->d_name;
      if (name == "." || name == "..") continue;
      entry.name.assign(name);
      entry.type = found->d_type;
      return true;
    }
  }

  bool next(Frame& frame, Entry& entry) {
    if (frame.directory) {
      if (read_entry(frame, entry)) return true;
    } else if (frame.position < frame.buffered.size()) {
      entry = std::move(frame.buffered[frame.position++]);
      return true;
    }
    if (frame.buffered_error != 0) {
      error("Could not read folder", frame.path, frame.buffered_error);
      frame.buffered_error = 0;
    }
    return false;
  }

  // Frees a handle for a deeper folder: the oldest open directory reads its
  // remaining entries into memory and closes.
  void release_oldest() {
    for (auto& frame : stack_) {
      if (!frame.directory) continue;
      Entry entry;
      while (read_entry(frame, entry)) frame.buffered.push_back(std::move(entry));
      ::closedir(frame.directory);
      frame.directory = nullptr;
      --open_;
      return;
    }
  }

  // Metadata of an entry, relative to its open directory when it still has one
  // (no path lookup from the root for every file).
  static int status_of(const Frame& frame, const Entry& entry, const std::string& path, int flags,
                       struct stat& status) {
    if (frame.directory)
      return ::fstatat(::dirfd(frame.directory), entry.name.c_str(), &status, flags);
    return flags == AT_SYMLINK_NOFOLLOW ? ::lstat(path.c_str(), &status)
                                        : ::stat(path.c_str(), &status);
  }

  void visit(const Frame& frame, const Entry& entry) {
    const std::string path = join(frame.path, entry.name);
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (status_of(frame, entry, path, AT_SYMLINK_NOFOLLOW, status) != 0) {
        error("Could not read", path, errno);
        return;
      }
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) return;
    if (!valid_utf8(entry.name)) {
      // Such a path could be stored only in a lossy form that never opens again.
      if (type == DT_DIR || audio_extension_bytes(entry.name)) {
        warn("Skipped a name that is not valid UTF-8: " + core::lossy_utf8(path));
      }
      return;
    }
    if (sidecar_name(entry.name)) return;
    if (type == DT_DIR) {
      if (open_ >= kOpenDirectories) release_oldest();
      // The parent's handle may have been released just now: open by path.
      const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      push(path, descriptor);
      return;
    }
    if (!audio_extension(entry.name)) return;
    struct stat status {};
    if (status_of(frame, entry, path, 0, status) != 0) {
      sink_.incomplete();  // unreadable metadata: no warning, but no purge either
      return;
    }
    Item item;
    item.is_file = true;
    item.size = status.st_size;
    item.modified = std::max<std::int64_t>(0, status.st_mtim.tv_sec);
    item.id = core::digest(path);
    item.path = path;
    sink_.found(std::move(item));
  }

  // The extension test on raw bytes, for names that are not valid UTF-8.
  static bool audio_extension_bytes(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return audio_extension(std::string("x") + std::string(name.substr(dot)));
  }

  void warn(std::string text) {
    Item item;
    item.warning = std::move(text);
    sink_.found(std::move(item));
  }

  void error(std::string_view what, const std::string& path, int failure) {
    warn(walk_error(what, path, failure));
    sink_.incomplete();
  }

  const StopWhen& stop_;
  Sink& sink_;
  std::vector<Frame> stack_;
  int open_ = 0;
};

// What a reader made of one changed file.
struct Reading {
  std::size_t position = 0;  // the file's place in the walk
  metadata::Resolved resolved;
  double duration = 0;
  bool failed = false;
};

// The changed files of one folder, read in parallel by helpers on the blocking
// pool (started as work arrives, ended when none is left) and by the scan thread
// itself whenever it would otherwise wait. Readings come back in the order they
// finish, so one slow file holds back no other file's row. Shared with the
// helpers, which may still finish a read after the scan gave up.
class Readers : public std::enable_shared_from_this<Readers> {
 public:
  Readers(const std::string& root, unsigned helpers)
      : root_(root),
        helpers_(helpers),
        folder_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)) {}

  void add(std::size_t position, const std::string& path) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(Work{position, path});
      if (running_ < helpers_) {
        ++running_;
        start = true;
      }
    }
    if (start)
      boost::asio::post(core::blocking_pool(), [self = shared_from_this()] { self->help(); });
  }

  // Reads one queued file on the calling thread; false when none is queued.
  bool read_one() {
    Work work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || abandoned_) return false;
      work = std::move(queue_.front());
      queue_.pop_front();
      ++reading_;
    }
    finish(read(work));
    return true;
  }

  std::vector<Reading> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(finished_, {});
  }

  // Queued, being read, or read but not taken.
  bool pending() const {
    std::lock_guard lock(mutex_);
    return !queue_.empty() || reading_ > 0 || !finished_.empty();
  }

  // Waits until a reading finishes, poke() is called, or `limit` passes.
  void wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    done_.wait_for(lock, limit, [this] { return !finished_.empty() || poked_; });
    poked_ = false;
  }

  // Ends a wait() early: the writer calls it when it is free for the next batch.
  void poke() {
    {
      std::lock_guard lock(mutex_);
      poked_ = true;
    }
    done_.notify_all();
  }

  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    queue_.clear();
  }

 private:
  struct Work {
    std::size_t position = 0;
    std::string path;
  };

  void help() {
    while (true) {
      Work work;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty() || abandoned_) {
          --running_;
          return;
        }
        work = std::move(queue_.front());
        queue_.pop_front();
        ++reading_;
      }
      finish(read(work));
    }
  }

  void finish(Reading reading) {
    {
      std::lock_guard lock(mutex_);
      --reading_;
      finished_.push_back(std::move(reading));
    }
    done_.notify_all();
  }

  // The file is opened beneath the folder's handle without following links, as
  // the walk found it, and read through that one descriptor: a FIFO, a link or a
  // file swapped in meanwhile is never read in its place.
  Reading read(const Work& work) {
    Reading reading;
    reading.position = work.position;
    const fs::path file = work.path;
    std::optional<tags::FileTags> found;
    const std::string_view relative = std::string_view(work.path).substr(join(root_, "").size());
    struct stat status {};
    core::FileDescriptor opened =
        platform::open_file_beneath(folder_.get(), relative, status, platform::Links::kNever);
    if (opened) found = tags::read(opened.get(), file);
    reading.failed = !found;
    reading.duration = found ? found->duration : 0;
    reading.resolved =
        metadata::resolve(file, root_, found ? found->tags : std::vector<metadata::Tag>{});
    return reading;
  }

  const std::string root_;
  const unsigned helpers_;
  const core::FileDescriptor folder_;
  mutable std::mutex mutex_;
  std::condition_variable done_;
  std::deque<Work> queue_;
  std::vector<Reading> finished_;
  std::size_t reading_ = 0;
  unsigned running_ = 0;
  bool abandoned_ = false;
  bool poked_ = false;
};

// A finished reading with what its row needs of the walk's item.
struct Row {
  std::size_t position = 0;
  std::string id;
  std::string path;
  std::int64_t size = 0;
  std::int64_t modified = 0;
  Reading reading;
};

using Warnings = std::vector<std::pair<std::size_t, std::string>>;

// One job at a time on the blocking pool, beside the scan thread: wait()
// collects its result, or rethrows its failure. Dropping it waits for the job.
template <class Result>
class PoolJob {
 public:
  PoolJob() = default;
  ~PoolJob() {
    try {
      wait();
    } catch (...) {
      // the scan already failed or stopped; the job's result is not needed
    }
  }
  PoolJob(const PoolJob&) = delete;
  PoolJob& operator=(const PoolJob&) = delete;

  bool busy() const {
    return job_.valid() && job_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  }

  // Runs `work`, then `then`; the caller has collected the previous job.
  void start(std::function<Result()> work, std::function<void()> then = {}) {
    std::promise<Result> done;
    job_ = done.get_future();
    boost::asio::post(core::blocking_pool(), [work = std::move(work), done = std::move(done),
                                              then = std::move(then)]() mutable {
      try {
        done.set_value(work());
      } catch (...) {
        done.set_exception(std::current_exception());
      }
      if (then) then();
    });
  }

  std::optional<Result> wait() {
    if (!job_.valid()) return std::nullopt;
    return job_.get();
  }

 private:
  std::future<Result> job_;
};

// Stores rows in transactions that each end once they have held the database
// lock kLongestHold; the warnings of files whose stored rows stay.
Warnings store_rows(App& app, const std::string& root, const std::vector<Row>& rows) {
  Warnings warnings;
  core::db::in_short_transactions(
      app.db, rows, kLongestHold, [&](core::db::Connection& db, const Row& row) {
        const Reading& reading = row.reading;
        if (reading.failed) {
          auto known = db.cached(kKnownSql);
          known.bind_all(row.id);
          known.step();
          const bool exists = known.integer(0) != 0;
          if (exists) {
            warnings.emplace_back(row.position, "Could not read metadata: " + row.path);
            return;
          }
        }
        const metadata::Resolved& resolved = reading.resolved;
        auto store = db.cached(kStoreSql);
        store.bind_all(row.id, row.path, root, resolved.title, resolved.artist, resolved.album,
                       resolved.album_artist, static_cast<std::int64_t>(resolved.track_no),
                       static_cast<std::int64_t>(resolved.disc), reading.duration,
                       format_of(row.path), row.size, row.modified, metadata::kRevision,
                       resolved.source);
        store.run();
      });
  return warnings;
}

// A found file to look up, and what the lookups of a batch found.
struct Lookup {
  std::size_t position = 0;
  std::string id;
  std::int64_t size = 0;
  std::int64_t modified = 0;
};
struct Looked {
  std::vector<std::size_t> changed;  // positions of the files to read
  std::size_t owned = 0;             // files whose row is (or will be) this folder's
};

// The unchanged test for a batch, on a read connection beside the writer, in
// one read transaction.
Looked look_up_batch(App& app, const std::string& root, const std::vector<Lookup>& batch) {
  Looked looked;
  auto db = read_lease(app);
  auto lookup = db->cached(kLookupSql);
  for (const Lookup& file : batch) {
    lookup.reset();
    lookup.bind_all(file.id, file.size, file.modified, metadata::kRevision, root);
    const bool stored = lookup.step();
    if (!stored || lookup.integer(0) == 0) looked.changed.push_back(file.position);
    // A file without a row gets one of this folder's; a file stored under
    // another folder (nested folders) is not among this folder's rows.
    if (!stored || lookup.integer(1) != 0) ++looked.owned;
  }
  return looked;
}

// One folder's scan: the walk feeds the lookups in batches, the changed files
// go to the readers as they are found, and finished readings are stored by the
// writer while the walk goes on.
class FolderScan {
 public:
  FolderScan(App& app, const std::string& root,
             std::vector<std::pair<std::size_t, std::string>>& warnings, std::stop_token stop)
      : app_(app),
        root_(root),
        warnings_(warnings),
        stop_{app.shutdown_requested, std::move(stop)} {}

  ~FolderScan() {
    if (readers_) readers_->abandon();
  }

  // Returns false when shutdown stopped it.
  bool run() {
    if (!Walker<FolderScan>(stop_, *this).walk(root_)) return false;
    look_up();
    take_lookups();
    if (!drain()) return false;
    if (complete_) purge();
    return true;
  }

  void found(Item item) {
    const std::size_t position = items_.size();
    if (item.is_file) {
      ++files_;
      unlooked_.push_back(position);
    } else {
      warnings_.emplace_back(position, item.warning);
    }
    items_.push_back(std::move(item));
    if (unlooked_.size() >= kLookupBatch) look_up();
    if (readers_ && ++since_store_ % 64 == 0) store_finished(false);
  }

  void incomplete() { complete_ = false; }

  bool found_files() const { return files_ > 0; }

 private:
  // Starts the unchanged test for the files found since the last batch, once
  // the previous batch's test is done; the walk goes on meanwhile.
  void look_up() {
    if (unlooked_.empty()) return;
    take_lookups();
    std::vector<Lookup> batch;
    batch.reserve(unlooked_.size());
    for (std::size_t position : unlooked_) {
      const Item& item = items_[position];
      batch.push_back({position, item.id, item.size, item.modified});
    }
    unlooked_.clear();
    lookups_.start([&app = app_, root = root_, batch = std::move(batch)] {
      return look_up_batch(app, root, batch);
    });
  }

  // Hands the changed files of the last batch looked up to the readers.
  void take_lookups() {
    auto looked = lookups_.wait();
    if (!looked) return;
    owned_ += looked->owned;
    if (looked->changed.empty()) return;
    if (!readers_) {
      const unsigned helpers = std::max(1u, std::thread::hardware_concurrency());
      readers_ = std::make_shared<Readers>(root_, helpers);
    }
    for (std::size_t position : looked->changed) readers_->add(position, items_[position].path);
  }

  // Hands what the readers finished to the writer: all of it when `all` is set
  // (waiting for the writer), otherwise when a batch is full or due and the
  // writer is free; meanwhile it waits in the batch.
  void store_finished(bool all) {
    for (Reading& reading : readers_->take()) {
      if (batch_.empty()) batch_start_ = std::chrono::steady_clock::now();
      const Item& item = items_[reading.position];
      batch_.push_back(
          Row{reading.position, item.id, item.path, item.size, item.modified, std::move(reading)});
    }
    if (batch_.empty()) return;
    if (!all &&
        (writer_.busy() || (batch_.size() < kStoreBatch &&
                            std::chrono::steady_clock::now() - batch_start_ <= kStoreDelay))) {
      return;
    }
    collect_writes();
    writer_.start([&app = app_, root = root_,
                   rows = std::exchange(batch_, {})] { return store_rows(app, root, rows); },
                  [readers = readers_] { readers->poke(); });
    if (all) collect_writes();
  }

  void collect_writes() {
    if (auto warnings = writer_.wait()) {
      for (auto& warning : *warnings) warnings_.push_back(std::move(warning));
    }
  }

  // After the walk: stores every reading as it finishes, reading files itself
  // while it would otherwise wait. False when shutdown stopped it.
  bool drain() {
    if (!readers_) return true;
    while (readers_->pending()) {
      if (stop_.requested()) return false;
      store_finished(false);
      if (readers_->read_one()) continue;
      readers_->wait(std::chrono::milliseconds(100));
    }
    store_finished(true);
    return true;
  }

  // Removes the folder's rows whose files the walk did not find, atomically. A
  // folder that holds rows but no audio file at all is an unmounted drive's empty
  // mount point far more often than a library emptied on purpose: it keeps its
  // rows and warns.
  void purge() {
    auto db = app_.db.lock();
    core::db::Transaction transaction(*db);
    // Every found file has a row now. When the folder holds exactly as many
    // rows as the found files it owns, those are all of its rows: none is gone.
    {
      auto count = db->cached(kStoredCountSql);
      count.bind_all(root_);
      count.step();
      const bool none_gone = files_ > 0 && count.integer(0) == static_cast<std::int64_t>(owned_);
      if (none_gone) return;
    }
    std::vector<std::string_view> found;
    found.reserve(files_);
    for (const Item& item : items_) {
      if (item.is_file) found.push_back(item.id);
    }
    std::sort(found.begin(), found.end());
    std::vector<std::string> gone;
    bool stored_any = false;
    auto stored = db->cached(kStoredIdsSql);
    stored.bind_all(root_);
    while (stored.step()) {
      stored_any = true;
      std::string id = stored.text(0);
      if (!std::binary_search(found.begin(), found.end(), std::string_view(id))) {
        gone.push_back(std::move(id));
      }
    }
    if (stored_any && found.empty()) {
      warnings_.emplace_back(items_.size(), unavailable(root_));
      return;
    }
    auto remove = db->cached(kRemoveSql);
    for (const std::string& id : gone) {
      remove.reset();
      remove.bind_all(id);
      remove.run();
    }
    transaction.commit();
  }

  App& app_;
  const std::string& root_;
  std::vector<std::pair<std::size_t, std::string>>& warnings_;
  StopWhen stop_;
  std::vector<Item> items_;
  std::vector<std::size_t> unlooked_;
  std::size_t files_ = 0;
  std::size_t owned_ = 0;  // found files whose row is (or will be) this folder's
  std::size_t since_store_ = 0;
  bool complete_ = true;
  std::shared_ptr<Readers> readers_;
  std::vector<Row> batch_;
  std::chrono::steady_clock::time_point batch_start_;
  // Destroyed first: a job in flight ends before the rest goes.
  PoolJob<Looked> lookups_;
  PoolJob<Warnings> writer_;
};

}  // namespace

bool metadata_sidecar(const fs::path& path) {
  for (const auto& part : path) {
    if (sidecar_name(part.native())) return true;
  }
  return false;
}

ScanOutcome scan(App& app, std::stop_token stop) {
  const std::vector<fs::path> roots = app.config.with([](Config& config) { return config.roots; });
  std::vector<std::string> warnings;
  for (const fs::path& root : roots) {
    const std::string& root_text = root.native();
    struct stat status {};
    if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      warnings.push_back(unavailable(root_text));
      continue;
    }
    if (!valid_utf8(root_text)) {
      warnings.push_back("Skipped a name that is not valid UTF-8: " + core::lossy_utf8(root_text));
      continue;
    }
    // A folder that is itself inside a metadata folder holds nothing to index.
    if (metadata_sidecar(root)) continue;
    // Another file system in the folder's place (a drive unmounted, or another
    // one mounted there) is not the library whose rows are stored: the folder is
    // "Drive unavailable" and loses no rows.
    const auto device = static_cast<std::uint64_t>(status.st_dev);
    const bool moved = app.music_root_devices.with([&](auto& devices) {
      const auto known = devices.find(root_text);
      return known != devices.end() && known->second != device;
    });
    if (moved) {
      warnings.push_back(unavailable(root_text));
      continue;
    }
    std::vector<std::pair<std::size_t, std::string>> folder_warnings;
    FolderScan folder(app, root_text, folder_warnings, stop);
    if (!folder.run()) return ScanOutcome::kStopped;
    if (folder.found_files()) {
      app.music_root_devices.with([&](auto& devices) { devices[root_text] = device; });
    }
    std::stable_sort(folder_warnings.begin(), folder_warnings.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    for (auto& [position, text] : folder_warnings) warnings.push_back(std::move(text));
  }

  std::optional<std::string> joined;
  for (const std::string& text : warnings) {
    joined = joined ? *joined + "\n" + text : text;
  }
  app.scan_warning.with([&](std::optional<std::string>& slot) { slot = std::move(joined); });
  return ScanOutcome::kCompleted;
}

}  // namespace library
