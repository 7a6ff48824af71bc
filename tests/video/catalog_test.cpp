/*
 * Checks which file names count as movies, how caption records are written to and read from text,
 * and when a stored movie row may be turned into a path on disk. The path tests build a temporary
 * home with folders, clip files and rows, then change it step by step, so the order of the checks
 * within a test matters. Refusals are compared by status and message through one shared helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/secrets.hpp"
#include "support/movies.hpp"
#include "video/catalog.hpp"

namespace {

namespace fs = std::filesystem;
using movies_test::MovieHome;

TEST(MovieCatalogue, SupportedExtensions) {
  struct Case {
    const char* name;
    bool supported;
  };
  // Only the last extension of the last path component counts, whatever its case. ".mp4" is a bare
  // name that starts with a dot and has no extension, while "dir/.hidden.mp4" has one. A trailing
  // space or a byte that is not UTF-8 makes the extension unknown; it must not throw.
  const Case cases[] = {
      {"Film.MP4", true},        {"clip.ts", true}, {"a.Mkv", true},   {"x.m4v", true},
      {"x.mov", true},           {"x.avi", true},   {"x.mpg", true},   {"x.mpeg", true},
      {"x.webm", true},          {"Film", false},   {".mp4", false},   {"Film.mp4.part", false},
      {"disc.iso", false},       {"x.m2ts", false}, {"x.mp4 ", false}, {"x.\xFFmp4", false},
      {"dir/.hidden.mp4", true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(video::supported(test.name), test.supported);
  }
}

TEST(MovieCatalogue, CaptionsRoundTripInTheStoredForm) {
  const std::vector<video::Caption> captions{{2, "eng", "English", "subrip"},
                                             {5, "und", "Subtitles", "ass"}};
  const std::string text = video::captions_text(captions);
  // The whole text is compared, so the order of the keys and the absence of spaces are part of the
  // stored form.
  EXPECT_EQ(text, R"([{"index":2,"language":"eng","title":"English","codec":"subrip"},)"
                  R"({"index":5,"language":"und","title":"Subtitles","codec":"ass"}])");
  const auto back = video::parse_captions(text);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1].index, 5u);
  EXPECT_EQ(video::captions_text({}), "[]");
  // An entry without language, title and codec is an error, not a caption with blank fields.
  EXPECT_THROW(video::parse_captions(R"([{"index":2}])"), std::exception);
}

// Expects the refusal of video::path for the id.
void expect_refusal(App& app, const std::string& id, std::uint16_t status, const char* message) {
  // Only ApiError is caught here. Any other exception leaves the helper and fails the calling
  // test.
  try {
    video::path(app, id);
    ADD_FAILURE() << "no refusal";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.status, status);
    EXPECT_EQ(error.message, message);
  }
}

TEST(MovieCatalogue, PathChecksTheRowTheFolderAndTheFile) {
  MovieHome home;
  const fs::path films = home.add_folder("Films");
  movies_test::place("clip.mp4", films / "A.mp4");
  const std::string id = home.add_row(films, films / "A.mp4");
  EXPECT_EQ(video::path(home.app(), id), films / "A.mp4");

  // An unknown id of 64 characters and a string that is no id at all get the same answer.
  expect_refusal(home.app(), std::string(64, '0'), 404, "Movie not found.");
  expect_refusal(home.app(), "not-an-id", 404, "Movie not found.");

  // A trailing separator in the configuration still matches.
  home.set_folders({films.string() + "/"});
  EXPECT_EQ(video::path(home.app(), id), films / "A.mp4");

  // Films2 is not inside Films.
  const fs::path films2 = home.add_folder("Films2");
  movies_test::place("clip.mp4", films2 / "x.mkv");
  // The row names Films as its root but its file lies in Films2. A bare prefix comparison of the
  // two strings would accept it, because "Films2/x.mkv" begins with "Films".
  const std::string outside = home.add_row(films, films2 / "x.mkv");
  expect_refusal(home.app(), outside, 403, "Movie is outside its approved folder.");

  // A link swapped in for the file.
  fs::remove(films / "A.mp4");
  // The stored path still reads as inside Films and the link's target exists, so only following
  // the link shows where the file really is.
  fs::create_symlink(films2 / "x.mkv", films / "A.mp4");
  expect_refusal(home.app(), id, 403, "Movie is outside its approved folder.");

  // The folder no longer configured, and a drive that went away.
  home.set_folders({films2.string()});
  expect_refusal(home.app(), id, 404, "This movie folder is no longer selected.");
  // Films is configured again first; otherwise the answer would still be the one about the
  // unselected folder, and the missing drive would not be reached.
  home.set_folders({films.string(), films2.string()});
  fs::rename(films, home.base() / "Unmounted");
  expect_refusal(home.app(), id, 404, "Movie drive is offline.");
}

// Only a missing row is a missing movie: a database that fails is the server's
// fault (answered 500 by the router), not "Movie not found.".
TEST(MovieCatalogue, ADatabaseFaultIsNotAMissingMovie) {
  MovieHome home;
  const fs::path films = home.add_folder("Films");
  movies_test::place("clip.mp4", films / "A.mp4");
  const std::string id = home.add_row(films, films / "A.mp4");
  // Without its table the lookup fails as a statement instead of finding no row, which is the
  // difference this test is about.
  home.app().db.lock()->exec("ALTER TABLE videos RENAME TO videos_away");
  EXPECT_THROW(video::path(home.app(), id), core::db::Error);
}

}  // namespace
