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
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "archive/archive.hpp"
#include "archive/area.hpp"
#include "core/descriptor.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"

namespace archive {
namespace {

// An unchanged file leaves its row as it is, so a rescan writes nothing for it.
constexpr const char* kUpsert =
    "INSERT INTO archive(id,kind,path,root,name,folder,extension,size,modified,path_bytes) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10) ON CONFLICT(id) DO UPDATE SET "
    "size=excluded.size,modified=excluded.modified WHERE size<>excluded.size OR "
    "modified<>excluded.modified";
// The same while the table's indexes are set aside (the first scan of an empty
// archive): the walk writes each id once.
constexpr const char* kInsert =
    "INSERT INTO archive(id,kind,path,root,name,folder,extension,size,modified,path_bytes) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10)";
constexpr const char* kRootRows = "SELECT rowid,id FROM archive WHERE kind=?1 AND root=?2";
constexpr const char* kForget = "DELETE FROM archive WHERE rowid=?1 AND id=?2";

// Rows are written in transactions of at most this many files, and a transaction
// ends early once it has held the database this long. Ids are random, so each
// commit rewrites index pages all over the file: few large commits keep a long
// walk quick, and the time bound keeps other writers from waiting long behind it
// (listings read beside the writer).
constexpr std::size_t kBatch = 4096;
constexpr std::chrono::milliseconds kLongestHold{100};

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

// The text after the last "." of the name, ASCII letters lowered; "" when there is
// none or it is not valid UTF-8.
std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  const std::string_view extension = name.substr(dot + 1);
  if (!core::valid_utf8(extension)) return {};
  return core::ascii_lower(extension);
}

// Whether the archive held rows when the scan began (kKept), or none (kFirst):
// then its indexes are set aside and rows are only added.
enum class Rows { kKept, kFirst };

class Walk {
 public:
  Walk(App& app, std::string_view kind, const std::filesystem::path& root, std::stop_token stop,
       Rows rows)
      : app_(app),
        kind_(kind),
        root_(root),
        root_text_(root.string()),
        stop_(std::move(stop)),
        rows_(rows) {}

  // Walks the folder; cleans up when nothing went wrong. A stop ends the walk
  // at the next entry: the rows found so far are written, none is forgotten.
  // Throws on database errors.
  void run() {
    core::FileDescriptor top(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top) {
      complete_ = false;
    } else {
      visit(std::move(top), {});
    }
    flush();
    // Into an empty archive, every row of the folder is one of this walk.
    if (rows_ == Rows::kFirst) return;
    if (complete_ && !stop_.stop_requested()) forget_unseen();
  }

 private:
  // Reads one directory whole, indexes its files, closes it and only then goes
  // into its subfolders: one directory handle is open at a time.
  void visit(core::FileDescriptor directory, const std::string& relative) {
    DIR* stream = ::fdopendir(directory.get());
    if (stream == nullptr) {
      complete_ = false;
      return;
    }
    directory.release();  // owned by the stream now
    std::vector<std::string> folders;
    errno = 0;
    while (const dirent* item = ::readdir(stream)) {
      if (stop_.stop_requested()) break;
      const std::string_view name(item->d_name);
      if (name == "." || name == "..") continue;
      if (name.front() == '.') continue;  // hidden, and a hidden folder is not entered
      unsigned char type = item->d_type;
      struct stat status {};
      bool have_status = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(::dirfd(stream), item->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          complete_ = false;
          continue;
        }
        have_status = true;
        type = S_ISDIR(status.st_mode) ? DT_DIR : S_ISREG(status.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        folders.emplace_back(name);
      } else if (type == DT_REG) {
        add_file(::dirfd(stream), name, relative, have_status ? &status : nullptr);
      }
      errno = 0;
    }
    if (errno != 0) complete_ = false;
    ::closedir(stream);

    for (const std::string& folder : folders) {
      if (stop_.stop_requested()) return;
      const std::string below = relative.empty() ? folder : relative + "/" + folder;
      const std::filesystem::path path = root_ / below;
      core::FileDescriptor next(
          ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next) {
        complete_ = false;
        continue;
      }
      visit(std::move(next), below);
    }
  }

  void add_file(int directory, std::string_view name, const std::string& relative,
                const struct stat* known) {
    std::string extension = extension_of(name);
    if (kind_ == kPhotos && std::find(kPhotoExtensions.begin(), kPhotoExtensions.end(),
                                      extension) == kPhotoExtensions.end()) {
      return;
    }
    struct stat status {};
    if (known) {
      status = *known;
    } else if (::fstatat(directory, std::string(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
      complete_ = false;
      return;
    }
    if (!S_ISREG(status.st_mode)) return;  // replaced since the directory was read

    Row row;
    const std::filesystem::path full =
        relative.empty() ? root_ / std::string(name) : root_ / relative / std::string(name);
    row.path = core::lossy_utf8(full.native());
    if (row.path != full.native()) row.path_bytes = full.native();
    row.id = entry_id(kind_, full.native());
    row.name = core::lossy_utf8(name);
    row.folder = core::lossy_utf8(relative);
    std::replace(row.folder.begin(), row.folder.end(), '\\', '/');
    row.extension = std::move(extension);
    row.size = static_cast<std::int64_t>(status.st_size);
    row.modified = std::max<std::int64_t>(0, status.st_mtim.tv_sec);
    if (rows_ == Rows::kKept) seen_.push_back(row.id);
    batch_.push_back(std::move(row));
    if (batch_.size() >= kBatch) flush();
  }

  void flush() {
    in_short_transactions(batch_, rows_ == Rows::kFirst ? kInsert : kUpsert,
                          [this](core::db::Statement& upsert, const Row& row) {
                            upsert.bind_all(row.id, kind_, row.path, root_text_, row.name,
                                            row.folder, row.extension, row.size, row.modified);
                            if (row.path_bytes) {
                              upsert.bind_blob(10, *row.path_bytes);
                            } else {
                              upsert.bind(10, core::db::Null{});
                            }
                          });
    batch_.clear();
  }

  // Runs `sql` once for each of `items`, its parameters bound by `bind`, in
  // transactions of App::db that each end once they have held it kLongestHold.
  template <class Items, class Bind>
  void in_short_transactions(const Items& items, const char* sql, Bind bind) {
    core::db::in_short_transactions(app_.db, items, kLongestHold,
                                    [sql, &bind](core::db::Connection& db, const auto& item) {
                                      auto statement = db.cached(sql);
                                      bind(statement, item);
                                      statement.run();
                                    });
  }

  // The folder's rows that the walk did not meet, read beside the writer after
  // every row of the walk was committed.
  std::vector<std::pair<std::int64_t, std::string>> unseen_rows() {
    std::sort(seen_.begin(), seen_.end());
    std::vector<std::pair<std::int64_t, std::string>> unseen;
    auto db = read_lease(app_);
    auto rows = db->cached(kRootRows);
    rows.bind_all(kind_, root_text_);
    while (rows.step()) {
      std::string id = rows.text(1);
      if (!std::binary_search(seen_.begin(), seen_.end(), id)) {
        unseen.emplace_back(rows.integer(0), std::move(id));
      }
    }
    return unseen;
  }

  void forget_unseen() {
    in_short_transactions(unseen_rows(), kForget, [](core::db::Statement& forget, const auto& row) {
      forget.bind_all(row.first, row.second);
    });
  }

  App& app_;
  std::string kind_;
  std::filesystem::path root_;
  std::string root_text_;
  std::stop_token stop_;
  Rows rows_;
  bool complete_ = true;
  std::vector<std::string> seen_;
  std::vector<Row> batch_;
};

// Walks every configured folder, photos first.
boost::asio::awaitable<void> walk_all(std::shared_ptr<App> app, std::stop_token stop, Rows rows) {
  for (const std::string_view kind : {kPhotos, kFiles}) {
    for (const auto& root : roots(*app, kind)) {
      if (stop.stop_requested()) co_return;
      auto walk_folder = [app, kind, root, stop, rows] {
        struct stat status {};
        // A folder that is missing (an absent drive) keeps its rows untouched.
        if (::stat(root.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return;
        Walk(*app, kind, root, stop, rows).run();
      };
      co_await core::blocking(walk_folder);
    }
  }
}

}  // namespace

boost::asio::awaitable<void> scan(std::shared_ptr<App> app, std::stop_token stop) {
  // Keeping three indexes in order row by row costs a first scan of many files
  // several times what writing its rows does; built once at the end, they cost
  // a fraction of it.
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
    // Also after a failure; a scan that never gets here leaves them to the next
    // start or scan (see set_indexes_aside).
    auto build = [app] { build_indexes(*app->db.lock()); };
    co_await core::blocking(build);
  }
  forget_first_pages();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace archive
