/*
 * Runs the movie scan over folders built in a temporary home and checks two results: the summary
 * line for each folder and the rows left in the videos table. A scan given no probe path still
 * lists files, with placeholder codecs. A scan given a path starts that program, which is either
 * the real ffprobe or a shell script that counts its runs, fails or hangs. Several tests scan the
 * same home repeatedly, so their steps depend on the rows left by the scan before.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "core/secrets.hpp"
#include "support/movies.hpp"
#include "video/video.hpp"

namespace {

namespace fs = std::filesystem;
using movies_test::MovieHome;
using movies_test::place;

const fs::path kFfprobe = "/usr/bin/ffprobe";

TEST(MovieScan, CataloguesEveryFormatWithCodecsDurationsAndCaptions) {
  MovieHome home;
  const fs::path folder = home.add_folder("Films");
  place("clip.mp4", folder / "The.Big_Movie.2019.mp4");
  place("subtitled.mkv", folder / "Sub" / "Captioned.mkv");
  place("clip.mov", folder / "Clip.MOV");
  place("clip.webm", folder / "Web.webm");
  place("clip.ts", folder / "Stream.ts");
  place("silent.mp4", folder / "Film..mp4");
  place("sound.mp4", folder / "Only sound.mp4");  // no video stream: found, not catalogued
  movies_test::write(folder / "notes.txt", "text");

  const auto summaries = home.scan(kFfprobe);
  ASSERT_EQ(summaries.size(), 1u);
  // Eight files are looked at, the text file included. Seven have a movie extension, and the one
  // without a video stream then drops out, which leaves six rows.
  EXPECT_EQ(summaries[0], "Films: checked 8 files; found 7 supported movies; 6 in library.");

  const auto rows = home.rows();
  ASSERT_EQ(rows.size(), 6u);
  const auto& big = rows.at("The.Big_Movie.2019.mp4");
  EXPECT_EQ(big.title, "The Big Movie 2019");
  EXPECT_EQ(big.format, "MP4");
  EXPECT_EQ(big.video_codec, "h264");
  EXPECT_EQ(big.audio_codec, "aac");
  EXPECT_EQ(big.width, 320);
  EXPECT_EQ(big.height, 240);
  EXPECT_NEAR(big.duration, 3.0, 0.2);
  EXPECT_EQ(big.root, folder.string());
  // The id is the digest of the full path, so the same file under another folder or name gets
  // another id.
  EXPECT_EQ(big.id, core::digest((folder / "The.Big_Movie.2019.mp4").string()));
  EXPECT_EQ(rows.at("Sub/Captioned.mkv").captions,
            R"([{"index":2,"language":"eng","title":"English","codec":"subrip"}])");
  EXPECT_EQ(rows.at("Clip.MOV").format, "MOV");
  EXPECT_EQ(rows.at("Web.webm").video_codec, "vp8");
  EXPECT_EQ(rows.at("Web.webm").audio_codec, "opus");
  EXPECT_EQ(rows.at("Stream.ts").format, "TS");
  // Removing the extension from "Film..mp4" leaves "Film.", and the remaining dot becomes a space
  // that is not trimmed.
  EXPECT_EQ(rows.at("Film..mp4").title, "Film ");
  EXPECT_EQ(rows.at("Film..mp4").audio_codec, "none");
  // Captions are stored as JSON text, so a movie without any holds an empty array, not an empty
  // string.
  EXPECT_EQ(rows.at("Film..mp4").captions, "[]");
}

TEST(MovieScan, RescanProbesOnlyNewChangedOrUnprobedFiles) {
  MovieHome home;
  const fs::path folder = home.add_folder("Films");
  place("clip.mp4", folder / "One.mp4");
  place("clip.mp4", folder / "Two.mp4");
  // Without ffprobe: placeholder rows, no failure counted.
  EXPECT_EQ(home.scan(std::nullopt)[0],
            "Films: checked 2 files; found 2 supported movies; 2 in library.");
  EXPECT_EQ(home.rows().at("One.mp4").video_codec, "unknown");
  EXPECT_EQ(home.rows().at("One.mp4").audio_codec, "unknown");

  // A counting ffprobe: the placeholder rows are probed again although unchanged.
  const fs::path counter = home.base() / "probes";
  const fs::path probe = home.base() / "bin" / "ffprobe";
  // Each run adds one line to the counter file, so its line count is the number of probes. The
  // exec then hands over to the real tool, whose output and exit status the scan sees as the
  // script's own.
  movies_test::write_script(probe,
                            "echo x >> '" + counter.string() + "'\nexec /usr/bin/ffprobe \"$@\"");
  home.scan(probe);
  EXPECT_EQ(movies_test::lines(counter), 2u);
  EXPECT_EQ(home.rows().at("One.mp4").video_codec, "h264");

  // Written straight into the table, so that the later probe of Two.mp4 has a position it could
  // overwrite.
  home.exec("UPDATE videos SET progress=1.5");
  home.scan(probe);
  EXPECT_EQ(movies_test::lines(counter), 2u);  // unchanged: no probe at all

  movies_test::touch(folder / "Two.mp4", -100);
  home.scan(probe);
  // Only Two.mp4 counts as changed, so the count rises from 2 to 3; a probe of both files would
  // give 4.
  EXPECT_EQ(movies_test::lines(counter), 3u);
  EXPECT_EQ(home.rows().at("Two.mp4").progress, 1.5);  // the resume position survives
}

TEST(MovieScan, FailedProbesKeepPlaceholderRowsAndAreCounted) {
  MovieHome home;
  const fs::path folder = home.add_folder("Films");
  place("clip.mp4", folder / "A.mp4");
  movies_test::write(folder / "Text.mp4", "this is not a movie");
  movies_test::write(folder / "Empty.mkv", "");
  {
    // A third of a valid clip: it has the right extension and a plausible beginning, yet even the
    // real ffprobe fails on it below.
    std::ifstream in(movies_test::templates() / "clip.mp4", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    movies_test::write(folder / "Truncated.mp4", bytes.substr(0, bytes.size() / 3));
  }
  struct Case {
    const char* name;
    std::string script;
  };
  const Case cases[] = {
      {"exit 1", "exit 1"},
      {"ten megabytes", "head -c 10485760 /dev/zero"},
      {"not JSON", "echo hello"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // With the table emptied, the four rows expected below must come from this case's scan, not
    // from the one before.
    home.exec("DELETE FROM videos");
    // The case name is also the folder name, so the probe is started from a path with spaces in
    // it.
    const fs::path probe = home.base() / test.name / "ffprobe";
    movies_test::write_script(probe, test.script);
    const auto summary = home.scan(probe)[0];
    // The scripts never look at their arguments, so all four files fail, the intact A.mp4
    // included. Each failure is counted but still leaves a row.
    EXPECT_NE(summary.find(" Metadata lookups failed: 4. Originals remain listed."),
              std::string::npos)
        << summary;
    EXPECT_EQ(home.rows().size(), 4u);
    EXPECT_EQ(home.rows().at("A.mp4").video_codec, "unknown");
  }
  // The real tool fills the rows that it can read; the broken files stay placeholders.
  const auto summary = home.scan(kFfprobe)[0];
  // The last case left four placeholders, so all four files are probed again. Text.mp4, Empty.mkv
  // and Truncated.mp4 fail, and only A.mp4 gets real values.
  EXPECT_NE(summary.find("Metadata lookups failed: 3."), std::string::npos) << summary;
  EXPECT_EQ(home.rows().at("A.mp4").video_codec, "h264");
  EXPECT_EQ(home.rows().at("Text.mp4").video_codec, "unknown");
}

TEST(MovieScan, AHangingProbeIsKilledAtItsDeadline) {
  MovieHome home;
  const fs::path folder = home.add_folder("Films");
  place("clip.mp4", folder / "A.mp4");
  const fs::path probe = home.base() / "bin" / "ffprobe";
  const fs::path pid = home.base() / "pid";
  // The exec makes sleep take over the shell's process id. Without it, sleep would be a child with
  // another id, and the check at the end would watch only the shell.
  movies_test::write_script(probe, "echo $$ > '" + pid.string() + "'\nexec sleep 600");
  const auto start = std::chrono::steady_clock::now();
  const auto summary = home.scan(probe)[0];
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that a slow probe is given its time, and the upper one that the scan
  // does not wait out the 600 s sleep.
  EXPECT_GE(elapsed, std::chrono::seconds(19));
  EXPECT_LT(elapsed, std::chrono::seconds(40));
  EXPECT_NE(summary.find("Metadata lookups failed: 1."), std::string::npos);
  std::ifstream in(pid);
  int number = 0;
  in >> number;
  // The number is 0 if the script never wrote its id, so stop here before asking about process 0.
  ASSERT_GT(number, 0);
  EXPECT_TRUE(movies_test::gone(number));
}

TEST(MovieScan, BadEntriesNeitherBlockNorCount) {
  MovieHome home;
  const fs::path folder = home.add_folder("Films");
  place("clip.mp4", folder / "Good.mp4");
  // Opening a FIFO for reading blocks until a writer appears, and none ever does here. The scan
  // must tell by the file type, not the extension, that this is no movie.
  ASSERT_EQ(::mkfifo((folder / "movie.mkv").c_str(), 0600), 0);
  // Followed, this link would lead back into the same folder again and again. It and Link.mp4 are
  // the two links in the summary.
  fs::create_directory_symlink(folder, folder / "loop");
  fs::create_symlink(folder / "Good.mp4", folder / "Link.mp4");
  fs::path deep = folder;
  // Each level adds two bytes, so the path grows by 600: deep nesting, but still a path that can
  // be opened.
  for (int i = 0; i < 300; ++i) deep /= "d";
  place("clip.mp4", deep / "Deep.mp4");
  // A lone E9 byte is not valid UTF-8. In the row's path and title it becomes U+FFFD, the bytes EF
  // BF BD expected below.
  place("clip.mp4", folder / "caf\xE9.mp4");  // not UTF-8
  // Hidden folders, __MACOSX and "._" files are passed over without being counted. That leaves
  // Good.mp4, Deep.mp4 and the badly encoded name as the three checked files.
  place("clip.mp4", folder / ".hidden" / "Hidden.mp4");
  place("clip.mp4", folder / "__MACOSX" / "Mac.mp4");
  place("clip.mp4", folder / "._Fork.mp4");

  const auto summary = home.scan(std::nullopt)[0];
  EXPECT_EQ(summary,
            "Films: checked 3 files; found 3 supported movies; 3 in library. Skipped 2 symbolic "
            "links; select their original folders explicitly.");
  const auto rows = home.rows();
  EXPECT_EQ(rows.count("caf\xEF\xBF\xBD.mp4"), 1u);
  EXPECT_EQ(rows.at("caf\xEF\xBF\xBD.mp4").title, "caf\xEF\xBF\xBD");
}

TEST(MovieScan, VanishedFilesGoOnlyAfterACompleteWalk) {
  MovieHome home;
  const fs::path folder = home.add_folder("Films");
  place("clip.mp4", folder / "Keep.mp4");
  place("clip.mp4", folder / "Gone.mp4");
  place("clip.mp4", folder / "Locked" / "Inside.mp4");
  home.scan(std::nullopt);
  ASSERT_EQ(home.rows().size(), 3u);

  fs::remove(folder / "Gone.mp4");
  // A folder whose path outgrows the system's limit cannot be opened, even by root.
  movies_test::make_deep(folder / "Locked", 17);
  const auto summary = home.scan(std::nullopt)[0];
  movies_test::remove_deep(folder / "Locked");
  EXPECT_NE(summary.find(" Some items could not be read."), std::string::npos) << summary;
  // Gone.mp4 keeps its row although the file is deleted: after an incomplete walk, a file that was
  // not met may merely have been out of reach.
  EXPECT_EQ(home.rows().size(), 3u);

  // With the deep folder removed the walk is complete, so now the row of Gone.mp4 is dropped and
  // two remain.
  EXPECT_EQ(home.scan(std::nullopt)[0],
            "Films: checked 2 files; found 2 supported movies; 2 in library.");
  EXPECT_EQ(home.rows().count("Gone.mp4"), 0u);
}

TEST(MovieScan, FolderMessages) {
  MovieHome home;
  EXPECT_EQ(home.scan(std::nullopt),
            std::vector<std::string>{
                "No movie folders selected. Use Settings → Library → Add Movies on the host."});
  const fs::path discs = home.add_folder("Discs");
  movies_test::write(discs / "disc.iso", "iso");
  const fs::path empty = home.add_folder("Empty");
  const fs::path missing = home.add_folder("Missing");
  // Removed only after it was added, so the folder is still selected but no longer there, as with
  // an unplugged drive.
  fs::remove(missing);
  const auto summaries = home.scan(std::nullopt);
  ASSERT_EQ(summaries.size(), 3u);
  // The hint about extensions needs at least one checked file and no supported one; the empty
  // folder below gets the plain counts.
  EXPECT_EQ(summaries[0],
            "Discs: checked 1 files; found 0 supported movies; 0 in library. Recognized "
            "extensions: MP4, M4V, MKV, MOV, AVI, WebM, MPG, MPEG, TS. Disc images and DVD/Blu-ray "
            "folder layouts are not indexed.");
  EXPECT_EQ(summaries[1], "Empty: checked 0 files; found 0 supported movies; 0 in library.");
  EXPECT_EQ(summaries[2],
            "Missing: folder unavailable. Reconnect the drive, then select this folder again.");
}

TEST(MovieScan, TheServersOwnStateFolderIsNeverCatalogued) {
  MovieHome home;
  // The whole temporary home is a movie folder; the state directory lies inside it.
  const fs::path folder = home.add_existing_folder(home.base());
  // A transport stream with a supported extension, so only the exclusion of the state folder keeps
  // it out. Otherwise there would be two rows.
  place("clip.ts", home.state() / "video-cache" / std::string(64, 'a') / "360-000000.ts");
  place("clip.mp4", folder / "Films" / "Real.mp4");
  home.scan(std::nullopt);
  const auto rows = home.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->first, "Films/Real.mp4");
}

}  // namespace
