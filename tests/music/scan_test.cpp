/*
 * Runs the music scan over real folders and checks the stored rows, the warning and the outcome.
 * Most tests follow one pattern: scan once to fill the database, change files, rows or
 * configuration, scan again and look at what was kept, read again or purged. The thread through
 * them is that a row may be purged only when the scan has seen its folder completely; missing
 * drives, unreadable folders and a stopped scan must leave it in place. rows() is keyed by the
 * path below base(), so the file music/a.mp3 is found under just that name.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "app/app.hpp"
#include "music/metadata.hpp"
#include "music/scan.hpp"
#include "support/io.hpp"
#include "support/library.hpp"
#include "support/process.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using library::ScanOutcome;
using music_samples::Library;

// The scan, run to its end on this thread.
ScanOutcome scan(Library& library, std::stop_token stop = {}) {
  // A default token has no stop state, so a scan called without one cannot be stopped through it.
  return test::run_task(library::scan(library.shared(), std::move(stop)));
}

// True when this process may read folders whatever their permissions (root
// with its usual capabilities).
bool overrides_permissions() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) == 0) {
      // The mask follows the seven characters of "CapEff:" as hexadecimal digits; stoull skips the
      // tab between them.
      const unsigned long long effective = std::stoull(line.substr(7), nullptr, 16);
      // Bits 1 and 2 of the mask. Either is enough to read a folder without permission bits, so a
      // mask of 4 gives true and a mask of 0 gives false.
      constexpr unsigned long long kDacOverride = 1ull << 1, kDacReadSearch = 1ull << 2;
      return (effective & (kDacOverride | kDacReadSearch)) != 0;
    }
  }
  // Reached when there is no such line, for instance without /proc: root is then taken to have the
  // capabilities.
  return geteuid() == 0;
}

TEST(MusicScan, IndexesAudioFilesWithTagsAndFallbacks) {
  Library library;
  const fs::path album = library.music() / "Artist" / "Album";
  // The tags say track 4 while the name says 01, and they name another artist and album than the
  // folders, so a value taken from the path would show up below.
  for (const char* extension : {"mp3", "flac", "m4a", "ogg", "opus", "aac"}) {
    music_samples::place(std::string("tagged.") + extension,
                         album / (std::string("0") + "1 Song." + extension));
  }
  music_samples::place("plain.mp3", album / "02 - Plain.mp3");
  music_samples::place("plain.wav", album / "03 Wave.wav");
  music_samples::place("plain.mp3", library.music() / "Loud" / "SONG.MP3");
  // Never indexed: side files, __MACOSX, links, other types, bare extensions.
  music_samples::place("tagged.mp3", album / "._01 Song.mp3");
  music_samples::place("tagged.mp3", library.music() / "__MACOSX" / "Artist" / "x.mp3");
  music_samples::place("tagged.mp3", library.music() / "._Hidden" / "x.mp3");
  music_samples::place("tagged.mp3", library.base() / "outside" / "Linked.mp3");
  fs::create_symlink(library.base() / "outside" / "Linked.mp3", album / "Link.mp3");
  fs::create_directory_symlink(library.base() / "outside", library.music() / "LinkedFolder");
  music_samples::write(album / "notes.txt", "text");
  music_samples::write(album / "cover.jpg", "not really");
  music_samples::place("plain.mp3", album / ".mp3");

  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  const auto rows = library.rows();
  std::vector<std::string> paths;
  for (const auto& [path, row] : rows) paths.push_back(path);
  // The exact list, so that a side file or a linked file that got in fails the test as an extra
  // entry.
  EXPECT_EQ(paths, (std::vector<std::string>{
                       "music/Artist/Album/01 Song.aac", "music/Artist/Album/01 Song.flac",
                       "music/Artist/Album/01 Song.m4a", "music/Artist/Album/01 Song.mp3",
                       "music/Artist/Album/01 Song.ogg", "music/Artist/Album/01 Song.opus",
                       "music/Artist/Album/02 - Plain.mp3", "music/Artist/Album/03 Wave.wav",
                       "music/Loud/SONG.MP3"}));

  for (const char* extension : {"mp3", "flac", "m4a", "ogg", "opus", "aac"}) {
    const auto& row = rows.at(std::string("music/Artist/Album/01 Song.") + extension);
    SCOPED_TRACE(extension);
    EXPECT_EQ(row.title, "Tagged Title");
    EXPECT_EQ(row.artist, "Tag Artist");
    EXPECT_EQ(row.album, "Tag Album");
    EXPECT_EQ(row.album_artist, "Tag Album Artist");
    EXPECT_EQ(row.track_no, 4);
    EXPECT_EQ(row.disc, 2);
    EXPECT_EQ(row.metadata_source, "tags");
    EXPECT_EQ(row.metadata_revision, metadata::kRevision);
    EXPECT_EQ(row.root, library.music().string());
    // The samples last about one second. The compressed ones get a wider tolerance than the WAV
    // file below.
    EXPECT_NEAR(row.duration, 1.0, 0.15);
  }
  EXPECT_EQ(rows.at("music/Artist/Album/01 Song.m4a").format, "M4A");
  // An untagged file: 02 - Plain gives track 2 and the title, the two folders give artist and
  // album, hence the source folder.
  const auto& plain = rows.at("music/Artist/Album/02 - Plain.mp3");
  EXPECT_EQ(plain.title, "Plain");
  EXPECT_EQ(plain.artist, "Artist");
  EXPECT_EQ(plain.album, "Album");
  EXPECT_EQ(plain.track_no, 2);
  EXPECT_EQ(plain.metadata_source, "folder");
  EXPECT_NEAR(plain.duration, 1.0, 0.15);
  EXPECT_NEAR(rows.at("music/Artist/Album/03 Wave.wav").duration, 1.0, 0.05);
  EXPECT_EQ(rows.at("music/Loud/SONG.MP3").format, "MP3");
  EXPECT_EQ(library.warning(), std::nullopt);
}

TEST(MusicScan, RescanReadsOnlyChangedFilesAndKeepsFavourites) {
  Library library;
  const fs::path album = library.music() / "Artist" / "Album";
  music_samples::place("tagged.mp3", album / "01 One.mp3");
  music_samples::place("tagged.flac", album / "02 Two.flac");
  music_samples::place("tagged.m4a", album / "03 Three.m4a");
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  ASSERT_EQ(library.rows().size(), 3u);

  // A stored title that the tags do not hold shows whether a file was read again.
  library.exec("UPDATE tracks SET title='Marker', favorite=1");
  // The file itself is unchanged, but a row with another revision than metadata::kRevision has to
  // be read again.
  library.exec("UPDATE tracks SET metadata_revision=0 WHERE path LIKE '%Three.m4a'");
  // A file time that differs from the stored one is enough for a new read, though the contents are
  // the same.
  music_samples::touch(album / "01 One.mp3", -100);
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);

  const auto rows = library.rows();
  EXPECT_EQ(rows.at("music/Artist/Album/01 One.mp3").title, "Tagged Title");
  EXPECT_EQ(rows.at("music/Artist/Album/02 Two.flac").title, "Marker");
  EXPECT_EQ(rows.at("music/Artist/Album/03 Three.m4a").title, "Tagged Title");
  EXPECT_EQ(rows.at("music/Artist/Album/03 Three.m4a").metadata_revision, metadata::kRevision);
  // Reading a file again replaces its title but must not reset the favourite mark, so all three
  // rows still have it.
  for (const auto& [path, row] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(row.favorite, 1);
  }
}

TEST(MusicScan, PurgesVanishedFilesOnlyAfterACleanWalk) {
  Library library;
  music_samples::place("plain.mp3", library.music() / "A" / "keep.mp3");
  music_samples::place("plain.mp3", library.music() / "A" / "gone.mp3");
  music_samples::place("plain.mp3", library.music() / "B" / "kept.mp3");
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  ASSERT_EQ(library.rows().size(), 3u);

  fs::remove(library.music() / "A" / "gone.mp3");
  // A rename counts as one vanished file and one new file: the old row is purged and a row under
  // the new name appears.
  fs::rename(library.music() / "B" / "kept.mp3", library.music() / "B" / "renamed.mp3");
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  auto rows = library.rows();
  EXPECT_EQ(rows.count("music/A/gone.mp3"), 0u);
  EXPECT_EQ(rows.count("music/B/kept.mp3"), 0u);
  EXPECT_EQ(rows.count("music/B/renamed.mp3"), 1u);
  EXPECT_EQ(rows.count("music/A/keep.mp3"), 1u);

  if (overrides_permissions()) {
    // Root reads any folder: the rest runs in a copy of this test without the
    // two capabilities that let it.
    const auto outcome =
        processes::Child(
            {.args = {"--bounding-set=-dac_override,-dac_read_search",
                      fs::read_symlink("/proc/self/exe").string(),
                      "--gtest_filter=MusicScan.PurgesVanishedFilesOnlyAfterACleanWalk"},
             .program = "setpriv"})
            .finish(std::chrono::seconds(60));
    EXPECT_EQ(outcome.status, 0) << outcome.out << outcome.err;
    // The exit status alone is not enough, since a filter that matches no test can end with 0 too.
    EXPECT_NE(outcome.out.find("[  PASSED  ] 1 test"), std::string::npos) << outcome.out;
    return;
  }
  // The vanished file is in A and the unreadable folder is B: an error in one place must hold back
  // the purge for the whole music folder.
  fs::remove(library.music() / "A" / "keep.mp3");
  fs::permissions(library.music() / "B", fs::perms::none);
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  // Given back before the checks below, so that a failing one does not leave an unreadable folder
  // behind.
  fs::permissions(library.music() / "B", fs::perms::owner_all);
  rows = library.rows();
  EXPECT_EQ(rows.count("music/A/keep.mp3"), 1u) << "a walk with errors purges nothing";
  ASSERT_TRUE(library.warning());
  EXPECT_NE(library.warning()->find((library.music() / "B").string()), std::string::npos);
}

TEST(MusicScan, UnavailableFolderKeepsItsRowsWithOneWarning) {
  Library library;
  music_samples::place("plain.mp3", library.music() / "x.mp3");
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  const fs::path unplugged = library.base() / "unplugged";
  fs::rename(library.music(), unplugged);
  // A second missing folder, one that never existed. Each missing folder gets its own line in the
  // warning, in the order of the configuration.
  library.app().config.with(
      [&](Config& config) { config.roots.push_back(library.base() / "also"); });

  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  EXPECT_EQ(library.rows().size(), 1u);
  EXPECT_EQ(library.warning(), "Drive unavailable: " + library.music().string() + "\n" +
                                   "Drive unavailable: " + (library.base() / "also").string());
}

// An unmounted drive leaves its mount point as an empty folder, and another
// drive can be mounted in its place: neither may cost the stored rows and their
// favourite marks.
TEST(MusicScan, DriveThatIsNotThereKeepsItsRowsAndFavourites) {
  Library library;
  music_samples::place("plain.mp3", library.music() / "Artist" / "x.mp3");
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  library.exec("UPDATE tracks SET favorite=1");
  const std::string unavailable = "Drive unavailable: " + library.music().string();

  // Unmounted: the same path, empty.
  const fs::path away = library.base() / "away";
  fs::rename(library.music(), away);
  // The folder can be opened and its walk meets no error, so the stored rows are the one sign that
  // something is missing.
  fs::create_directory(library.music());
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  EXPECT_EQ(library.rows().at("music/Artist/x.mp3").favorite, 1);
  EXPECT_EQ(library.warning(), unavailable);

  // Mounted again: everything as before, without a warning.
  fs::remove(library.music());
  fs::rename(away, library.music());
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  EXPECT_EQ(library.rows().at("music/Artist/x.mp3").favorite, 1);
  EXPECT_EQ(library.warning(), std::nullopt);

  // Another file system at the folder's path (here the folder is a link, moved
  // to a folder in shared memory): nothing stored, nothing purged.
  const fs::path linked = library.base() / "linked";
  fs::create_directory_symlink(library.music(), linked);
  library.app().config.with([&](Config& config) { config.roots = {linked}; });
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  // The configured folder may itself be a link, and its rows are stored under the link's path.
  // Links found inside a folder are not followed.
  ASSERT_EQ(library.rows().count("linked/Artist/x.mp3"), 1u);
  std::string other = "/dev/shm/vorlin-drive-XXXXXX";
  // mkdtemp writes the final name over the X characters, so other holds the real path from here
  // on.
  ASSERT_NE(::mkdtemp(other.data()), nullptr);
  music_samples::place("plain.mp3", fs::path(other) / "Artist" / "y.mp3");
  struct stat here {};
  struct stat there {};
  ASSERT_EQ(::stat(library.music().c_str(), &here), 0);
  ASSERT_EQ(::stat(other.c_str(), &there), 0);
  // The device numbers tell the two file systems apart; if they were equal, the switch below would
  // look like a change within the same drive.
  ASSERT_NE(here.st_dev, there.st_dev) << "/dev/shm must be another file system";
  // Removes the link alone; the folder it points to keeps its files.
  fs::remove(linked);
  fs::create_directory_symlink(other, linked);
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  fs::remove_all(other);
  const auto rows = library.rows();
  EXPECT_EQ(rows.count("linked/Artist/x.mp3"), 1u);
  EXPECT_EQ(rows.count("linked/Artist/y.mp3"), 0u);
  EXPECT_EQ(library.warning(), "Drive unavailable: " + linked.string());
}

// Files that cost TagLib time or memory out of proportion, and a FIFO: the scan
// ends, and the other files of the folder are stored with their tags.
TEST(MusicScan, BadFilesDoNotHoldUpTheFolder) {
  Library library;
  const fs::path album = library.music() / "Artist" / "Album";
  music_samples::place("tagged.flac", album / "01 Good.flac");
  music_samples::place("tagged.m4a", album / "02 Good.m4a");
  {
    std::ofstream zeros(album / "03 Zeros.mp3", std::ios::binary);
    // Seeks to offset 268435455 and writes one byte, which gives a file of 256 MiB that takes up
    // little space where the file system supports holes.
    zeros.seekp(256 * 1'048'576 - 1);
    zeros << '\0';
  }
  // Opening a FIFO for reading blocks until a writer comes, and none does here. The scan must
  // leave it out, which is why three rows are expected from four entries.
  ASSERT_EQ(::mkfifo((album / "04 Pipe.mp3").c_str(), 0600), 0);
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  const auto rows = library.rows();
  EXPECT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows.at("music/Artist/Album/01 Good.flac").title, "Tagged Title");
  EXPECT_EQ(rows.at("music/Artist/Album/02 Good.m4a").title, "Tagged Title");
  // The zeros hold no tags, so the title comes from the name 03 Zeros and the duration stays 0.
  EXPECT_EQ(rows.at("music/Artist/Album/03 Zeros.mp3").title, "Zeros");
  EXPECT_EQ(rows.at("music/Artist/Album/03 Zeros.mp3").duration, 0);
}

TEST(MusicScan, UnreadableTagsFallBackForNewFilesAndWarnForKnownOnes) {
  Library library;
  const fs::path album = library.music() / "Band" / "Record";
  music_samples::write(album / "01 - Broken.flac", "this is not audio");
  music_samples::place("tagged.flac", album / "02 Fine.flac");
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  auto rows = library.rows();
  // Refers into rows, so it must not be used after rows is assigned again below.
  const auto& broken = rows.at("music/Band/Record/01 - Broken.flac");
  EXPECT_EQ(broken.title, "Broken");
  EXPECT_EQ(broken.artist, "Band");
  EXPECT_EQ(broken.album, "Record");
  EXPECT_EQ(broken.duration, 0);
  // A new file with unreadable tags is stored from its path without a warning; the warning is for
  // files whose stored tags could not be refreshed.
  EXPECT_EQ(library.warning(), std::nullopt);

  music_samples::write(album / "02 Fine.flac", "damaged later");
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  rows = library.rows();
  // The values read earlier are kept, as they are better than the name Fine that the path would
  // give.
  EXPECT_EQ(rows.at("music/Band/Record/02 Fine.flac").title, "Tagged Title");
  EXPECT_EQ(library.warning(), "Could not read metadata: " + (album / "02 Fine.flac").string());
}

TEST(MusicScan, SkipsNamesThatAreNotUtf8WithAWarning) {
  Library library;
  music_samples::place("plain.mp3", library.music() / "good.mp3");
  // The bytes \xff and \xfe occur in no valid UTF-8 text. Both the file and the folder are
  // skipped, the folder together with inner.mp3, which leaves good.mp3 as the single row.
  music_samples::place("plain.mp3", library.music() / "bad\xff.mp3");
  music_samples::place("plain.mp3", library.music() / "dir\xfe" / "inner.mp3");
  music_samples::write(library.music() / "notes\xff.txt", "ignored silently");
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  EXPECT_EQ(library.rows().size(), 1u);
  ASSERT_TRUE(library.warning());
  const std::string warning = *library.warning();
  // The warning has to be readable text itself, so the bad byte appears in it as U+FFFD.
  EXPECT_NE(warning.find("bad\uFFFD.mp3"), std::string::npos) << warning;
  EXPECT_NE(warning.find("dir\uFFFD"), std::string::npos) << warning;
  // notes\xff.txt would not be indexed under a valid name either, so it is not worth a warning.
  EXPECT_EQ(warning.find("notes"), std::string::npos) << warning;
}

TEST(MusicScan, DeepTreesAndNestedFolders) {
  Library library;
  fs::path deep = library.music();
  for (int level = 0; level < 14; ++level) {
    // deep grows by one folder per round, which puts one song on each of 14 levels.
    deep /= "level" + std::to_string(level);
    music_samples::place("plain.mp3", deep / "song.mp3");
  }
  // A second configured folder inside the first: each file is stored once and
  // neither folder's purge removes the other's rows.
  const fs::path inner = library.music() / "level0";
  library.app().config.with([&](Config& config) { config.roots.push_back(inner); });
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  // The second scan meets the stored rows, so a purge by either folder of the other's rows would
  // show in the count.
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  auto rows = library.rows();
  EXPECT_EQ(rows.size(), 14u);
  for (const auto& [path, row] : rows) EXPECT_EQ(row.root, library.music().string()) << path;
  EXPECT_EQ(library.warning(), std::nullopt);

  // A file gone from the inner folder leaves the outer folder's rows: the inner
  // folder owns none of them, and the outer one purges it.
  fs::path gone = inner;
  // inner is already level0, so this ends at level0/level1/level2/level3/level4/level5. One song
  // goes, and 13 of 14 rows remain.
  for (int level = 1; level < 6; ++level) gone /= "level" + std::to_string(level);
  ASSERT_TRUE(fs::remove(gone / "song.mp3"));
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  rows = library.rows();
  EXPECT_EQ(rows.size(), 13u);
  EXPECT_EQ(library.warning(), std::nullopt);
}

TEST(MusicScan, ShutdownStopsWithoutPurging) {
  Library library;
  music_samples::place("plain.mp3", library.music() / "a.mp3");
  ASSERT_EQ(scan(library), ScanOutcome::kCompleted);
  fs::remove(library.music() / "a.mp3");
  music_samples::place("plain.mp3", library.music() / "b.mp3");
  // An older warning, to show that a scan that did not finish neither clears nor replaces it.
  library.app().scan_warning.with([](auto& slot) { slot = "earlier"; });
  library.app().shutdown_requested = true;

  EXPECT_EQ(scan(library), ScanOutcome::kStopped);
  const auto rows = library.rows();
  // The row of the deleted a.mp3 stays and b.mp3 is not added: a stopped scan has not seen enough
  // to do either.
  EXPECT_EQ(rows.count("music/a.mp3"), 1u);
  EXPECT_EQ(rows.count("music/b.mp3"), 0u);
  EXPECT_EQ(library.warning(), "earlier");

  // The stop of the task the scan runs in (shutdown cancels the long tasks)
  // stops it the same way.
  library.app().shutdown_requested = false;
  std::stop_source stop;
  stop.request_stop();
  EXPECT_EQ(scan(library, stop.get_token()), ScanOutcome::kStopped);
  EXPECT_EQ(library.rows().count("music/b.mp3"), 0u);
  EXPECT_EQ(library.warning(), "earlier");

  // Cancelled while it waits for a blocking step (shutdown cancels the long
  // tasks), it ends at its next step with the cancellation, the same way.
  boost::asio::io_context& io = test::lasting_io_context();
  // Keeps run() from returning while the scan waits for work done outside this context. The
  // completion handler resets it, which lets run() end.
  auto guard = boost::asio::make_work_guard(io);
  boost::asio::cancellation_signal cancel;
  std::exception_ptr failure;
  boost::asio::co_spawn(io, library::scan(library.shared()),
                        boost::asio::bind_cancellation_slot(
                            cancel.slot(), [&](std::exception_ptr error, ScanOutcome) {
                              failure = error;
                              guard.reset();
                            }));
  // Queued behind the start of the scan, so the signal comes when the scan has begun and is
  // waiting, not before it has run at all.
  boost::asio::post(io, [&cancel] { cancel.emit(boost::asio::cancellation_type::terminal); });
  io.run();
  // A cancelled scan ends with an exception and not with ScanOutcome::kStopped, unlike the two
  // stops above.
  ASSERT_TRUE(failure);
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    EXPECT_EQ(error.code(), boost::asio::error::operation_aborted);
  }
  EXPECT_EQ(library.rows().count("music/a.mp3"), 1u);
  EXPECT_EQ(library.rows().count("music/b.mp3"), 0u);
  EXPECT_EQ(library.warning(), "earlier");
}

// Each part of the path counts, not just the file name: one that starts with ._ or is exactly
// __MACOSX. In a._b.mp3 and \xff._ the two characters come later, and __macosx differs in case, so
// these are ordinary paths.
TEST(MusicScan, MetadataSidecar) {
  const std::pair<const char*, bool> table[] = {
      {"/m/._a.mp3", true},   {"/m/__MACOSX/a.mp3", true},  {"/m/._dir/a.mp3", true},
      {"/m/a._b.mp3", false}, {"/m/__macosx/a.mp3", false}, {"/m/\xff._/a.mp3", false},
  };
  for (const auto& [path, expected] : table) {
    SCOPED_TRACE(path);
    EXPECT_EQ(library::metadata_sidecar(path), expected);
  }
}

}  // namespace
