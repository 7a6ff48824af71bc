/*
 * Checks how converted tracks are made, cached, refused and trimmed. Most conversion tests run a
 * small shell script in place of ffmpeg, so each test picks how the converter behaves and can
 * count how often it ran. The tests at the end run the ffmpeg and ffprobe programs in /usr/bin,
 * which must be installed. Checks on the cache folder's listing show that failures leave nothing
 * behind.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/error.hpp"
#include "music/handlers.hpp"
#include "music/stream.hpp"
#include "support/music.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using music_test::Library;

constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A file that cannot be opened reads as an empty string, so a missing result fails a comparison
// and does not throw.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces what the file held. The temporary stream closes at the end of its statement, so the
// text is written out when the function returns.
void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A sparse file: its length counts, its blocks cost nothing.
void sparse(const fs::path& path, std::uint64_t length, int age_seconds) {
  // truncate needs an existing file, so an empty one is made first and then stretched.
  write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(length)), 0);
  // The time is set last because changing the length also updates the modification time.
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_seconds));
}

// Directory iteration has no fixed order, so the names are sorted to make them comparable.
std::vector<std::string> names(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) out.push_back(entry.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TranscodeCache, TrimsOldestFirstUntilBelowTheLimit) {
  struct File {
    const char* name;
    std::uint64_t length;
    int age;
  };
  struct Case {
    const char* name;
    std::vector<File> files;
    std::vector<std::string> kept;
  };
  // Files go oldest first until the sum is below 2 GiB. In the first case, dropping 1 GiB leaves
  // 1.5 GiB and trimming stops. A sum equal to the limit still loses a file, while one byte less,
  // as in the last case, keeps both.
  const Case cases[] = {
      {"2.5 GiB loses the oldest",
       {{"old.m4a", kGiB, 300}, {"mid.m4a", kGiB, 200}, {"new.m4a", kGiB / 2, 100}},
       {"mid.m4a", "new.m4a"}},
      {"exactly 2 GiB is too much", {{"old.m4a", kGiB, 300}, {"new.m4a", kGiB, 100}}, {"new.m4a"}},
      {"left-over part files count",
       {{"x.part.m4a", 2 * kGiB, 50}, {"new.m4a", 10, 10}},
       {"new.m4a"}},
      {"below the limit keeps everything",
       {{"a.m4a", kGiB, 300}, {"b.m4a", kGiB - 1, 100}},
       {"a.m4a", "b.m4a"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    test::TempDir folder;
    for (const auto& file : test.files) sparse(folder.path() / file.name, file.length, file.age);
    tracks::trim_cache(folder.path(), 2 * kGiB);
    auto kept = test.kept;
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names(folder.path()), kept);
  }
}

class Transcode : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(library_.music() / "song.mp3", "source audio");
    id_ = library_.add({.path = "song.mp3"});
    calls_ = library_.base() / "calls";
  }

  // A stand-in ffmpeg: counts its runs, then runs `body` with the output path in $out.
  fs::path fake(const std::string& body) {
    const fs::path script = library_.base() / "ffmpeg";
    // The empty loop leaves $out set to the last argument, so these scripts rely on the output
    // path being passed last. The run is logged before the body starts, so failing runs count too.
    write_file(script, "#!/bin/sh\necho run >> '" + calls_.string() +
                           "'\nfor out in \"$@\"; do :; done\n" + body + "\n");
    // The script is started as a program, so it needs the execute bit.
    fs::permissions(script, fs::perms::owner_all);
    return script;
  }

  // Opens the track anew on each call, so size and modification time are those of the file at that
  // moment.
  tracks::TrackFile source() { return tracks::open_track(*library_.app(), id_); }

  tracks::TrackFile convert(const fs::path& ffmpeg, std::chrono::milliseconds limit = 10s) {
    tracks::Transcoder transcoder;
    transcoder.ffmpeg = ffmpeg;
    // A short wait lets the busy test finish quickly.
    transcoder.slot_wait = 300ms;
    transcoder.conversion_limit = limit;
    return test::run_task(tracks::mobile_file(library_.app(), id_, source(), transcoder));
  }

  // The error of a conversion that must fail.
  core::ApiError refusal(const fs::path& ffmpeg, std::chrono::milliseconds limit = 10s) {
    try {
      convert(ffmpeg, limit);
    } catch (const core::ApiError& error) {
      return error;
    }
    // An unexpected success gives status 0 and the text "no error", so the caller's checks fail
    // with a readable difference.
    return core::ApiError("no error", 0);
  }

  // Each run adds one line. If the script never ran, the file does not exist and the count is 0.
  std::size_t runs() {
    std::ifstream in(calls_);
    return static_cast<std::size_t>(
        std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
  }

  fs::path cache() { return library_.app()->state_dir / "transcodes"; }

  Library library_;
  std::string id_;
  fs::path calls_;
};

TEST_F(Transcode, ConvertsOnceFromTheCheckedDescriptorAndCaches) {
  // The script reads the source from descriptor 3, so this passes only if the converter receives
  // the already opened file there.
  const fs::path ffmpeg = fake("cat <&3 > \"$out\"; echo ' converted' >> \"$out\"");
  const auto first = convert(ffmpeg);
  const auto song = source();
  // The cache name joins id, size and modification time. The source text is 12 bytes long, so the
  // name has "-12-" after the id, and a changed file gets a new name instead of a stale answer.
  EXPECT_EQ(first.path, cache() / (id_ + "-" + std::to_string(song.size) + "-" +
                                   std::to_string(song.modified) + ".m4a"));
  EXPECT_EQ(read_text(first.path), "source audio converted\n");
  // Only the finished file may remain, with no part file beside it.
  EXPECT_EQ(names(cache()), std::vector<std::string>{first.path.filename()});

  const auto again = convert(ffmpeg);
  EXPECT_EQ(again.path, first.path);
  // The second call was answered from the cache, without starting the converter again.
  EXPECT_EQ(runs(), 1u);

  // A new modification time makes a new version; the old one stays until a trim.
  fs::last_write_time(library_.music() / "song.mp3",
                      fs::last_write_time(library_.music() / "song.mp3") + 10s);
  const auto touched = convert(ffmpeg);
  EXPECT_NE(touched.path, first.path);
  EXPECT_EQ(runs(), 2u);
  EXPECT_EQ(names(cache()).size(), 2u);
}

TEST_F(Transcode, FailuresAnswerAClearErrorAndLeaveNoPartFile) {
  const std::string failed = "Could not convert this track. Try original audio.";
  struct Case {
    const char* name;
    std::string body;
    std::chrono::milliseconds limit;
  };
  // Each script writes some output before failing, so there is something to clean up. In the last
  // one, exec turns the shell into sleep, so stopping the started process stops the sleep as well.
  const Case cases[] = {
      {"exits with an error", "echo half > \"$out\"; exit 1", 10s},
      {"killed by a signal", "echo half > \"$out\"; kill -9 $$", 10s},
      {"runs past the limit", "echo half > \"$out\"; exec sleep 30", 300ms},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto error = refusal(fake(test.body), test.limit);
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.message, failed);
    EXPECT_TRUE(names(cache()).empty());
    // The slot must be free again after each failure, or the next conversion would be refused as
    // busy.
    EXPECT_EQ(library_.app()->transcode_slot.available(), 1u);
  }
  // A converter that cannot be started gives the same message as one that fails while running.
  const auto missing = refusal(library_.base() / "no-such-ffmpeg");
  EXPECT_EQ(missing.message, failed);
}

TEST_F(Transcode, BusyWhileAnotherConversionHoldsTheSlot) {
  const fs::path ffmpeg = fake("echo done > \"$out\"");
  auto permit = library_.app()->transcode_slot.try_acquire();
  ASSERT_TRUE(permit);
  const auto error = refusal(ffmpeg);
  EXPECT_EQ(error.status, 400);
  EXPECT_EQ(error.message, "Transcoder busy. Try again shortly.");
  // The refusal comes before the converter is started, not after.
  EXPECT_EQ(runs(), 0u);
  // A finished transcode is answered without the slot.
  permit.reset();
  // This call fills the cache while the slot is free. The slot is then taken again, so the last
  // call can succeed only from the cache.
  convert(ffmpeg);
  permit = library_.app()->transcode_slot.try_acquire();
  EXPECT_NO_THROW(convert(ffmpeg));
}

// A real conversion: two seconds of noise become AAC at about 192 kbit/s with
// its index at the front.
TEST(RealTranscode, MakesAacAt192kWithTheIndexFirst) {
  Library library;
  const fs::path wav = library.music() / "noise.wav";
  // Noise is hard to compress, so the encoder stays near its target rate. Silence would need far
  // fewer bits and make the rate check meaningless.
  const auto made = test::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                               "anoisesrc=duration=3:sample_rate=44100", "-ac", "2", wav.string()});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string id = library.add({.path = "noise.wav", .format = "WAV"});
  tracks::Transcoder transcoder;
  transcoder.ffmpeg = "/usr/bin/ffmpeg";
  const auto result = test::run_task(
      tracks::mobile_file(library.app(), id, tracks::open_track(*library.app(), id), transcoder));

  const auto probe = test::run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_name,codec_type,bit_rate", "-of", "default=nw=1",
                                result.path.string()});
  ASSERT_EQ(probe.status, 0) << probe.err;
  EXPECT_NE(probe.out.find("codec_name=aac"), std::string::npos) << probe.out;
  EXPECT_EQ(probe.out.find("codec_type=video"), std::string::npos) << probe.out;
  const auto rate = probe.out.find("bit_rate=");
  ASSERT_NE(rate, std::string::npos) << probe.out;
  // The offset 9 skips "bit_rate=", and stol stops at the end of the line.
  const long bit_rate = std::stol(probe.out.substr(rate + 9));
  // The band leaves room around 192000, since the encoder only approximates its target.
  EXPECT_GT(bit_rate, 170000);
  EXPECT_LT(bit_rate, 215000);
  const std::string bytes = read_text(result.path);
  // In an MP4 file "moov" is the index and "mdat" the media data. With the index first, a player
  // can start before it has the whole file. A missing index also fails here, since npos is the
  // largest value.
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
}

TEST(RealTranscode, UndecodableSourceIsRefused) {
  Library library;
  write_file(library.music() / "text.mp3", "this is not audio at all");
  const std::string id = library.add({.path = "text.mp3"});
  tracks::Transcoder transcoder;
  transcoder.ffmpeg = "/usr/bin/ffmpeg";
  try {
    test::run_task(
        tracks::mobile_file(library.app(), id, tracks::open_track(*library.app(), id), transcoder));
    ADD_FAILURE() << "converted";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.message, "Could not convert this track. Try original audio.");
  }
  // Listing a missing folder would throw, so this also needs the cache folder to exist after a
  // failed conversion.
  EXPECT_TRUE(names(library.app()->state_dir / "transcodes").empty());
}

}  // namespace
