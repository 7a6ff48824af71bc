/*
 * Keeps the movie table's schema, converts movie records to and from JSON, and leads from a movie
 * id back to an open file. path looks the id up, checks that the row's folder is still configured
 * and that the resolved file lies inside it; open_checked runs path first and then opens the
 * result without following links. Both report a refusal as core::ApiError with one of the four
 * fixed texts. Caption lists make a round trip through captions_text and parse_captions, whose key
 * names must agree.
 */
#include "video/catalog.hpp"

#include "video/video.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "video/movie_store.hpp"

namespace video {
namespace {

namespace fs = std::filesystem;

// Used for a malformed id as well as for a missing row, so a caller cannot tell the two apart.
constexpr const char* kNotFound = "Movie not found.";
constexpr const char* kFolderGone = "This movie folder is no longer selected.";
constexpr const char* kOffline = "Movie drive is offline.";
constexpr const char* kOutside = "Movie is outside its approved folder.";

}  // namespace

// Can be run again on an existing database: tables and indexes are made only if absent, and the
// DELETE drops rows of macOS "._" companion files and "__MACOSX" folders, which can carry a
// movie's extension without being a movie. In both duration indexes the CASE term gives 1 to
// durations of 0 or less, so those rows come last whichever way the durations run.
void schema(core::db::Connection& connection) {
  connection.exec(
      "CREATE TABLE IF NOT EXISTS videos(id TEXT PRIMARY KEY,path TEXT NOT NULL,root TEXT NOT NULL,"
      "title TEXT NOT NULL,duration REAL NOT NULL,width INTEGER NOT NULL,height INTEGER NOT NULL,"
      "video_codec TEXT NOT NULL,audio_codec TEXT NOT NULL,format TEXT NOT NULL,size INTEGER NOT "
      "NULL,modified INTEGER NOT NULL,captions TEXT NOT NULL DEFAULT '[]',progress REAL NOT NULL "
      "DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS videos_title ON videos(title);"
      "DELETE FROM videos WHERE path GLOB '*/._*' OR path GLOB '*/__MACOSX/*';");
  // One index per order of the movie list, each with exactly the terms of its
  // ORDER BY (see order_clause): a page is then read in index order instead of
  // sorting every row, and ends after its offset and 100 rows.
  connection.exec(
      "CREATE INDEX IF NOT EXISTS videos_by_title ON videos(title COLLATE NOCASE,id);"
      "CREATE INDEX IF NOT EXISTS videos_by_title_desc ON videos(title COLLATE NOCASE DESC,id);"
      "CREATE INDEX IF NOT EXISTS videos_by_modified ON videos(modified,title COLLATE NOCASE,id);"
      "CREATE INDEX IF NOT EXISTS videos_by_modified_desc ON videos(modified DESC,title COLLATE "
      "NOCASE,id);"
      "CREATE INDEX IF NOT EXISTS videos_by_duration ON videos(CASE WHEN duration <= 0 THEN 1 "
      "ELSE 0 END,duration,title COLLATE NOCASE,id);"
      "CREATE INDEX IF NOT EXISTS videos_by_duration_desc ON videos(CASE WHEN duration <= 0 THEN "
      "1 ELSE 0 END,duration DESC,title COLLATE NOCASE,id);");
}

// nlohmann::json sorts object keys, so the order written here does not shape the output.
nlohmann::json to_json(const Caption& caption) {
  return {{"codec", caption.codec},
          {"index", caption.index},
          {"language", caption.language},
          {"title", caption.title}};
}

nlohmann::json to_json(const Movie& movie) {
  nlohmann::json captions = nlohmann::json::array();
  for (const auto& caption : movie.captions) captions.push_back(to_json(caption));
  return {{"audio_codec", movie.audio_codec},
          {"captions", std::move(captions)},
          {"duration", movie.duration},
          {"format", movie.format},
          {"height", movie.height},
          {"id", movie.id},
          {"progress", movie.progress},
          {"size", movie.size},
          {"title", movie.title},
          {"video_codec", movie.video_codec},
          {"width", movie.width}};
}

// Uses ordered_json to keep the insertion order, as in
// [{"index":2,"language":"eng","title":"","codec":"subrip"}]. No captions give "[]", the same text
// as the column's default. dump throws when a string is not valid UTF-8.
std::string captions_text(const std::vector<Caption>& captions) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& caption : captions) {
    nlohmann::ordered_json record;
    record["index"] = caption.index;
    record["language"] = caption.language;
    record["title"] = caption.title;
    record["codec"] = caption.codec;
    list.push_back(std::move(record));
  }
  return list.dump();
}

// One bad record fails the whole list: parse throws on malformed or empty text, at on a missing
// key and get on a value of the wrong type.
std::vector<Caption> parse_captions(std::string_view text) {
  const auto list = nlohmann::json::parse(text);
  if (!list.is_array()) throw std::runtime_error("captions are not a list");
  std::vector<Caption> captions;
  for (const auto& record : list) {
    Caption caption;
    caption.index = record.at("index").get<std::uint32_t>();
    caption.language = record.at("language").get<std::string>();
    caption.title = record.at("title").get<std::string>();
    caption.codec = record.at("codec").get<std::string>();
    captions.push_back(std::move(caption));
  }
  return captions;
}

// Looks at the text after the last dot alone: "Film.MKV" becomes "mkv" and passes, "film.mkv.part"
// gives "part" and fails, and "film." gives an empty extension that matches nothing.
bool supported(const fs::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  // A leading dot alone starts a hidden name, not an extension.
  if (dot == std::string::npos || dot == 0) return false;
  const std::string_view extension = std::string_view(name).substr(dot + 1);
  if (!core::valid_utf8(extension)) return false;
  const std::string lower = core::ascii_lower(extension);
  for (const char* known : {"mp4", "m4v", "mkv", "mov", "avi", "mpg", "mpeg", "webm", "ts"}) {
    if (lower == known) return true;
  }
  return false;
}

fs::path path(App& app, std::string_view id) {
  // Anything but a movie id cannot name a row; it need not reach the database.
  if (!core::http::is_hex_id(id)) throw core::ApiError(kNotFound, 404);
  // A missing row is a missing movie; a failing database is a fault of ours.
  const std::optional<StoredMovie> stored = stored_movie(app, id);
  if (!stored) throw core::ApiError(kNotFound, 404);
  const std::string& stored_path = stored->path;
  const fs::path root(stored->root);
  // The row's root is compared with the folders configured now, so taking a folder out of the
  // settings cuts off its movies even while their rows remain.
  const bool selected = app.config.with([&root](Config& config) {
    for (const auto& folder : config.video_roots) {
      if (platform::same_path(folder, root)) return true;
    }
    return false;
  });
  if (!selected) throw core::ApiError(kFolderGone, 404);
  std::error_code error;
  // canonical needs the file to exist, so an unplugged drive or a deleted file ends here as
  // offline. It also resolves links, which lets the next check judge the real location rather than
  // the stored name.
  fs::path canonical = fs::canonical(fs::path(stored_path), error);
  if (error) throw core::ApiError(kOffline, 404);
  if (!platform::is_within(canonical, root)) throw core::ApiError(kOutside, 403);
  return canonical;
}

MovieFile open_checked(App& app, std::string_view id) {
  const fs::path canonical = path(app, id);
  MovieFile movie;
  // The canonical path holds no link: any link found on the way now was swapped
  // in after the check, and refuses the open.
  core::FileDescriptor top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  struct stat status {};
  // If "/" itself could not be opened, movie.file stays empty and the branch below reports the
  // failure.
  if (top) {
    // relative_path drops the leading slash, so "/movies/a.mkv" is walked as "movies/a.mkv"
    // starting from the descriptor of "/".
    movie.file = platform::open_file_beneath(top.get(), canonical.relative_path(), status,
                                             platform::Links::kNever);
  }
  if (!movie.file) {
    // These are the errors of an open that met a link or a step out of its tree, and they get the
    // 403. Other failures, such as a file that has since vanished, count as offline.
    if (errno == ELOOP || errno == EXDEV) throw core::ApiError(kOutside, 403);
    throw core::ApiError(kOffline, 404);
  }
  movie.path = canonical;
  // Taken from the status that the open filled in, not from a second lookup by name.
  movie.size = static_cast<std::uint64_t>(status.st_size);
  return movie;
}

}  // namespace video
