// Conversions, playback, posters, subtitles, folders and resume positions against
// the real server.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "core/db.hpp"
#include "covers/covers.hpp"
#include "support/movies.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using movies_test::Theatre;
using nlohmann::json;

// A file that cannot be opened reads as an empty string, so a comparison with its content fails
// without an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// Probes a file with ffprobe and answers its JSON.
json probe(const fs::path& file, const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv{"/usr/bin/ffprobe", "-v", "error", "-of", "json"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The file comes after the caller's options, which apply to it.
  argv.push_back(file.string());
  const auto result = test::run(argv);
  return json::parse(result.out);
}

// Width and height of an image, read back by ffprobe.
std::pair<int, int> image_size(const std::string& bytes) {
  // The bytes go through a temporary file because ffprobe is given a path here.
  test::TempDir temp;
  movies_test::write(temp.path() / "image.jpg", bytes);
  const json streams =
      probe(temp.path() / "image.jpg", {"-show_entries", "stream=width,height"})["streams"];
  return {streams[0]["width"].get<int>(), streams[0]["height"].get<int>()};
}

TEST(MoviePlayback, ConversionReachesReadyAndCompleteWithTheContractedLadder) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("long.mp4", folder / "Long.mp4");
  movies_test::place("clip.mp4", folder / "Other.mp4");
  Theatre theatre(folder);
  const std::string id = theatre.id("Long");
  const std::string other = theatre.id("Other");

  // A movie that was never prepared has a job answer of its own, with no field but the status.
  EXPECT_EQ(theatre.get_json("/api/video/" + id + "/job"), json({{"status", "idle"}}));
  EXPECT_EQ(theatre.post("/api/video/" + id + "/prepare").body, R"({"status":"preparing"})");
  // One conversion at a time.
  const auto busy = theatre.post("/api/video/" + other + "/prepare");
  // This holds only while the first conversion is still running, so nothing slow may be put
  // between the two requests.
  EXPECT_EQ(busy.status, 429u);
  EXPECT_EQ(json::parse(busy.body)["error"],
            "Another movie is preparing. Try again shortly or use original playback.");

  // A fast machine can pass "ready" before the first poll, so "complete" is accepted here as well.
  const json ready = theatre.wait_job(id, {"ready", "complete"});
  EXPECT_EQ(ready["error"], nullptr);
  const json complete = theatre.wait_job(id, {"complete"});
  EXPECT_EQ(complete["progress"], 1.0);
  // The film lasts about 10 s. The prepared length may differ from it by a fraction of a second,
  // hence the wider tolerance.
  EXPECT_NEAR(complete["prepared_seconds"].get<double>(), 10.0, 0.5);
  EXPECT_NEAR(complete["duration"].get<double>(), 10.0, 0.2);
  EXPECT_EQ(theatre.post("/api/video/" + id + "/prepare").body, R"({"status":"complete"})");

  fs::path cache;
  // The loop keeps the last entry it sees, so it relies on the cache holding one folder, the one
  // of the finished movie.
  for (const auto& entry : fs::directory_iterator(theatre.server().state() / "video-cache")) {
    cache = entry.path();
  }
  EXPECT_EQ(read_file(cache / "complete"), "v03");

  const auto master = theatre.get("/api/video/" + id + "/hls/master.m3u8");
  ASSERT_EQ(master.status, 200u);
  EXPECT_EQ(master.header("content-type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(master.header("cache-control"), "no-store");
  const std::regex seven_lines(
      "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-STREAM-INF:[^\n]*\n360\\."
      "m3u8\n"
      "#EXT-X-STREAM-INF:[^\n]*\n720\\.m3u8\n");
  // regex_match must cover the whole body, so an extra line or the two rungs in the other order
  // would fail. Only the attributes of each stream are left open.
  EXPECT_TRUE(std::regex_match(master.body, seven_lines)) << master.body;

  // What ffmpeg wrote: H.264 within the rung's lines, even width, stereo AAC,
  // keyframes every 4 s.
  for (const auto& [rung, lines] : {std::pair{"360", 360}, std::pair{"720", 720}}) {
    SCOPED_TRACE(rung);
    const json streams =
        probe(cache / (std::string(rung) + ".m3u8"),
              {"-show_entries", "stream=codec_type,codec_name,width,height,channels"})["streams"];
    // Both stay null unless a stream of their kind is found, and the assertions after the loop
    // then stop the test before a missing field is read.
    json video;
    json audio;
    for (const auto& stream : streams) {
      if (stream["codec_type"] == "video") video = stream;
      if (stream["codec_type"] == "audio") audio = stream;
    }
    ASSERT_FALSE(video.is_null());
    ASSERT_FALSE(audio.is_null());
    EXPECT_EQ(video["codec_name"], "h264");
    // The rung is an upper bound, so a film with fewer lines may stay below it. The even width
    // matters because H.264 with the usual 4:2:0 colour needs even dimensions.
    EXPECT_LE(video["height"].get<int>(), lines);
    EXPECT_EQ(video["width"].get<int>() % 2, 0);
    EXPECT_EQ(audio["codec_name"], "aac");
    EXPECT_EQ(audio["channels"], 2);
  }
  // "-skip_frame nokey" makes the decoder drop everything but keyframes, so each frame listed is
  // one. The first segment needs at least one to be decodable without another segment.
  const json frames = probe(cache / "360-000000.ts", {"-select_streams", "v", "-skip_frame",
                                                      "nokey", "-show_entries", "frame=pts_time"});
  EXPECT_GE(frames["frames"].size(), 1u);
  // Reading the playlist instead of a single segment gives the keyframe times across segment
  // borders.
  const json keyframes = probe(cache / "360.m3u8", {"-select_streams", "v", "-skip_frame", "nokey",
                                                    "-show_entries", "frame=pts_time"})["frames"];
  ASSERT_GE(keyframes.size(), 3u);
  // Segment timestamps need not start at zero, so times are taken relative to the first keyframe.
  // The expected distances are 0, 4 and 8 s, which a film of 10 s is long enough to show.
  const double start = std::stod(keyframes[0]["pts_time"].get<std::string>());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(std::stod(keyframes[i]["pts_time"].get<std::string>()) - start, 4.0 * i, 0.05);
  }

  // Names outside the allowed set are never joined to a path.
  for (const char* name : {"360-00001.ts", "360-0000a1.ts", "master-360.m3u8", "480.m3u8",
                           "360.M3U8", "complete", "..%2F..%2Fconfig.json", "%2E%2E"}) {
    // Each name breaks the pattern in its own way: five digits instead of six, a letter among the
    // digits, an unknown playlist or rung, capitals, the marker that really exists in the folder,
    // and encoded steps out of it.
    SCOPED_TRACE(name);
    const auto answer = theatre.get("/api/video/" + id + "/hls/" + name);
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, R"({"error":"Unknown video segment."})");
  }
  // A valid segment name does not help if the movie id is unknown or malformed.
  EXPECT_EQ(theatre.get("/api/video/" + std::string(64, '0') + "/hls/360.m3u8").status, 404u);
  EXPECT_EQ(theatre.get("/api/video/nothex/original").status, 404u);
}

TEST(MoviePlayback, CancelStopsFfmpegAndAFakeFfmpegGivesItsMessage) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("clip.mp4", folder / "Hang.mp4");
  const fs::path pids = temp.path() / "pids";
  // The script appends its process id and then looks at what its descriptor 3 points to. If that
  // path contains "Space" it prints ffmpeg's disk-full message and exits 1; otherwise it hangs.
  // The movie's file name therefore selects the behaviour.
  const fs::path binary = movies_test::binary_beside(
      temp.path() / "bin", {{"ffmpeg", "echo $$ >> '" + pids.string() +
                                           "'\n"
                                           "case \"$(readlink /proc/$$/fd/3)\" in *Space*) echo "
                                           "'av_interleaved_write_frame(): No space left "
                                           "on device' >&2; "
                                           "exit 1;; esac\nexec sleep 600"}});
  Theatre theatre(folder, binary);
  const std::string id = theatre.id("Hang");
  // Cancelling a movie without a job answers "idle" and is not an error.
  EXPECT_EQ(theatre.post("/api/video/" + id + "/cancel").body, R"({"status":"idle"})");
  EXPECT_EQ(theatre.post("/api/video/" + id + "/prepare").body, R"({"status":"preparing"})");
  // The answer comes before the process has ended, so the status is "cancelling", and a repeated
  // cancel changes nothing. The final status has to be waited for.
  EXPECT_EQ(theatre.post("/api/video/" + id + "/cancel").body, R"({"status":"cancelling"})");
  EXPECT_EQ(theatre.post("/api/video/" + id + "/cancel").body, R"({"status":"cancelling"})");
  const json cancelled = theatre.wait_job(id, {"cancelled"});
  EXPECT_EQ(cancelled["error"], nullptr);
  EXPECT_EQ(cancelled["progress"], 0);
  // The file gets one line per start. stoi stops at the line break and so takes the first, the run
  // that was cancelled.
  const pid_t pid = std::stoi(read_file(pids));
  EXPECT_TRUE(movies_test::gone(pid));  // killed and reaped: no zombie
  // A cancel after the end leaves the job as it is and does not go back to "cancelling".
  EXPECT_EQ(theatre.post("/api/video/" + id + "/cancel").body, R"({"status":"cancelled"})");

  // The new name makes the same script take its disk-full branch. The rescan is needed before the
  // movie can be found under its new title.
  fs::rename(folder / "Hang.mp4", folder / "No Space.mp4");
  theatre.rescan();
  const std::string full = theatre.id("No Space");
  EXPECT_EQ(theatre.post("/api/video/" + full + "/prepare").body, R"({"status":"preparing"})");
  const json failed = theatre.wait_job(full, {"failed"});
  // The message comes from recognising ffmpeg's error output; the exit code 1 alone would not tell
  // a full disk from another failure.
  EXPECT_EQ(failed["error"],
            "Movie conversion ran out of storage on the home Mac. Free space on its system drive "
            "and retry.");
  // The master playlist before ffmpeg wrote one: an ordinary 400, not a server fault.
  const auto early = theatre.get("/api/video/" + full + "/hls/master.m3u8");
  EXPECT_EQ(early.status, 400u);
  EXPECT_EQ(early.body, R"({"error":"The stream manifest is not ready yet."})");
}

TEST(MoviePlayback, ShutdownKillsTheConversionAndTheNextStartConvertsAgain) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("clip.mp4", folder / "Hang.mp4");
  const fs::path pids = temp.path() / "pids";
  const fs::path binary = movies_test::binary_beside(
      temp.path() / "bin", {{"ffmpeg", "echo $$ >> '" + pids.string() + "'\nexec sleep 600"}});
  // The state directory is made here and passed in, so the cache can still be examined after the
  // server and its helper are gone.
  const fs::path state = temp.path() / "state";
  fs::create_directories(state);
  {
    Theatre theatre(folder, binary, {}, state);
    const std::string id = theatre.id("Hang");
    EXPECT_EQ(theatre.post("/api/video/" + id + "/prepare").body, R"({"status":"preparing"})");
    // Exit code 0 shows an orderly shutdown even though the conversion would have slept for
    // another 600 s.
    EXPECT_EQ(theatre.server().stop(SIGTERM), 0);
  }
  EXPECT_TRUE(movies_test::gone(std::stoi(read_file(pids))));
  for (const auto& entry : fs::directory_iterator(state / "video-cache")) {
    // The marker is what makes a folder count as finished. Without it, whatever the killed run
    // left behind cannot be taken for a complete conversion.
    EXPECT_FALSE(fs::exists(entry.path() / "complete"));
  }
}

// A server that is killed outright (a crash, the OOM killer) takes its ffmpeg
// with it: a conversion left running would write into the cache folder that the
// next start clears and converts into again.
TEST(MoviePlayback, AKilledServerLeavesNoConversionRunning) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("clip.mp4", folder / "Hang.mp4");
  const fs::path pids = temp.path() / "pids";
  const fs::path binary = movies_test::binary_beside(
      temp.path() / "bin", {{"ffmpeg", "echo $$ >> '" + pids.string() + "'\nexec sleep 600"}});
  Theatre theatre(folder, binary);
  const std::string id = theatre.id("Hang");
  EXPECT_EQ(theatre.post("/api/video/" + id + "/prepare").body, R"({"status":"preparing"})");
  pid_t pid = 0;
  // Waits up to 1000 times 10 ms for the script to write its id. Killing the server before ffmpeg
  // runs would prove nothing.
  for (int attempt = 0; attempt < 1000 && pid == 0; ++attempt) {
    std::ifstream(pids) >> pid;
    if (pid == 0) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GT(pid, 0) << "the fake ffmpeg did not start";
  // Its exit is an event on the process descriptor, whoever reaps it.
  const int exit_signal = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // Despite its name this holds a file descriptor, not a signal number. It is opened while ffmpeg
  // is alive and keeps referring to that process, even if the number is reused later.
  ASSERT_GE(exit_signal, 0);
  // Death by a signal is reported as 128 plus its number, here 128 + 9 = 137.
  EXPECT_EQ(theatre.server().stop(SIGKILL), 128 + SIGKILL);
  // The descriptor becomes readable when the process ends, so the test waits at most 2 s and no
  // longer than needed.
  pollfd wait{exit_signal, POLLIN, 0};
  const bool ended = ::poll(&wait, 1, 2000) == 1;
  ::close(exit_signal);
  EXPECT_TRUE(ended) << "ffmpeg outlived the server";
  // On failure the fake ffmpeg is ended here, or it would sleep on for ten minutes after the test.
  if (!ended) ::kill(pid, SIGKILL);
}

// A named pipe swapped in for a movie after the scan is refused as soon as it is
// opened, like a missing file, and never reaches ffmpeg: there it would block
// in the open while holding an image slot or the one conversion slot.
TEST(MoviePlayback, AMovieSwappedForANamedPipeHoldsNoSlot) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("clip.mp4", folder / "Good.mp4");
  movies_test::place("subtitled.mkv", folder / "Piped.mkv");
  Theatre theatre(folder);
  const std::string good = theatre.id("Good");
  // The id is taken while the file is still a regular one. The row from that scan stays after the
  // swap, since no rescan follows.
  const std::string piped = theatre.id("Piped");
  fs::remove(folder / "Piped.mkv");
  ASSERT_EQ(::mkfifo((folder / "Piped.mkv").c_str(), 0600), 0);

  struct Case {
    const char* method;
    std::string target;
  };
  // Stream 2 is a real caption stream of this film, so an unknown index cannot be the reason for
  // the refusal.
  const Case cases[] = {
      {"GET", "/api/video/" + piped + "/poster"},
      {"GET", "/api/video/" + piped + "/subtitle/2"},
      {"POST", "/api/video/" + piped + "/prepare"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.target);
    const auto answer =
        test.method == std::string("GET") ? theatre.get(test.target) : theatre.post(test.target);
    // The time limit is part of the check in effect: opening a pipe that has no writer would block
    // instead of answering.
    EXPECT_EQ(answer.status, 404u);
    EXPECT_EQ(answer.body, R"({"error":"Movie drive is offline."})");
  }
  // Both kinds of slot are free for a good movie at once.
  EXPECT_EQ(theatre.get("/api/video/" + good + "/poster").status, 200u);
  // A conversion slot still held by the refused request would give 429 here.
  EXPECT_EQ(theatre.post("/api/video/" + good + "/prepare").body, R"({"status":"preparing"})");
}

TEST(MoviePlayback, APosterBesideTheMovieIsAnsweredFromMemory) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("clip.mp4", folder / "Framed" / "Framed.mp4");
  movies_test::write(folder / "Framed" / "poster.jpg", movies_test::jpeg(200, 300, 200));
  Theatre theatre(folder);
  const auto beside = theatre.get("/api/video/" + theatre.id("Framed") + "/poster");
  ASSERT_EQ(beside.status, 200u);
  EXPECT_EQ(beside.header("content-type"), "image/jpeg");
  EXPECT_EQ(beside.header("cache-control"), "no-store");
  // The image normalised as every cover is: fitted into 800 x 1000.
  EXPECT_EQ(image_size(beside.body), (std::pair{667, 1000}));
}

TEST(MoviePlayback, TheOriginalWithByteRangesAndAGrabbedPosterFrame) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("dark.mp4", folder / "Dark.mp4");
  Theatre theatre(folder);
  const std::string id = theatre.id("Dark");
  const std::string bytes = read_file(folder / "Dark.mp4");

  // Both ends of a byte range are included, so 0-99 is 100 bytes. The content range also states
  // the size of the whole file.
  const auto part = theatre.get("/api/video/" + id + "/original", {{"Range", "bytes=0-99"}});
  ASSERT_EQ(part.status, 206u);
  EXPECT_EQ(part.body, bytes.substr(0, 100));
  EXPECT_EQ(part.header("content-range"), "bytes 0-99/" + std::to_string(bytes.size()));
  EXPECT_EQ(part.header("content-type"), "video/mp4");
  // Without a Range header the same address answers 200 with the complete file.
  const auto whole = theatre.get("/api/video/" + id + "/original");
  ASSERT_EQ(whole.status, 200u);
  EXPECT_EQ(whole.body, bytes);

  // No image beside it: a frame grabbed by ffmpeg, 640 px wide, stored and reused.
  const auto frame = theatre.get("/api/video/" + id + "/poster");
  ASSERT_EQ(frame.status, 200u);
  EXPECT_EQ(frame.header("content-type"), "image/jpeg");
  EXPECT_EQ(image_size(frame.body), (std::pair{640, 480}));
  std::vector<fs::path> stored;
  for (const auto& entry : fs::directory_iterator(theatre.server().state() / "posters")) {
    stored.push_back(entry.path());
  }
  ASSERT_EQ(stored.size(), 1u);  // no temporary file left behind
  // rfind with position 0 matches only at the start of the name, which makes it a prefix test.
  EXPECT_EQ(stored[0].filename().string().rfind("frame-v2-", 0), 0u);
  // What is stored is exactly what was sent, and the repeated request must give the same bytes
  // again.
  EXPECT_EQ(read_file(stored[0]), frame.body);
  EXPECT_EQ(theatre.get("/api/video/" + id + "/poster").body, frame.body);

  // The file gone from its folder: the drive counts as offline.
  fs::remove(folder / "Dark.mp4");
  EXPECT_EQ(theatre.get("/api/video/" + id + "/original").status, 404u);
}

TEST(MoviePlayback, SubtitlesAsWebVtt) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("subtitled.mkv", folder / "Captioned.mkv");
  Theatre theatre(folder);
  const std::string id = theatre.id("Captioned");
  // The index counts all streams of the file, not just its captions, which is why the only caption
  // here is number 2.
  const auto vtt = theatre.get("/api/video/" + id + "/subtitle/2");
  ASSERT_EQ(vtt.status, 200u);
  EXPECT_EQ(vtt.header("content-type"), "text/vtt; charset=utf-8");
  EXPECT_EQ(vtt.body.rfind("WEBVTT", 0), 0u);
  EXPECT_NE(vtt.body.find("Hello from the captions"), std::string::npos);
  // 4294967295 is the largest unsigned 32-bit number: it is a valid index that no stream has,
  // hence 404.
  for (const char* index : {"0", "1", "3", "4294967295"}) {
    const auto missing = theatre.get("/api/video/" + id + "/subtitle/" + index);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error":"Caption stream not found."})");
  }
  // 4294967296 no longer fits into 32 bits, so it is a malformed index and answers 400, like a
  // sign, a letter or a fraction.
  for (const char* index : {"4294967296", "-1", "x", "1.0"}) {
    EXPECT_EQ(theatre.get("/api/video/" + id + "/subtitle/" + index).status, 400u);
  }

  // A recorded stream that ffmpeg cannot turn into text, as with an image-based
  // (DVD) subtitle: the picture stream recorded as a caption.
  {
    // The row is changed through a second connection while the server runs. The block closes it
    // before the next request.
    auto db = core::db::Connection::open((theatre.server().state() / "library.sqlite").string());
    db.prepare("UPDATE videos SET captions=?1 WHERE id=?2")
        .bind_all(std::string(R"([{"index":0,"language":"eng","title":"Disc",)"
                              R"("codec":"dvd_subtitle"}])"),
                  id)
        .run();
  }
  const auto image = theatre.get("/api/video/" + id + "/subtitle/0");
  // Stream 0 is recorded as a caption, so the request passes the lookup and fails only in ffmpeg.
  // That is answered as 400, not as a server fault.
  EXPECT_EQ(image.status, 400u);
  EXPECT_EQ(image.body,
            R"({"error":"Could not process this media file within the resource limit."})");
}

TEST(MoviePlayback, FoldersAndResumePositions) {
  test::TempDir temp;
  const fs::path folder = temp.path() / "Films";
  movies_test::place("long.mp4", folder / "Long.mp4");
  const fs::path more = temp.path() / "More";
  movies_test::place("clip.mp4", more / "Extra.mp4");
  // The link leads to the same folder as More, which is used at the end to add one folder under
  // two names.
  fs::create_directory_symlink(more, temp.path() / "MoreLink");
  Theatre theatre(folder);
  const std::string key = theatre.server().local_key();
  const std::string id = theatre.id("Long");

  struct Case {
    std::string body;
    unsigned status;
  };
  // A missing field or a wrong type answers 422, a negative position 400. 1e309 is beyond the
  // range of a double, whose largest value is about 1.8e308, and NaN is not JSON at all; both
  // answer 400.
  const Case positions[] = {
      {R"({"seconds":7200})", 200},  {R"({"seconds":-1})", 400},  {R"({"seconds":"5"})", 422},
      {R"({"seconds":1e309})", 400}, {R"({"seconds":NaN})", 400}, {R"({})", 422},
  };
  for (const auto& test : positions) {
    SCOPED_TRACE(test.body);
    EXPECT_EQ(theatre.post("/api/video/" + id + "/progress", test.body).status, test.status);
  }
  // The accepted 7200 s were capped at the film's length of about 10 s, and the refused values
  // after it changed nothing.
  EXPECT_NEAR(theatre.get_json("/api/videos")["videos"][0]["progress"].get<double>(), 10.0, 0.2);
  EXPECT_EQ(
      theatre.post("/api/video/" + std::string(64, 'f') + "/progress", R"({"seconds":1})").status,
      404u);

  // Without the local key header the request is refused, even for a folder that exists.
  const auto refused = theatre.post("/api/video/roots", json({{"path", more.string()}}).dump());
  EXPECT_EQ(refused.status, 403u);
  const test::Headers owner{{"x-vorlin-local-key", key}};
  // With the key, a path that does not exist and a path that is a file get different messages.
  EXPECT_EQ(
      theatre
          .post("/api/video/roots", json({{"path", (temp.path() / "none").string()}}).dump(), owner)
          .body,
      R"({"error":"Choose an available movie folder."})");
  EXPECT_EQ(
      theatre
          .post("/api/video/roots", json({{"path", (folder / "Long.mp4").string()}}).dump(), owner)
          .body,
      R"({"error":"Choose a folder."})");
  EXPECT_EQ(theatre.post("/api/video/roots", json({{"path", more.string()}}).dump(), owner).body,
            R"({"ok":true})");
  // The server must be idle before the next folder is added, and again before the totals are read,
  // because a scan still running could leave the counts short.
  theatre.wait_idle();
  EXPECT_EQ(theatre
                .post("/api/video/roots",
                      json({{"path", (temp.path() / "MoreLink").string()}}).dump(), owner)
                .body,
            R"({"ok":true})");
  const json status = theatre.wait_idle();
  // The link was accepted with "ok" but added nothing: there are still two folders and two movies,
  // so no film is listed twice.
  EXPECT_EQ(status["video_roots"].size(), 2u);
  EXPECT_EQ(theatre.get_json("/api/videos")["total"], 2);
  const json config = json::parse(read_file(theatre.server().state() / "config.json"));
  // The configuration holds the real path of More and not the link, in the order in which the
  // folders were added.
  EXPECT_EQ(config["video_roots"], json::array({folder.string(), more.string()}));
}

}  // namespace
