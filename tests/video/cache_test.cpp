/*
 * Checks the parts of movie conversion that need no encoder run: the cache key, the size of a
 * folder, the length of a playlist, the message for a failed conversion and the encoder's argument
 * list. The first two work on real files in a temporary folder, while the rest pass text or paths
 * in and compare what comes back. The tests share no state and can run in any order.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/secrets.hpp"
#include "support/server.hpp"
#include "video/cache.hpp"
#include "video/jobs.hpp"

namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, std::size_t bytes) {
  fs::create_directories(file.parent_path());
  // The temporary stream is closed at the end of this statement, so the full size is on disk when
  // the function returns.
  std::ofstream(file, std::ios::binary) << std::string(bytes, 'x');
}

TEST(ConversionCache, KeyFollowsSizeAndNanosecondTime) {
  test::TempDir temp;
  const fs::path movie = temp.path() / "film.mkv";
  write(movie, 10);
  // The first entry is the access time, left as it is; the second sets the modification time the
  // key is built from.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, movie.c_str(), times, 0), 0);
  const std::string id(64, 'a');
  // Seconds and nanoseconds join into one number: 1700000000 * 10^9 + 123456789. A new size, time
  // or id therefore gives a new key.
  EXPECT_EQ(video::cache_key(movie, id), core::digest("v03:" + id + ":10:1700000000123456789"));
  EXPECT_EQ(video::cache_key(movie, id), video::cache_key(movie, id));
  // A time before 1970 counts as 0, not as a negative number.
  times[1] = {-5, 0};
  ASSERT_EQ(::utimensat(AT_FDCWD, movie.c_str(), times, 0), 0);
  EXPECT_EQ(video::cache_key(movie, id), core::digest("v03:" + id + ":10:0"));
  EXPECT_THROW(video::cache_key(temp.path() / "missing.mkv", id), core::ApiError);
}

TEST(ConversionCache, TotalBytesCountsRegularFilesOnly) {
  test::TempDir temp;
  write(temp.path() / "a" / "one", 100);
  write(temp.path() / "a" / "b" / "two", 50);
  write(temp.path() / "outside", 1000);
  fs::create_symlink(temp.path() / "outside", temp.path() / "a" / "link");
  // This link leads back to the folder above "a", so following it would count files again.
  // Following "link" would add 1000 bytes; the right sum is 100 + 50.
  fs::create_directory_symlink(temp.path(), temp.path() / "a" / "loop");
  EXPECT_EQ(video::total_bytes(temp.path() / "a"), 150u);
  EXPECT_EQ(video::total_bytes(temp.path() / "missing"), 0u);
}

TEST(ConversionCache, PlaylistSeconds) {
  struct Case {
    const char* name;
    const char* text;
    double seconds;
  };
  // The comma after the number may be missing, and a carriage return is dropped: 2.5 + 1.5 = 4.
  // Values such as "inf" and "nan", which common number parsers accept, must add nothing.
  const Case cases[] = {
      {"two segments", "#EXTM3U\n#EXTINF:4.004,\na.ts\n#EXTINF:4,\nb.ts\n", 8.004},
      {"carriage returns", "#EXTINF:2.5,\r\nx\r\n#EXTINF:1.5\r\n", 4.0},
      {"space after the colon", "#EXTINF: 4.0,\n", 0},
      {"bad values", "#EXTINF:-1,\n#EXTINF:inf,\n#EXTINF:nan,\n#EXTINF:abc,\n#EXTINF:,\n", 0},
      {"no lines", "#EXTM3U\n", 0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_NEAR(video::playlist_seconds(test.text), test.seconds, 1e-9);
  }
}

TEST(ConversionFailure, KeywordRowsInOrder) {
  struct Case {
    std::string diagnostics;
    const char* starts;
  };
  // The second text fits two rows, and the earlier one, about permission, wins. Text that fits no
  // row, even with bytes that are not UTF-8, gets the general message.
  const Case cases[] = {
      {"x: Permission denied", "Movie conversion cannot read"},
      {"Operation not permitted; NO SPACE LEFT", "Movie conversion cannot read"},
      {"av_interleaved_write_frame(): NO SPACE LEFT ON DEVICE",
       "Movie conversion ran out of storage"},
      {"Error in VTCompressionSession", "The home Mac’s video encoder"},
      {"Invalid data found when processing input", "The home Mac could not decode"},
      {"moov atom not found", "The home Mac could not decode"},
      {"Cannot allocate memory", "The home Mac ran out of conversion"},
      {"Impossible to convert between the formats supported by the filter",
       "The home Mac could not convert this movie’s picture"},
      {"something else \xFF\xFE", "Movie conversion failed on the home Mac."},
      {"", "Movie conversion failed on the home Mac."},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.diagnostics);
    // Searching backwards from position 0 can match only at the start, so 0 means "starts with".
    EXPECT_EQ(video::conversion_failure(test.diagnostics).rfind(test.starts, 0), 0u);
  }
}

TEST(ConversionLadder, ArgumentsAsTheContractWritesThem) {
  const auto arguments = video::ladder_arguments("/m/Film.mkv", "/s/video-cache/k");
  std::string line;
  // The separator keeps the argument boundaries visible in the joined line.
  for (const auto& argument : arguments) line += argument + "|";
  // The height is never scaled up and is rounded down to an even number, as yuv420p needs: 271
  // becomes 270. Key frames are forced every 4 seconds to match the segment length. The '?' lets a
  // movie without sound through.
  const std::string rung360 =
      "-map|0:v:0|-map|0:a:0?|-sn|-vf|scale=-2:'trunc(min(360,ih)/2)*2'|-c:v|libx264|-preset|"
      "veryfast|-pix_fmt|yuv420p|-b:v|700k|-maxrate|700k|-bufsize|1400k|-force_key_frames|"
      "expr:gte(t,n_forced*4)|-c:a|aac|-b:a|128k|-ac|2|-f|hls|-hls_time|4|-hls_playlist_type|"
      "event|-hls_list_size|0|-hls_flags|independent_segments+temp_file|-hls_segment_filename|"
      "/s/video-cache/k/360-%06d.ts|-master_pl_name|master-360.m3u8|/s/video-cache/k/360.m3u8|";
  const std::string rung720 =
      "-map|0:v:0|-map|0:a:0?|-sn|-vf|scale=-2:'trunc(min(720,ih)/2)*2'|-c:v|libx264|-preset|"
      "veryfast|-pix_fmt|yuv420p|-b:v|2300k|-maxrate|2300k|-bufsize|4600k|-force_key_frames|"
      "expr:gte(t,n_forced*4)|-c:a|aac|-b:a|128k|-ac|2|-f|hls|-hls_time|4|-hls_playlist_type|"
      "event|-hls_list_size|0|-hls_flags|independent_segments+temp_file|-hls_segment_filename|"
      "/s/video-cache/k/720-%06d.ts|-master_pl_name|master-720.m3u8|/s/video-cache/k/720.m3u8|";
  // The input options come once, before -i; each rung repeats its own, because ffmpeg applies
  // output options to the next output only.
  EXPECT_EQ(line, "-nostdin|-v|error|-y|-protocol_whitelist|file,pipe|-i|/m/Film.mkv|" + rung360 +
                      rung720);
}

}  // namespace
