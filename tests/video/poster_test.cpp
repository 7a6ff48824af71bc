// Poster frames: the seek candidates, the grab's command and the choice of a lit frame.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/descriptor.hpp"
#include "core/error.hpp"
#include "covers/covers.hpp"
#include "support/movies.hpp"
#include "support/music.hpp"
#include "support/server.hpp"
#include "video/handlers.hpp"

namespace {

namespace fs = std::filesystem;

TEST(MoviePoster, SeekCandidatesFollowTheDuration) {
  struct Case {
    const char* name;
    double duration;
    std::vector<double> times;
  };
  const Case cases[] = {
      {"half an hour: both capped", 1800, {60, 180, 0}},
      {"100 s", 100, {10, 30, 0}},
      {"unprobed", 0, {3, 10, 0}},
      {"negative", -5, {3, 10, 0}},
      {"not a number", std::nan(""), {3, 10, 0}},
      {"infinite", std::numeric_limits<double>::infinity(), {3, 10, 0}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(video::seek_times(test.duration), test.times);
  }
}

TEST(MoviePoster, GrabArgumentsSeekInTheInputOnlyAfterTheStart) {
  const std::vector<std::string> tail{"-i",      "/m/a b.mkv",   "-frames:v", "1",
                                      "-vf",     "scale=640:-2", "-f",        "image2pipe",
                                      "-vcodec", "mjpeg",        "pipe:1"};
  std::vector<std::string> seeking{"-nostdin",  "-v",  "error", "-protocol_whitelist",
                                   "file,pipe", "-ss", "60.000"};
  seeking.insert(seeking.end(), tail.begin(), tail.end());
  EXPECT_EQ(video::grab_arguments("/m/a b.mkv", 60), seeking);
  std::vector<std::string> start{"-nostdin", "-v", "error", "-protocol_whitelist", "file,pipe"};
  start.insert(start.end(), tail.begin(), tail.end());
  EXPECT_EQ(video::grab_arguments("/m/a b.mkv", 0), start);
  EXPECT_EQ(video::grab_arguments("/m/a b.mkv", 1.2)[6], "1.200");
}

// Whether at least 1 % of the frame's pixels have a luma above 32, and its width.
std::pair<bool, std::uint64_t> lit_and_pixels(const std::string& jpeg) {
  const covers::Lightness light = covers::lightness(jpeg, 32);
  return {100 * light.lit >= light.pixels, light.pixels};
}

TEST(MoviePoster, TheFirstLitCandidateWinsAndOtherwiseTheLastDarkOne) {
  test::TempDir temp;
  // Black for the first 5 s, then the test picture; 320x240, 12 s.
  movies_test::place("dark.mp4", temp.path() / "dark.mp4");
  const core::FileDescriptor movie(
      ::open((temp.path() / "dark.mp4").c_str(), O_RDONLY | O_CLOEXEC));

  // As if 20 s long: 2 s is black, 6 s is lit.
  const std::string lit =
      test::run_task(video::generate_poster("/usr/bin/ffmpeg", movie.get(), 20));
  EXPECT_EQ(lit_and_pixels(lit), (std::pair<bool, std::uint64_t>{true, 640u * 480u}));

  // Its own 12 s: 1.2 s, 3.6 s and the start are all black; a dark frame still answers.
  const std::string dark =
      test::run_task(video::generate_poster("/usr/bin/ffmpeg", movie.get(), 12));
  EXPECT_EQ(lit_and_pixels(dark), (std::pair<bool, std::uint64_t>{false, 640u * 480u}));

  // Nothing decodable at any time.
  movies_test::write(temp.path() / "text.mp4", "not a movie");
  const core::FileDescriptor text(::open((temp.path() / "text.mp4").c_str(), O_RDONLY | O_CLOEXEC));
  try {
    test::run_task(video::generate_poster("/usr/bin/ffmpeg", text.get(), 0));
    ADD_FAILURE() << "no preview expected";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.status, 400);
    EXPECT_EQ(error.message, "Could not create a preview for this movie.");
  }
}

}  // namespace
