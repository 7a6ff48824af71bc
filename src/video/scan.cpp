/*
 * Brings the videos table in line with the chosen movie folders and returns one line of text per
 * folder for the user. Each folder is walked for supported files, which are compared with their
 * stored rows; new or changed ones are probed with ffprobe and written, and rows of vanished files
 * are then deleted. A completeness flag travels through these steps and can only turn false, which
 * blocks the deletion. A stop request ends the work between steps and keeps the rows already
 * written.
 */
#include "video/video.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/descriptor.hpp"
#include "core/error.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "video/catalog.hpp"
#include "video/tool.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr const char* kNoFolders =
    "No movie folders selected. Use Settings → Library → Add Movies on the host.";

// What the walk of one folder found.
struct Walk {
  // When set, the other fields keep their defaults and the folder's rows stay untouched.
  std::optional<std::string> refusal;  // the folder check's message, instead of a walk
  std::vector<fs::path> files;
  // Turns false as soon as anything could not be read, because a file missing from the list may
  // then still exist.
  bool complete = true;
  // Counts regular files of every kind, not just the supported ones.
  std::int32_t checked = 0;
  std::int32_t links = 0;
};

std::string folder_name(const fs::path& root) {
  return core::lossy_utf8(root.filename().native());
}

// The folder check: readable, a directory, and still the folder that was chosen.
std::optional<std::string> check_folder(const fs::path& root) {
  const std::string name = folder_name(root);
  struct stat status {};
  // This first stat separates denied access from a missing folder, so that the user gets advice
  // that fits.
  if (::stat(root.c_str(), &status) != 0) {
    if (errno == EACCES || errno == EPERM) {
      return name +
             ": access denied. Check Tamorix access in macOS Privacy & Security → Files and "
             "Folders, then select this folder again.";
    }
    return name + ": folder unavailable. Reconnect the drive, then select this folder again.";
  }
  if (!S_ISDIR(status.st_mode)) {
    return name + ": folder unavailable. Reconnect the drive, then select this folder again.";
  }
  try {
    // Opened only to see whether it succeeds; the descriptor closes again at the end of the block.
    core::FileDescriptor folder(platform::content_directory(root));
  } catch (const std::exception&) {
    return name +
           ": cannot securely open this folder. Check drive access and select the original folder "
           "again; moved folders and symbolic links are not followed.";
  }
  return std::nullopt;
}

// The whole tree below `root`: links are counted, never followed; hidden entries,
// "__MACOSX" and the server's own state directory are skipped. Only one directory
// below the folder is open at a time, however deep the tree, and a FIFO or device
// is never opened.
Walk walk(const fs::path& root, const fs::path& state, const std::stop_token& stop) {
  Walk result;
  result.refusal = check_folder(root);
  if (result.refusal) return result;
  // Every directory below is opened relative to this one descriptor, so the walk stays in the
  // folder opened here even if its path is renamed meanwhile.
  core::FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) {
    result.complete = false;
    return result;
  }
  // Paths here are relative to the root; the empty one stands for the root itself.
  std::vector<fs::path> pending{fs::path()};
  while (!pending.empty()) {
    if (stop.stop_requested()) {
      result.complete = false;  // an unfinished walk removes no row
      break;
    }
    const fs::path relative = std::move(pending.back());
    pending.pop_back();
    const int descriptor = platform::open_beneath(
        folder.get(), relative, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, platform::Links::kNever);
    // On success the listing owns the descriptor and closedir closes it; on failure it is still
    // ours to close.
    DIR* listing = descriptor >= 0 ? ::fdopendir(descriptor) : nullptr;
    if (listing == nullptr) {
      if (descriptor >= 0) ::close(descriptor);
      // One unreadable directory does not end the walk: its siblings are still listed, but no row
      // will be deleted.
      result.complete = false;
      continue;
    }
    std::vector<fs::path> folders;
    while (true) {
      // readdir returns null both at the end and on an error, and only errno tells them apart, so
      // it must be cleared before each call.
      errno = 0;
      const dirent* entry = ::readdir(listing);
      if (entry == nullptr) {
        if (errno != 0) result.complete = false;
        break;
      }
      const std::string_view name(entry->d_name);
      if (name == "." || name == "..") continue;
      if (name.front() == '.' || name == "__MACOSX") continue;
      unsigned char type = entry->d_type;
      // Some file systems do not report the type in the listing, so it is looked up, without
      // following a link.
      if (type == DT_UNKNOWN) {
        struct stat status {};
        if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
          result.complete = false;
          continue;
        }
        // A FIFO, socket or device stays DT_UNKNOWN and matches none of the branches below.
        type = S_ISDIR(status.st_mode)   ? DT_DIR
               : S_ISREG(status.st_mode) ? DT_REG
               : S_ISLNK(status.st_mode) ? DT_LNK
                                         : DT_UNKNOWN;
      }
      const fs::path child = relative / entry->d_name;
      if (type == DT_DIR) {
        // Subfolders are only collected here and opened after this listing is closed, which keeps
        // a single directory open at a time.
        if (!platform::same_path(root / child, state)) folders.push_back(child);
      } else if (type == DT_REG) {
        ++result.checked;
        if (supported(child)) result.files.push_back(root / child);
      } else if (type == DT_LNK) {
        ++result.links;
      }
    }
    ::closedir(listing);
    // Depth first, in listing order.
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) pending.push_back(std::move(*it));
  }
  return result;
}

// A movie file as the scan saw it, and whether its row is still current.
struct Seen {
  fs::path path;
  // Made with lossy_utf8, so it may differ from the real name; files are opened through path,
  // never through this text.
  std::string text;  // the path as stored
  std::string id;
  std::uint64_t size = 0;
  std::int64_t modified = 0;
  bool unchanged = false;
};

// A row is current when size and time match. With ffprobe at hand (?4=1) it must also hold a known
// codec and a duration above zero, so rows written from the placeholder are probed again once
// ffprobe is available. Without it (?4=0) they are left alone.
constexpr const char* kUnchanged =
    "SELECT EXISTS(SELECT 1 FROM videos WHERE id=?1 AND size=?2 AND modified=?3 AND "
    "((video_codec != 'unknown' AND duration > 0) OR ?4=0))";

// Reads each file's size and time and asks the table whether its row is current.
// A file whose metadata cannot be read is left out and makes the folder incomplete.
std::vector<Seen> look_up(App& app, const std::vector<fs::path>& files, bool probing,
                          bool& complete, const std::stop_token& stop) {
  std::vector<Seen> seen;
  seen.reserve(files.size());
  for (const auto& file : files) {
    // The files not reached are missing from the result, so the flag must fall or clean_up would
    // take them for vanished.
    if (stop.stop_requested()) {
      complete = false;
      break;
    }
    struct stat status {};
    if (::stat(file.c_str(), &status) != 0) {
      complete = false;
      continue;
    }
    Seen entry;
    entry.path = file;
    entry.text = core::lossy_utf8(file.native());
    // The id depends on the path alone: a changed file keeps its row, while a moved or renamed one
    // gets a new row and loses the old one in clean_up.
    entry.id = core::digest(entry.text);
    entry.size = static_cast<std::uint64_t>(status.st_size);
    // Whole seconds; times before 1970 are stored as 0.
    entry.modified =
        status.st_mtim.tv_sec > 0 ? static_cast<std::int64_t>(status.st_mtim.tv_sec) : 0;
    // Locked anew for each file, so other users of the database get their turn during a long scan.
    auto db = app.db.lock();
    auto statement = db->cached(kUnchanged);
    statement.bind_all(entry.id, static_cast<std::int64_t>(entry.size), entry.modified,
                       probing ? 1 : 0);
    entry.unchanged = statement.step() && statement.integer(0) == 1;
    seen.push_back(std::move(entry));
  }
  return seen;
}

// Stands in for ffprobe's answer when there is none. It must contain a video stream, since
// write_row stores nothing without one.
nlohmann::json placeholder() {
  return {{"format", nlohmann::json::object()},
          {"streams",
           {{{"codec_type", "video"}, {"codec_name", "unknown"}},
            {{"codec_type", "audio"}, {"codec_name", "unknown"}}}}};
}

// Returns null for a missing key and also when the value is not an object, so odd probe output
// falls back to defaults instead of throwing. The pointer is valid only as long as the document.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  return found == object.end() ? nullptr : &*found;
}

std::string text_or(const nlohmann::json& object, const char* key, const char* fallback) {
  const auto* value = member(object, key);
  return value && value->is_string() ? value->get<std::string>() : std::string(fallback);
}

std::int64_t size_or_zero(const nlohmann::json& stream, const char* key) {
  const auto* value = member(stream, key);
  // Text such as "1920" is not converted; it yields 0 like a missing or negative value.
  if (value && value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return value->get<std::int64_t>();
  }
  return 0;
}

bool is_type(const nlohmann::json& stream, const char* type) {
  const auto* value = member(stream, "codec_type");
  return value && value->is_string() && value->get_ref<const std::string&>() == type;
}

std::vector<Caption> captions_of(const nlohmann::json& streams) {
  std::vector<Caption> captions;
  for (const auto& stream : streams) {
    if (!is_type(stream, "subtitle")) continue;
    const auto* codec = member(stream, "codec_name");
    if (!codec || !codec->is_string()) continue;
    const std::string& name = codec->get_ref<const std::string&>();
    // Only text formats are kept, because the subtitle route turns them into WebVTT; picture
    // subtitles cannot be converted that way.
    if (name != "srt" && name != "ass" && name != "ssa" && name != "mov_text" && name != "subrip" &&
        name != "webvtt") {
      continue;
    }
    Caption caption;
    const auto* index = member(stream, "index");
    // The range check comes before the narrowing to 32 bits, which would otherwise turn 4294967296
    // into stream 0.
    if (index && index->is_number_integer() && index->get<std::int64_t>() >= 0 &&
        index->get<std::int64_t>() <= 0xFFFFFFFF) {
      caption.index = index->get<std::uint32_t>();
    }
    // Static, so the reference below stays valid for a stream without tags, and such a stream gets
    // the default language and title.
    static const nlohmann::json kNoTags = nlohmann::json::object();
    const auto* tags = member(stream, "tags");
    const nlohmann::json& tag_object = tags ? *tags : kNoTags;
    caption.language = text_or(tag_object, "language", "und");
    caption.title = text_or(tag_object, "title", "Subtitles");
    caption.codec = name;
    captions.push_back(std::move(caption));
  }
  return captions;
}

// The file name without its last extension, dots and underscores as spaces.
std::string title_of(const fs::path& file) {
  std::string name = core::lossy_utf8(file.filename().native());
  // "The.Big_Film.mkv" loses ".mkv" and becomes "The Big Film".
  const auto dot = name.rfind('.');
  std::string title = dot == std::string::npos ? std::string() : name.substr(0, dot);
  for (char& c : title) {
    if (c == '.' || c == '_') c = ' ';
  }
  return title;
}

std::string format_of(const fs::path& file) {
  const std::string name = core::lossy_utf8(file.filename().native());
  const auto dot = name.rfind('.');
  // "film.mkv" gives "MKV".
  return core::ascii_upper(dot == std::string::npos ? std::string() : name.substr(dot + 1));
}

// The path is left out of the update because an equal id already means an equal path. The root is
// not updated either, so a row stays with the folder that first stored it.
constexpr const char* kUpsert =
    "INSERT INTO videos(id,path,root,title,duration,width,height,video_codec,audio_codec,format,"
    "size,modified,captions) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13) ON CONFLICT(id) DO "
    "UPDATE SET title=excluded.title,duration=excluded.duration,width=excluded.width,height="
    "excluded.height,video_codec=excluded.video_codec,audio_codec=excluded.audio_codec,format="
    "excluded.format,size=excluded.size,modified=excluded.modified,captions=excluded.captions";

// Writes the row of one probed file; false when the document holds no video stream.
bool write_row(App& app, const Seen& file, const std::string& root,
               const nlohmann::json& document) {
  const auto* streams = member(document, "streams");
  if (!streams || !streams->is_array()) return false;
  const nlohmann::json* video = nullptr;
  const nlohmann::json* audio = nullptr;
  for (const auto& stream : *streams) {
    // The first stream of each kind describes the movie; later ones are ignored.
    if (!video && is_type(stream, "video")) video = &stream;
    if (!audio && is_type(stream, "audio")) audio = &stream;
  }
  // Nothing is written then, and a row from an earlier scan stays as it was.
  if (!video) return false;
  auto db = app.db.lock();
  auto statement = db->cached(kUpsert);
  // The order must match ?1 to ?13 in kUpsert. "none" means that no audio stream was found, while
  // the placeholder stores "unknown".
  statement.bind_all(file.id, file.text, root, title_of(file.path), metadata_duration(document),
                     size_or_zero(*video, "width"), size_or_zero(*video, "height"),
                     text_or(*video, "codec_name", "unknown"),
                     audio ? text_or(*audio, "codec_name", "none") : std::string("none"),
                     format_of(file.path), static_cast<std::int64_t>(file.size), file.modified,
                     captions_text(captions_of(*streams)));
  statement.step();
  return true;
}

// Deletes the rows of files no longer found; only after a complete walk.
void clean_up(App& app, const std::string& root, const std::vector<Seen>& seen) {
  auto db = app.db.lock();
  // One transaction covers the list and the deletion, so a failure in between leaves the videos
  // table as it was.
  db->exec("BEGIN DEFERRED");
  try {
    // A temporary table lasts as long as the connection, so ids from the previous folder must be
    // emptied out first.
    db->exec(
        "CREATE TEMP TABLE IF NOT EXISTS seen_movies(id TEXT PRIMARY KEY);DELETE FROM "
        "seen_movies;");
    auto insert = db->cached("INSERT OR IGNORE INTO seen_movies VALUES(?1)");
    for (const auto& file : seen) {
      insert.bind(1, file.id);
      insert.step();
      // The statement must be reset before it can take the next id.
      insert.reset();
    }
    // Limited to this root, so rows of other folders survive. With no file seen, every row of the
    // root goes, which is why the walk must have been complete.
    db->prepare("DELETE FROM videos WHERE root=?1 AND id NOT IN(SELECT id FROM seen_movies)")
        .bind_all(root)
        .run();
    db->exec("COMMIT");
  } catch (...) {
    // A failed COMMIT may already have ended the transaction; then there is nothing to undo.
    try {
      db->exec("ROLLBACK");
    } catch (const core::db::Error&) {
    }
    throw;
  }
}

std::int64_t count_rows(App& app, const std::string& root) {
  auto db = app.db.lock();
  auto statement = db->prepare("SELECT count(*) FROM videos WHERE root=?1");
  statement.bind(1, root);
  statement.step();
  return statement.integer(0);
}

std::string summary(const std::string& name, std::int32_t checked, std::size_t found,
                    std::int64_t in_library, bool complete, std::int32_t failures,
                    std::int32_t links) {
  // Gives, for example, "Films: checked 12 files; found 3 supported movies; 3 in library." The
  // last two numbers may differ, as after an incomplete walk that kept old rows.
  std::string text = name + ": checked " + std::to_string(checked) + " files; found " +
                     std::to_string(found) + " supported movies; " + std::to_string(in_library) +
                     " in library.";
  if (!complete) {
    text +=
        " Some items could not be read. Check Tamorix access to this drive in macOS Privacy & "
        "Security → Files and Folders, then select the folder again.";
  }
  if (failures > 0) {
    text += " Metadata lookups failed: " + std::to_string(failures) + ". Originals remain listed.";
  }
  if (links > 0) {
    text += " Skipped " + std::to_string(links) +
            " symbolic links; select their original folders explicitly.";
  }
  // Shown only when files were there and all could be read, so that an access problem is not
  // mistaken for a wrong format.
  if (found == 0 && complete && checked > 0) {
    text +=
        " Recognized extensions: MP4, M4V, MKV, MOV, AVI, WebM, MPG, MPEG, TS. Disc images and "
        "DVD/Blu-ray folder layouts are not indexed.";
  }
  return text;
}

}  // namespace

asio::awaitable<std::vector<std::string>> scan(std::shared_ptr<App> app, std::stop_token stop) {
  auto find_ffprobe = [] { return platform::tool("ffprobe"); };
  // Looked up once per scan; an empty result is no error and leads to placeholder rows.
  std::optional<fs::path> ffprobe = co_await core::blocking(find_ffprobe);
  std::vector<std::string> summaries = co_await scan_with_probe(app, std::move(ffprobe), stop);
  co_return summaries;
}

asio::awaitable<std::vector<std::string>> scan_with_probe(std::shared_ptr<App> app,
                                                          std::optional<fs::path> ffprobe,
                                                          std::stop_token stop) {
  const auto roots = app->config.with([](Config& config) { return config.video_roots; });
  if (roots.empty()) co_return std::vector<std::string>{kNoFolders};
  // The server's own folder may lie inside a movie folder (a home folder chosen
  // whole): its cached segments are never movies of the library.
  auto find_state = [app] {
    std::error_code error;
    fs::path canonical = fs::canonical(app->state_dir, error);
    // If the path cannot be resolved, the plain one is used, so the walk still has something to
    // compare with.
    return error ? app->state_dir : canonical;
  };
  const fs::path state = co_await core::blocking(find_state);
  const bool probing = ffprobe.has_value();
  std::vector<std::string> summaries;
  for (const auto& root : roots) {
    // Folders finished before the stop keep their summaries in the result.
    if (stop.stop_requested()) break;
    auto walk_folder = [root, state, stop] { return walk(root, state, stop); };
    Walk found = co_await core::blocking(walk_folder);
    if (found.refusal) {
      summaries.push_back(std::move(*found.refusal));
      continue;
    }
    const std::string root_text = core::lossy_utf8(root.native());
    // Starts from the walk's verdict; look_up can lower it but never raise it again.
    bool complete = found.complete;
    // The file list is copied because its size is still needed for the summary.
    auto check_files = [app, files = found.files, probing, &complete, stop] {
      return look_up(*app, files, probing, complete, stop);
    };
    const std::vector<Seen> seen = co_await core::blocking(check_files);
    std::int32_t failures = 0;
    for (const auto& file : seen) {
      if (stop.stop_requested()) break;
      // Skipping current rows spares an ffprobe run for each file that has not changed since the
      // last scan.
      if (file.unchanged) continue;
      nlohmann::json document = placeholder();
      if (ffprobe) {
        // Any failure of the probe (start, deadline, size, exit, parse) keeps the
        // file listed with the placeholder, so that its original still plays.
        std::optional<nlohmann::json> probed;
        try {
          probed = co_await probe(*ffprobe, file.path);
        } catch (const std::exception&) {
        }
        if (probed) {
          document = std::move(*probed);
        } else {
          // Counts only probes that were tried and failed; without ffprobe the number stays 0.
          ++failures;
        }
      }
      auto write = [app, &file, &root_text, &document] {
        return write_row(*app, file, root_text, document);
      };
      // Each row is written as soon as its file is probed, so a stopped scan keeps its progress
      // and the next one skips those files.
      co_await core::blocking(write);
    }
    // A stopped folder removes no row and has no summary.
    if (stop.stop_requested()) break;
    if (complete) {
      auto remove_vanished = [app, &root_text, &seen] { clean_up(*app, root_text, seen); };
      co_await core::blocking(remove_vanished);
    }
    auto count = [app, &root_text] { return count_rows(*app, root_text); };
    // Counted after the clean-up, so the number no longer includes rows just removed.
    const std::int64_t in_library = co_await core::blocking(count);
    summaries.push_back(summary(folder_name(root), found.checked, found.files.size(), in_library,
                                complete, failures, found.links));
  }
  co_return summaries;
}

}  // namespace video
