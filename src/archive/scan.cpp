// The archive scan: indexes every regular file under the configured folders of
// both areas and forgets the files that a complete walk no longer finds.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "archive/archive.hpp"
#include "archive/area.hpp"
#include "core/descriptor.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace archive {
namespace {

// Rows go in by statements of kRowsPerInsert rows (the remainder one at a time):
// a statement opens the table and its indexes once for all its rows, and a
// step, a reset and the clearing of bindings are paid once per statement
// rather than per row (a seventh less time for a first scan's inserts).
constexpr std::size_t kRowsPerInsert = 32;
constexpr int kColumnsPerRow = 10;

// The statement for `rows` rows, ?1-?10 the first row's values, ?11-?20 the
// next one's, and so on. An unchanged file leaves its row as it is, so a
// rescan writes nothing for it; while the table's indexes are set aside (the
// first scan of an empty archive) the walk writes each id once, and rows are
// only added.
std::string insert_sql(std::size_t rows, bool upsert) {
  std::string sql =
      "INSERT INTO archive(id,kind,path,root,name,folder,extension,size,modified,path_bytes) "
      "VALUES";
  int parameter = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ",(";
    for (int column = 0; column < kColumnsPerRow; ++column) {
      if (column > 0) sql += ',';
      sql += '?';
      sql += std::to_string(++parameter);
    }
    sql += ')';
  }
  if (upsert) {
    sql +=
        " ON CONFLICT(id) DO UPDATE SET size=excluded.size,modified=excluded.modified WHERE "
        "size<>excluded.size OR modified<>excluded.modified";
  }
  return sql;
}

constexpr const char* kRootRows = "SELECT rowid,id FROM archive WHERE kind=?1 AND root=?2";
constexpr const char* kForget = "DELETE FROM archive WHERE rowid=?1 AND id=?2";

// Rows are written in transactions of at most this many files, and a transaction
// ends early once it has held the database this long. Ids are random, so each
// commit rewrites index pages all over the file: few large commits keep a long
// walk quick, and the time bound keeps other writers from waiting long behind it
// (listings read beside the writer).
constexpr std::size_t kBatch = 4096;
constexpr std::chrono::milliseconds kLongestHold{100};

// A directory is read in runs of at most this many entries, each run sorted as
// the listing's index orders names (letter case of ASCII aside) before its files
// are written, and subfolders are entered in the same order: the index then
// grows mostly at its end, which costs a scan far less than entries landing all
// over it. The bound keeps the names held of one large directory small.
constexpr std::size_t kRun = 4096;

constexpr std::array<std::string_view, 10> kPhotoExtensions = {
    "jpg", "png", "tif", "gif", "bmp", "jpeg", "webp", "tiff", "heic", "heif"};

struct Row {
  std::string id;
  std::string path;
  std::optional<std::string> path_bytes;  // only for a path that is not valid UTF-8
  std::string name;
  std::string folder;
  std::string extension;
  std::int64_t size = 0;
  std::int64_t modified = 0;
};

// What a step of the walk found: its files in walk order, each with the place
// of its directory (the path its files start with, and their folder as stored),
// before their rows are made (see make_rows), which runs beside the next step.
struct Place {
  std::string prefix;
  bool prefix_valid = true;
  std::string folder;
};
struct FoundFile {
  std::size_t place = 0;
  std::string name;
  std::int64_t size = 0;
  std::int64_t modified = 0;
};
struct Found {
  std::vector<Place> places;
  std::vector<FoundFile> files;
};

// The text after the last "." of the name, ASCII letters lowered; "" when there is
// none or it is not valid UTF-8.
std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (!core::valid_utf8(extension)) return {};
  return core::ascii_lower(extension);
}

// Whether `left` sorts before `right` as SQLite's NOCASE collation sorts them.
bool before_ignoring_case(std::string_view left, std::string_view right) {
  return core::nocase_compare(left, right) < 0;
}

// Whether the archive held rows when the scan began (kKept), or none (kFirst):
// then its indexes are set aside and rows are only added.
enum class Rows { kKept, kFirst };

// A directory stream, closed on destruction.
struct DirectoryCloser {
  void operator()(DIR* stream) const { ::closedir(stream); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

// The walk of one folder, in steps: each step reads on until it found a batch of
// files, so that batches are written while the next ones are read. Directories
// are read whole, in runs in name order (see kRun), each before its subfolders
// (depth first, in name order); one directory handle is open at a time. One step
// runs on one thread at a time; steps may run on different threads.
class Walk {
 public:
  Walk(std::string_view kind, std::string root, std::stop_token stop)
      : kind_(kind), root_(std::move(root)), stop_(std::move(stop)) {}

  // Appends up to kBatch files to `found`; false once the walk ended (also by a
  // stop, which ends it at the next entry).
  bool step(Found& found) {
    placed_ = false;
    if (!started_) {
      started_ = true;
      if (!enter(core::FileDescriptor(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
                 {})) {
        return false;
      }
    }
    while (!stop_.stop_requested()) {
      if (!current_ && !next_directory()) return false;
      if (!read_on(found)) return true;  // the batch is full
    }
    return false;
  }

  // Whether every directory and file was read; only then may the rows the walk
  // did not meet be forgotten.
  bool complete() const { return complete_ && !stop_.stop_requested(); }

 private:
  // Opens the next directory waiting, the last one found first.
  bool next_directory() {
    while (!waiting_.empty()) {
      std::string relative = std::move(waiting_.back());
      waiting_.pop_back();
      const std::string path = root_ + "/" + relative;
      core::FileDescriptor next(
          ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (enter(std::move(next), std::move(relative))) return true;
    }
    return false;
  }

  bool enter(core::FileDescriptor directory, std::string relative) {
    if (!directory) {
      complete_ = false;
      return false;
    }
    current_.reset(::fdopendir(directory.get()));
    if (!current_) {
      complete_ = false;
      return false;
    }
    directory.release();  // owned by the stream now
    run_.clear();
    next_ = 0;
    exhausted_ = false;
    place_.prefix = relative.empty() ? root_ + "/" : root_ + "/" + relative + "/";
    place_.prefix_valid = core::valid_utf8(place_.prefix);
    place_.folder = core::lossy_utf8(relative);
    std::replace(place_.folder.begin(), place_.folder.end(), '\\', '/');
    placed_ = false;
    relative_ = std::move(relative);
    folders_.clear();
    return true;
  }

  // Reads the next run of the current directory into run_, in name order; marks
  // the directory exhausted at its end.
  void read_run() {
    run_.clear();
    next_ = 0;
    DIR* stream = current_.get();
    errno = 0;
    while (run_.size() < kRun) {
      const dirent* item = ::readdir(stream);
      if (item == nullptr) {
        if (errno != 0) complete_ = false;
        exhausted_ = true;
        break;
      }
      const std::string_view name(item->d_name);
      // Also "." and ".."; a hidden folder is not entered.
      if (name.front() != '.') run_.push_back({std::string(name), item->d_type});
      errno = 0;
    }
    std::sort(run_.begin(), run_.end(), [](const Entry& left, const Entry& right) {
      return before_ignoring_case(left.name, right.name);
    });
  }

  // Reads the current directory on; false when the batch filled first. At its
  // end the directory is closed and its subfolders wait, first one on top.
  bool read_on(Found& found) {
    const int directory = ::dirfd(current_.get());
    while (next_ < run_.size() || !exhausted_) {
      if (next_ == run_.size()) {
        read_run();
        continue;
      }
      if (stop_.stop_requested()) return true;
      Entry& entry = run_[next_++];
      unsigned char type = entry.type;
      struct stat status {};
      bool have_status = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(directory, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
          complete_ = false;
          continue;
        }
        have_status = true;
        type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        std::string below = relative_;
        if (!below.empty()) below += '/';
        folders_.push_back(below += entry.name);
      } else if (type == DT_REG &&
                 add_file(directory, entry.name, have_status ? &status : nullptr, found) &&
                 found.files.size() >= kBatch) {
        return false;
      }
    }
    current_.reset();
    run_.clear();
    std::sort(folders_.begin(), folders_.end(), before_ignoring_case);
    while (!folders_.empty()) {
      waiting_.push_back(std::move(folders_.back()));
      folders_.pop_back();
    }
    return true;
  }

  // Whether the file was taken (its name is moved from then).
  bool add_file(int directory, std::string& name, const struct stat* known, Found& found) {
    if (kind_ == kPhotos && std::find(kPhotoExtensions.begin(), kPhotoExtensions.end(),
                                      extension_of(name)) == kPhotoExtensions.end()) {
      return false;
    }
    struct stat status {};
    if (known) {
      status = *known;
    } else if (::fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      complete_ = false;
      return false;
    }
    if (!S_ISREG(status.st_mode)) return false;  // replaced since the directory was read
    if (!placed_) {
      found.places.push_back(place_);
      placed_ = true;
    }
    found.files.push_back({found.places.size() - 1, std::move(name),
                           static_cast<std::int64_t>(status.st_size),
                           std::max<std::int64_t>(0, status.st_mtim.tv_sec)});
    return true;
  }

  std::string kind_;
  std::string root_;
  std::stop_token stop_;
  bool started_ = false;
  bool complete_ = true;
  std::vector<std::string> waiting_;  // relative paths of the directories still to read
  // The directory being read: its stream, the run of its entries being taken
  // (run_ from next_ on) and whether readdir reached its end, its relative path,
  // its place (and whether the batch being filled holds it yet) and the
  // subfolders found in it so far.
  struct Entry {
    std::string name;
    unsigned char type = DT_UNKNOWN;
  };
  Directory current_;
  std::vector<Entry> run_;
  std::size_t next_ = 0;
  bool exhausted_ = false;
  std::string relative_;
  Place place_;
  bool placed_ = false;
  std::vector<std::string> folders_;
};

// The rows of the files a step found, in the same order; their ids are also
// added to `seen` while the archive held rows.
std::vector<Row> make_rows(std::string_view kind, Found& found, Rows mode,
                           std::vector<std::string>& seen) {
  std::vector<Row> rows;
  rows.reserve(found.files.size());
  for (FoundFile& file : found.files) {
    const Place& place = found.places[file.place];
    const std::string_view name = file.name;
    Row& row = rows.emplace_back();
    std::string full;
    full.reserve(place.prefix.size() + name.size());
    full.append(place.prefix).append(name);
    row.id = entry_id(kind, full);
    row.extension = extension_of(name);
    if (place.prefix_valid && core::valid_utf8(name)) {
      row.path = std::move(full);
      row.name = std::move(file.name);
    } else {
      // The prefix ends in "/", so each half is read alone as the whole would be.
      row.path = core::lossy_utf8(place.prefix) + core::lossy_utf8(name);
      row.name = core::lossy_utf8(name);
      if (row.path != full) row.path_bytes = std::move(full);
    }
    row.folder = place.folder;
    row.size = file.size;
    row.modified = file.modified;
    if (mode == Rows::kKept) seen.push_back(row.id);
  }
  return rows;
}

// Binds one row's values from ?first+1 on (the texts held, see core::db::Held).
void bind_row(core::db::Statement& statement, int first, std::string_view kind,
              const std::string& root, const Row& row) {
  using core::db::Held;
  statement.bind(first + 1, Held{row.id})
      .bind(first + 2, Held{kind})
      .bind(first + 3, Held{row.path})
      .bind(first + 4, Held{root})
      .bind(first + 5, Held{row.name})
      .bind(first + 6, Held{row.folder})
      .bind(first + 7, Held{row.extension})
      .bind(first + 8, row.size)
      .bind(first + 9, row.modified);
  if (row.path_bytes) {
    statement.bind_blob(first + 10, *row.path_bytes);
  } else {
    statement.bind(first + 10, core::db::Null{});
  }
}

// Writes a batch of one folder's rows in transactions of App::db that each end
// once they have held it kLongestHold (see core::db::in_short_transactions).
void write_rows(App& app, std::string_view kind, const std::string& root,
                const std::vector<Row>& rows, Rows mode) {
  const bool upsert = mode == Rows::kKept;
  static const std::string kSome[2] = {insert_sql(kRowsPerInsert, false),
                                       insert_sql(kRowsPerInsert, true)};
  static const std::string kOne[2] = {insert_sql(1, false), insert_sql(1, true)};
  auto next = rows.begin();
  while (next != rows.end()) {
    auto db = app.db.lock();
    const auto began = std::chrono::steady_clock::now();
    core::db::Transaction transaction(*db);
    do {
      const std::size_t left = static_cast<std::size_t>(rows.end() - next);
      const std::size_t count = left >= kRowsPerInsert ? kRowsPerInsert : 1;
      auto statement = db->cached(count == 1 ? kOne[upsert] : kSome[upsert]);
      for (std::size_t row = 0; row < count; ++row) {
        bind_row(statement, static_cast<int>(row) * kColumnsPerRow, kind, root, *next++);
      }
      statement.run();
    } while (next != rows.end() && std::chrono::steady_clock::now() - began < kLongestHold);
    transaction.commit();
  }
}

// The folder's rows that the walk did not meet (`seen` sorted), read beside the
// writer after every row of the walk was committed; then forgotten.
void forget_unseen(App& app, std::string_view kind, const std::string& root,
                   const std::vector<std::string>& seen) {
  std::vector<std::pair<std::int64_t, std::string>> unseen;
  {
    auto db = read_lease(app);
    auto rows = db->cached(kRootRows);
    rows.bind_all(kind, root);
    while (rows.step()) {
      std::string id = rows.text(1);
      if (!std::binary_search(seen.begin(), seen.end(), id)) {
        unseen.emplace_back(rows.integer(0), std::move(id));
      }
    }
  }
  core::db::in_short_transactions(app.db, unseen, kLongestHold,
                                  [](core::db::Connection& db, const auto& row) {
                                    db.cached(kForget).bind_all(row.first, row.second).run();
                                  });
}

// Batches of rows on their way from the walk to the writer. Up to two wait, so
// the walk reads ahead while a batch is written and neither waits for the other
// batch by batch; an empty batch says the walk ended.
using Batches =
    boost::asio::experimental::channel<void(boost::system::error_code, std::vector<Row>)>;
constexpr std::size_t kBatchesAhead = 2;

// Walks on and sends the rows of each step's files, then an empty batch. The
// rows of one step are made while the walk takes the next, on another thread:
// reading the directories is then all the walk waits for. Ends early, without
// an error of its own, once the writer closed the channel (the writer's error is
// the scan's, and the cancellation that follows it is no other).
boost::asio::awaitable<void> read_batches(Walk& walk, std::string_view kind, Rows mode,
                                          std::vector<std::string>& seen, Batches& batches) {
  using namespace boost::asio::experimental::awaitable_operators;
  co_await boost::asio::this_coro::throw_if_cancelled(false);
  const boost::system::error_code none;
  const auto sent = boost::asio::as_tuple(boost::asio::use_awaitable);
  Found found;
  bool more = true;
  while (more || !found.files.empty()) {
    Found next;
    if (more) next.files.reserve(kBatch);
    std::vector<Row> rows;
    auto walk_on = [&walk, &next, more] { return more && walk.step(next); };
    auto make = [kind, mode, &found, &seen, &rows] { rows = make_rows(kind, found, mode, seen); };
    more = co_await (core::blocking(walk_on) && core::blocking(make));
    found = std::move(next);
    if (rows.empty()) continue;
    const std::tuple<boost::system::error_code> handed =
        co_await batches.async_send(none, std::move(rows), sent);
    if (std::get<0>(handed)) co_return;
  }
  std::vector<Row> end;
  co_await batches.async_send(none, std::move(end), sent);
}

// Writes each batch as it comes, until the empty one. A failed write closes the
// channel, so that the walk waiting to hand over its next batch ends too.
boost::asio::awaitable<void> write_batches(App& app, std::string_view kind, const std::string& root,
                                           Rows mode, Batches& batches) {
  try {
    while (true) {
      std::vector<Row> rows = co_await batches.async_receive(boost::asio::use_awaitable);
      if (rows.empty()) co_return;
      auto write = [&app, kind, &root, &rows, mode] { write_rows(app, kind, root, rows, mode); };
      co_await core::blocking(write);
    }
  } catch (...) {
    batches.close();
    throw;
  }
}

// Walks one folder and writes its rows, the writing beside the reading; cleans up
// when nothing went wrong. A stop ends the walk at the next entry: the rows found
// so far are written, none is forgotten. A folder that is missing (an absent
// drive) keeps its rows untouched. Throws on database errors.
boost::asio::awaitable<void> walk_folder(std::shared_ptr<App> app, std::string_view kind,
                                         std::string root, std::stop_token stop, Rows mode) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto present = [&root] {
    struct stat status {};
    return ::stat(root.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  };
  if (!co_await core::blocking(present)) co_return;
  Walk walk(kind, root, stop);
  std::vector<std::string> seen;  // the ids met, kept only while the archive held rows
  Batches batches(co_await boost::asio::this_coro::executor, kBatchesAhead);
  co_await (read_batches(walk, kind, mode, seen, batches) &&
            write_batches(*app, kind, root, mode, batches));
  // Into an empty archive, every row of the folder is one of this walk.
  if (mode == Rows::kFirst || !walk.complete()) co_return;
  auto forget = [&app = *app, kind, &root, &seen] {
    std::sort(seen.begin(), seen.end());
    forget_unseen(app, kind, root, seen);
  };
  co_await core::blocking(forget);
}

// Walks every configured folder, photos first.
boost::asio::awaitable<void> walk_all(std::shared_ptr<App> app, std::stop_token stop, Rows rows) {
  for (const std::string_view kind : {kPhotos, kFiles}) {
    for (const auto& root : roots(*app, kind)) {
      if (stop.stop_requested()) co_return;
      co_await walk_folder(app, kind, root.native(), stop, rows);
    }
  }
}

}  // namespace

boost::asio::awaitable<void> scan(std::shared_ptr<App> app, std::stop_token stop) {
  // Keeping the index of ids in order row by row costs a first scan of many
  // files more than writing its rows does; built once at the end, it costs a
  // fraction of it.
  const bool folders = !roots(*app, kPhotos).empty() || !roots(*app, kFiles).empty();
  auto set_aside = [app] { return set_indexes_aside(*app->db.lock()); };
  bool first = false;
  if (folders) first = co_await core::blocking(set_aside);
  std::exception_ptr failure;
  try {
    co_await walk_all(app, stop, first ? Rows::kFirst : Rows::kKept);
  } catch (...) {
    failure = std::current_exception();
  }
  if (first) {
    // Also after a failure; a scan that never gets here leaves it to the next
    // start or scan (see set_indexes_aside).
    auto build = [app] { build_indexes(*app->db.lock()); };
    co_await core::blocking(build);
  }
  forget_first_pages();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace archive
