// Helper of bench/scan.sh.
//
//   scan_tags generate TEMPLATES OUT N   copies the templates into a library of N
//                                        tracks and gives each its own tags
//   scan_tags read LIBRARY DATABASE      the limit: reads every file's tags with
//                                        TagLib on all cores and inserts the rows
//                                        into SQLite; prints the seconds taken
#include <sqlite3.h>

#include <taglib/fileref.h>
#include <taglib/tag.h>
#include <taglib/tpropertymap.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// generate picks a format by index % 5 and appends it to "tagged." or "plain." to name the
// template, so each entry doubles as a file extension.
const char* const kFormats[] = {"mp3", "flac", "m4a", "ogg", "opus"};
// Indexed with artist % 8 in generate, so the length and that divisor must change together.
const char* const kArtistWords[] = {"Künstler", "Orchestra", "Сборник", "日本の歌",
                                    "Band",     "Élodie",    "Quartet", "Ensemble"};

// Runs work once for each index below count and returns when all are done. Calls overlap, so work
// may write only to data that belongs to its own index. An exception leaving work would end the
// process.
template <class Work>
void parallel(std::size_t count, Work work) {
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  // hardware_concurrency may return 0 when the number is unknown; at least one worker has to run.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  for (unsigned i = 0; i < workers; ++i) {
    threads.emplace_back([&] {
      // The shared counter hands out each index once, so a thread that gets quick files simply
      // takes more of them.
      for (std::size_t index; (index = next.fetch_add(1)) < count;) work(index);
    });
  }
  // The threads refer to next, count and work on this stack frame, so they must end before it
  // does.
  for (auto& thread : threads) thread.join();
}

// Everything about a track follows from its index. Index 50 gives mp3 (50 % 5 = 0), album 4 (50 /
// 12), artist 1 (4 / 4) and number 03 (50 % 12 + 1), hence "Orchestra 1/Album 4/03 - Song 50.mp3".
int generate(const fs::path& templates, const fs::path& out, std::size_t count) {
  parallel(count, [&](std::size_t index) {
    const char* format = kFormats[index % 5];
    // Indexes 7, 17, 27 and so on all have index % 5 == 2, so the untagged files are all m4a.
    const bool tagged = index % 10 != 7;  // every tenth file carries no tags
    const std::size_t album = index / 12;
    const std::size_t artist = album / 4;
    const std::string artist_name =
        std::string(kArtistWords[artist % 8]) + " " + std::to_string(artist);
    const std::string album_name = "Album " + std::to_string(album) + (album % 3 ? "" : " – Live");
    const std::string title = "Song " + std::to_string(index) + (index % 4 ? "" : " café");
    char number[8];
    std::snprintf(number, sizeof number, "%02zu", index % 12 + 1);
    const fs::path folder = out / artist_name / album_name;
    // Up to twelve tracks share a folder and may arrive here together; a folder that already
    // exists is no error.
    fs::create_directories(folder);
    const fs::path target = folder / (std::string(number) + " - " + title + "." + format);
    fs::copy_file(templates / ((tagged ? "tagged." : "plain.") + std::string(format)), target,
                  fs::copy_options::overwrite_existing);
    if (!tagged) return;
    // false skips the audio properties, since only tags are changed here.
    TagLib::FileRef file(target.c_str(), false);
    if (file.isNull()) return;
    // Starting from the template's own properties keeps its other tags, because setProperties
    // takes the complete set.
    TagLib::PropertyMap properties = file.file()->properties();
    properties.replace("TITLE", TagLib::String(title, TagLib::String::UTF8));
    properties.replace("ARTIST", TagLib::String(artist_name, TagLib::String::UTF8));
    properties.replace("ALBUM", TagLib::String(album_name, TagLib::String::UTF8));
    properties.replace("ALBUMARTIST", TagLib::String(artist_name, TagLib::String::UTF8));
    properties.replace("TRACKNUMBER", TagLib::String(std::to_string(index % 12 + 1)));
    properties.replace("DISCNUMBER", TagLib::String("1"));
    file.file()->setProperties(properties);
    file.save();
  });
  return 0;
}

struct Row {
  std::string path;
  std::string title;
  std::string artist;
  std::string album;
  std::string album_artist;
  int track = 0;
  double duration = 0;
};

// Works in three steps: list the files, read tags in parallel, insert from this thread alone. The
// clock covers all three, closing the database included.
int read(const fs::path& library, const fs::path& database) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(library)) {
    if (entry.is_regular_file()) files.push_back(entry.path().string());
  }
  // Sized before the threads start, so each one fills its own element without a lock and nothing
  // is reallocated.
  std::vector<Row> rows(files.size());
  parallel(files.size(), [&](std::size_t index) {
    TagLib::FileRef file(files[index].c_str(), true, TagLib::AudioProperties::Average);
    Row& row = rows[index];
    // Set before the null check, so a file TagLib can't open still gets a row, with empty tags and
    // zeros.
    row.path = files[index];
    if (file.isNull()) return;
    const TagLib::PropertyMap properties = file.file()->properties();
    // Takes the first value of a tag as UTF-8, or an empty string if the tag is absent.
    const auto value = [&](const char* key) {
      const auto found = properties.find(key);
      return found == properties.end() || found->second.isEmpty()
                 ? std::string()
                 : found->second.front().to8Bit(true);
    };
    row.title = value("TITLE");
    row.artist = value("ARTIST");
    row.album = value("ALBUM");
    row.album_artist = value("ALBUMARTIST");
    // atoi stops at the first non-digit: "3/12" gives 3 and an empty tag gives 0.
    row.track = std::atoi(value("TRACKNUMBER").c_str());
    if (file.audioProperties())
      row.duration = file.audioProperties()->lengthInMilliseconds() / 1000.0;
  });

  fs::remove(database);
  sqlite3* db = nullptr;
  sqlite3_open(database.c_str(), &db);
  // WAL has to be set before BEGIN, as the mode can't change inside a transaction. All inserts
  // then share one transaction up to COMMIT.
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL;CREATE TABLE tracks(path TEXT PRIMARY KEY,title TEXT,"
               "artist TEXT,album TEXT,album_artist TEXT,track_no INTEGER,duration REAL);BEGIN",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO tracks VALUES(?1,?2,?3,?4,?5,?6,?7)", -1, &insert, nullptr);
  for (const Row& row : rows) {
    sqlite3_bind_text(insert, 1, row.path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, row.title.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, row.artist.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 4, row.album.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 5, row.album_artist.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(insert, 6, row.track);
    sqlite3_bind_double(insert, 7, row.duration);
    sqlite3_step(insert);
    // A stepped statement must be reset before new values can be bound to it.
    sqlite3_reset(insert);
  }
  // sqlite3_close refuses to close while a statement is still open.
  sqlite3_finalize(insert);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::chrono::duration<double> taken = std::chrono::steady_clock::now() - start;
  std::printf("%.3f %zu\n", taken.count(), files.size());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 5) return generate(argv[2], argv[3], std::stoul(argv[4]));
  if (mode == "read" && argc == 4) return read(argv[2], argv[3]);
  std::fprintf(stderr, "usage: scan_tags generate TEMPLATES OUT N | read LIBRARY DATABASE\n");
  return 2;
}
