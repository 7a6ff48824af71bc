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
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <unicode/utf8.h>
#include <boost/asio/post.hpp>

#include "app/app.hpp"
#include "core/db.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "music/metadata.hpp"
#include "music/tags.hpp"

namespace library {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 9> kAudioExtensions = {"mp3",  "m4a",  "aac", "wav", "aif",
                                                              "aiff", "flac", "ogg", "opus"};
// Directory handles the walk keeps open at most; deeper trees buffer the
// remaining entries of their oldest open directory instead.
constexpr int kOpenDirectories = 10;
// Lookups and stores per hold of the database lock: requests wait at most one batch.
constexpr std::size_t kLookupBatch = 512;
constexpr std::size_t kStoreBatch = 256;
constexpr std::chrono::milliseconds kStoreDelay{200};

constexpr const char* kUnchangedSql =
    "SELECT EXISTS(SELECT 1 FROM tracks WHERE id=?1 AND size=?2 AND modified=?3 AND "
    "metadata_revision=?4)";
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
constexpr const char* kRemoveSql = "DELETE FROM tracks WHERE id=?1";

using core::valid_utf8;

bool sidecar_name(std::string_view name) {
  return valid_utf8(name) && (name.starts_with("._") || name == "__MACOSX");
}

// The lowercased extension when it is one of the audio extensions.
bool audio_extension(std::string_view name) {
  const fs::path extension = fs::path(name).extension();
  std::string text = extension.native();
  if (text.size() < 2 || !valid_utf8(text)) return false;
  text.erase(0, 1);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kAudioExtensions.begin(), kAudioExtensions.end(), text) !=
         kAudioExtensions.end();
}

std::string format_of(const std::string& path) {
  const auto dot = path.rfind('.');
  std::string format = dot == std::string::npos ? std::string() : path.substr(dot + 1);
  for (char& c : format) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return format;
}

std::string join(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

// Paths in warnings must stay valid UTF-8 for the status answer.
std::string printable(std::string_view path) {
  if (valid_utf8(path)) return std::string(path);
  std::string out;
  for (std::size_t offset = 0; offset < path.size();) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(path.data());
    auto index = static_cast<std::int32_t>(offset);
    UChar32 code_point = 0;
    U8_NEXT(bytes, index, static_cast<std::int32_t>(path.size()), code_point);
    if (code_point < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(path.substr(offset, static_cast<std::size_t>(index) - offset));
    }
    offset = static_cast<std::size_t>(index);
  }
  return out;
}

std::string walk_error(std::string_view what, const std::string& path, int error) {
  return std::string(what) + " " + printable(path) + ": " + std::strerror(error);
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

struct FolderWalk {
  std::vector<Item> items;
  bool complete = true;
  bool stopped = false;
};

// Depth-first walk that does not follow links (the folder itself excepted),
// with entries in the order the file system returns them.
class Walker {
 public:
  Walker(const std::atomic<bool>& stop, FolderWalk& out) : stop_(stop), out_(out) {}

  ~Walker() {
    for (auto& frame : stack_) {
      if (frame.directory) ::closedir(frame.directory);
    }
  }

  void walk(const std::string& root) {
    const int descriptor = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!push(root, descriptor)) return;
    while (!stack_.empty()) {
      if (stop_.load()) {
        out_.stopped = true;
        return;
      }
      Entry entry;
      if (!next(stack_.back(), entry)) {
        pop();
        continue;
      }
      visit(stack_.back().path, entry);
    }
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

  void visit(const std::string& folder, const Entry& entry) {
    const std::string path = join(folder, entry.name);
    unsigned char type = entry.type;
    if (type == DT_UNKNOWN) {
      struct stat status {};
      if (::lstat(path.c_str(), &status) != 0) {
        error("Could not read", path, errno);
        return;
      }
      type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_LNK;
    }
    if (type != DT_DIR && type != DT_REG) return;
    if (!valid_utf8(entry.name)) {
      // Such a path could be stored only in a lossy form that never opens again.
      if (type == DT_DIR || audio_extension_bytes(entry.name)) {
        warn("Skipped a name that is not valid UTF-8: " + printable(path));
      }
      return;
    }
    if (sidecar_name(entry.name)) return;
    if (type == DT_DIR) {
      if (open_ >= kOpenDirectories) release_oldest();
      const int descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      push(path, descriptor);
      return;
    }
    if (!audio_extension(entry.name)) return;
    file(path);
  }

  // The extension test on raw bytes, for names that are not valid UTF-8.
  static bool audio_extension_bytes(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return audio_extension(std::string("x") + std::string(name.substr(dot)));
  }

  void file(const std::string& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
      out_.complete = false;  // unreadable metadata: no warning, but no purge either
      return;
    }
    Item item;
    item.is_file = true;
    item.size = status.st_size;
    item.modified = std::max<std::int64_t>(0, status.st_mtim.tv_sec);
    item.id = core::digest(path);
    item.path = path;
    out_.items.push_back(std::move(item));
  }

  void warn(std::string text) {
    Item item;
    item.warning = std::move(text);
    out_.items.push_back(std::move(item));
  }

  void error(std::string_view what, const std::string& path, int failure) {
    warn(walk_error(what, path, failure));
    out_.complete = false;
  }

  const std::atomic<bool>& stop_;
  FolderWalk& out_;
  std::vector<Frame> stack_;
  int open_ = 0;
};

// A deferred read transaction that ends (and never fails the scan) when dropped.
class ReadTransaction {
 public:
  explicit ReadTransaction(core::db::Connection& connection) : connection_(connection) {
    connection_.exec("BEGIN");
  }
  ~ReadTransaction() {
    if (!open_) return;
    try {
      connection_.exec("ROLLBACK");
    } catch (const core::db::Error&) {
      // Nothing was written; a failed rollback leaves nothing to undo.
    }
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  void end() {
    open_ = false;
    connection_.exec("COMMIT");
  }

 private:
  core::db::Connection& connection_;
  bool open_ = true;
};

// What a reader thread made of one changed file.
struct Reading {
  metadata::Resolved resolved;
  double duration = 0;
  bool failed = false;
};

// Changed files of one folder, read in parallel by helpers on the blocking pool
// and by the writer itself whenever it would otherwise wait.
struct Reads {
  Reads(std::vector<std::string> files, std::string root_path)
      : paths(std::move(files)),
        root(std::move(root_path)),
        results(paths.size()),
        done(paths.size()) {}

  // Copies: helpers may still be finishing a read after the writer gave up.
  std::vector<std::string> paths;
  std::string root;
  std::vector<Reading> results;
  std::vector<std::atomic<bool>> done;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> abandoned{false};
  std::mutex mutex;
  std::condition_variable finished;

  // Claims and reads one file; false when nothing is left to claim.
  bool read_one() {
    if (abandoned.load()) return false;
    const std::size_t index = next.fetch_add(1);
    if (index >= paths.size()) return false;
    Reading& reading = results[index];
    const fs::path file = paths[index];
    auto found = tags::read(file);
    reading.failed = !found;
    reading.duration = found ? found->duration : 0;
    reading.resolved =
        metadata::resolve(file, root, found ? found->tags : std::vector<metadata::Tag>{});
    {
      std::lock_guard lock(mutex);
      done[index].store(true);
    }
    finished.notify_all();
    return true;
  }
};

class FolderScan {
 public:
  FolderScan(App& app, const std::string& root,
             std::vector<std::pair<std::size_t, std::string>>& warnings)
      : app_(app), root_(root), warnings_(warnings) {}

  // Returns false when shutdown stopped it.
  bool run() {
    FolderWalk walk;
    Walker(app_.shutdown_requested, walk).walk(root_);
    if (walk.stopped) return false;
    for (std::size_t i = 0; i < walk.items.size(); ++i) {
      if (!walk.items[i].is_file) warnings_.emplace_back(i, walk.items[i].warning);
    }

    const std::vector<std::size_t> changed = changed_files(walk.items);
    if (!store(walk.items, changed)) return false;
    if (walk.complete) purge(walk.items);
    return true;
  }

 private:
  // Indexes of the files whose row is missing or stale, tested in batches.
  std::vector<std::size_t> changed_files(const std::vector<Item>& items) {
    std::vector<std::size_t> changed;
    std::size_t index = 0;
    while (index < items.size()) {
      auto db = app_.db.lock();
      // One read transaction per batch: in autocommit mode every lookup would
      // take and drop the file locks again.
      ReadTransaction read(*db);
      auto& unchanged = db->cached(kUnchangedSql);
      for (std::size_t count = 0; index < items.size() && count < kLookupBatch; ++index) {
        const Item& item = items[index];
        if (!item.is_file) continue;
        ++count;
        unchanged.reset();
        unchanged.bind_all(item.id, item.size, item.modified, metadata::kRevision);
        unchanged.step();
        if (unchanged.integer(0) == 0) changed.push_back(index);
      }
      unchanged.reset();
      read.end();
    }
    return changed;
  }

  bool store(const std::vector<Item>& items, const std::vector<std::size_t>& changed) {
    if (changed.empty()) return true;
    std::vector<std::string> files;
    files.reserve(changed.size());
    for (std::size_t index : changed) files.push_back(items[index].path);
    auto reads = std::make_shared<Reads>(std::move(files), root_);

    const unsigned helpers =
        std::min<std::size_t>(std::max(1u, std::thread::hardware_concurrency()), changed.size());
    for (unsigned i = 0; i < helpers; ++i) {
      boost::asio::post(core::blocking_pool(), [reads] {
        while (reads->read_one()) {
        }
      });
    }

    std::vector<std::size_t> batch;
    auto batch_start = std::chrono::steady_clock::now();
    for (std::size_t position = 0; position < changed.size(); ++position) {
      while (!reads->done[position].load()) {
        if (app_.shutdown_requested.load()) {
          reads->abandoned.store(true);
          return false;
        }
        // While reads lag, rows still reach the track list every so often, but
        // never one commit per row.
        if (!batch.empty() && std::chrono::steady_clock::now() - batch_start > kStoreDelay) {
          write(items, changed, *reads, batch);
          continue;
        }
        if (reads->read_one()) continue;
        std::unique_lock lock(reads->mutex);
        reads->finished.wait_for(lock, std::chrono::milliseconds(100),
                                 [&] { return reads->done[position].load(); });
      }
      if (batch.empty()) batch_start = std::chrono::steady_clock::now();
      batch.push_back(position);
      if (batch.size() >= kStoreBatch) write(items, changed, *reads, batch);
    }
    if (!batch.empty()) write(items, changed, *reads, batch);
    return true;
  }

  // Stores a batch in one transaction under one hold of the database lock.
  void write(const std::vector<Item>& items, const std::vector<std::size_t>& changed, Reads& reads,
             std::vector<std::size_t>& batch) {
    auto db = app_.db.lock();
    core::db::Transaction transaction(*db);
    for (std::size_t position : batch) {
      const Item& item = items[changed[position]];
      const Reading& reading = reads.results[position];
      if (reading.failed) {
        auto& known = db->cached(kKnownSql);
        known.reset();
        known.bind_all(item.id);
        known.step();
        if (known.integer(0) != 0) {
          warnings_.emplace_back(changed[position], "Could not read metadata: " + item.path);
          continue;
        }
      }
      const metadata::Resolved& resolved = reading.resolved;
      auto& store = db->cached(kStoreSql);
      store.reset();
      store.bind_all(item.id, item.path, root_, resolved.title, resolved.artist, resolved.album,
                     resolved.album_artist, static_cast<std::int64_t>(resolved.track_no),
                     static_cast<std::int64_t>(resolved.disc), reading.duration,
                     format_of(item.path), item.size, item.modified, metadata::kRevision,
                     resolved.source);
      store.run();
    }
    transaction.commit();
    batch.clear();
  }

  // Removes the folder's rows whose files the walk did not find, atomically.
  void purge(const std::vector<Item>& items) {
    std::vector<std::string_view> found;
    found.reserve(items.size());
    for (const Item& item : items) {
      if (item.is_file) found.push_back(item.id);
    }
    std::sort(found.begin(), found.end());
    auto db = app_.db.lock();
    core::db::Transaction transaction(*db);
    std::vector<std::string> gone;
    auto& stored = db->cached(kStoredIdsSql);
    stored.reset();
    stored.bind_all(root_);
    while (stored.step()) {
      std::string id = stored.text(0);
      if (!std::binary_search(found.begin(), found.end(), std::string_view(id))) {
        gone.push_back(std::move(id));
      }
    }
    stored.reset();
    auto& remove = db->cached(kRemoveSql);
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
};

}  // namespace

bool metadata_sidecar(const fs::path& path) {
  for (const auto& part : path) {
    if (sidecar_name(part.native())) return true;
  }
  return false;
}

ScanOutcome scan(App& app) {
  const std::vector<fs::path> roots = app.config.with([](Config& config) { return config.roots; });
  std::vector<std::string> warnings;
  for (const fs::path& root : roots) {
    const std::string& root_text = root.native();
    std::error_code error;
    if (!fs::is_directory(root, error)) {
      warnings.push_back("Drive unavailable: " + printable(root_text));
      continue;
    }
    if (!valid_utf8(root_text)) {
      warnings.push_back("Skipped a name that is not valid UTF-8: " + printable(root_text));
      continue;
    }
    // A folder that is itself inside a metadata folder holds nothing to index.
    if (metadata_sidecar(root)) continue;
    std::vector<std::pair<std::size_t, std::string>> folder_warnings;
    if (!FolderScan(app, root_text, folder_warnings).run()) return ScanOutcome::kStopped;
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
