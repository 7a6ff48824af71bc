// The movie list and the movie scan against the real server.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "support/movies.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using movies_test::binary_beside;
using movies_test::Theatre;

// The test requests no scan of its own: the rows and the scan report must be there once the
// Theatre is up. The list comes back in title order, from Broadcast to Web, which the indexes
// below rely on.
TEST(MovieServer, ListsTheFixturesWithTheirFieldsAndReportsTheScan) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("clip.mp4", folder / "Clip.mp4");
  movies_test::place("subtitled.mkv", folder / "Captioned.mkv");
  movies_test::place("clip.mov", folder / "Quick.mov");
  movies_test::place("clip.webm", folder / "Web.webm");
  movies_test::place("clip.ts", folder / "Broadcast.ts");
  Theatre theatre(folder);

  // The raw text is checked first, because key order is lost once it is parsed. Calling rfind with
  // position 0 matches at the very start only, so it is a prefix test.
  const auto answer = theatre.get("/api/videos");
  ASSERT_EQ(answer.status, 200u);
  // Keys in ascending byte order at every level.
  EXPECT_EQ(
      answer.body.rfind(
          R"({"metadata_available":true,"total":5,"transcoding_available":true,"videos":[{"audio_codec":)",
          0),
      0u)
      << answer.body;
  const json list = json::parse(answer.body);
  ASSERT_EQ(list["videos"].size(), 5u);
  const json& first = list["videos"][0];
  EXPECT_EQ(first["title"], "Broadcast");
  std::vector<std::string> keys;
  // nlohmann::json sorts object keys itself, so this loop proves which fields exist, not the order
  // in which they were sent.
  for (const auto& [key, value] : first.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"audio_codec", "captions", "duration", "format", "height",
                                      "id", "progress", "size", "title", "video_codec", "width"}));
  for (const auto& movie : list["videos"]) {
    SCOPED_TRACE(movie.dump());
    EXPECT_NEAR(movie["duration"].get<double>(), 3.0, 0.2);
    // The WebM clip carries VP8 and Opus; the other four share H.264 and AAC.
    if (movie["format"] != "WEBM") {
      EXPECT_EQ(movie["video_codec"], "h264");
      EXPECT_EQ(movie["audio_codec"], "aac");
    }
  }
  EXPECT_EQ(list["videos"][1]["captions"],
            json::parse(R"([{"codec":"subrip","index":2,"language":"eng","title":"English"}])"));
  const json status = theatre.get_json("/api/status");
  EXPECT_EQ(status["movies"], 5);
  EXPECT_EQ(status["movie_scan"],
            json::array({"Films: checked 5 files; found 5 supported movies; 5 in library."}));

  // Query refusals of the framework.
  EXPECT_EQ(theatre.get("/api/videos?offset=4294967296").status, 400u);
  // Offsets outside the unsigned 32-bit range are refused, not wrapped or clamped: 4294967296 is
  // one above its maximum, and -1 is below zero.
  EXPECT_EQ(theatre.get("/api/videos?offset=-1").status, 400u);
  EXPECT_EQ(theatre.get("/api/videos?q=a&q=b").status, 400u);
  // The %25 decodes to a percent sign, so the search is for "50%", which no title contains. No
  // match is a normal answer with total 0, not an error.
  EXPECT_EQ(theatre.get_json("/api/videos?q=50%25")["total"], 0);
  EXPECT_EQ(theatre.get_json("/api/videos?q=a_b")["total"], 0);
  // Lower-case "cap" finds "Captioned", so the search ignores case.
  EXPECT_EQ(theatre.get_json("/api/videos?q=cap")["videos"][0]["title"], "Captioned");
  // An unknown sort name is not refused; the list still begins with Broadcast.
  EXPECT_EQ(theatre.get_json("/api/videos?sort=nonsense")["videos"][0]["title"], "Broadcast");
}

TEST(MovieServer, AnIsoOnlyFolderAndAnUnchangedRescan) {
  test::TempDir temp;
  const fs::path discs = temp.path() / "Discs";
  movies_test::write(discs / "disc.iso", "iso");
  const fs::path folder = temp.path() / "Films";
  movies_test::place("clip.mp4", folder / "A.mp4");
  const fs::path probes = temp.path() / "probes";
  // The scripted ffprobe lies in the same folder as the server's executable and is used from
  // there. It logs one line per run, then becomes the real tool.
  const fs::path binary = binary_beside(
      temp.path() / "bin",
      {{"ffprobe", "echo x >> '" + probes.string() + "'\nexec /usr/bin/ffprobe \"$@\""}});
  // The extra root comes after the main folder, so its summary is at index 1.
  Theatre theatre(folder, binary, {"--video-root", discs.string()});
  const json status = theatre.get_json("/api/status");
  EXPECT_EQ(status["movie_scan"][1],
            "Discs: checked 1 files; found 0 supported movies; 0 in library. Recognized "
            "extensions: MP4, M4V, MKV, MOV, AVI, WebM, MPG, MPEG, TS. Disc images and DVD/Blu-ray "
            "folder layouts are not indexed.");
  // One probe for A.mp4 and none for disc.iso, which is counted as checked but is not a supported
  // movie.
  EXPECT_EQ(movies_test::lines(probes), 1u);
  theatre.rescan();
  EXPECT_EQ(movies_test::lines(probes), 1u);  // unchanged: no probe
  movies_test::touch(folder / "A.mp4", -50);
  theatre.rescan();
  EXPECT_EQ(movies_test::lines(probes), 2u);
  fs::remove(folder / "A.mp4");
  // The count covers both folders: the only movie is gone and the disc image was never listed.
  EXPECT_EQ(theatre.rescan()["movies"], 0);
}

TEST(MovieServer, AFailingProbeBesideTheExecutableGivesPlaceholdersUntilTheRealOne) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("clip.mp4", folder / "A.mp4");
  movies_test::place("subtitled.mkv", folder / "B.mkv");
  const fs::path binary = binary_beside(temp.path() / "bin", {{"ffprobe", "exit 1"}});
  Theatre theatre(folder, binary);
  const json status = theatre.get_json("/api/status");
  EXPECT_EQ(status["movie_scan"][0],
            "Films: checked 2 files; found 2 supported movies; 2 in library. Metadata lookups "
            "failed: 2. Originals remain listed.");
  // The named variable keeps the document alive during the loop. Before C++23, looping directly
  // over a member of a returned temporary would read it after its destruction.
  const json placeholders = theatre.get_json("/api/videos");
  for (const auto& movie : placeholders["videos"]) {
    EXPECT_EQ(movie["video_codec"], "unknown");
    // An unknown duration is reported as the number 0, not as null or a missing field.
    EXPECT_EQ(movie["duration"], 0);
  }
  // The real tool in its place: the next scan fills the rows.
  fs::remove(temp.path() / "bin" / "ffprobe");
  // The server keeps running while the tool is swapped under the same path. Neither movie changes,
  // so the rows are filled only because placeholders are probed again.
  fs::create_symlink("/usr/bin/ffprobe", temp.path() / "bin" / "ffprobe");
  // The whole line is compared, so this also shows that the sentence about failed lookups has
  // gone.
  EXPECT_EQ(theatre.rescan()["movie_scan"][0],
            "Films: checked 2 files; found 2 supported movies; 2 in library.");
  const json filled = theatre.get_json("/api/videos");
  for (const auto& movie : filled["videos"]) {
    EXPECT_EQ(movie["video_codec"], "h264");
  }
}

}  // namespace
