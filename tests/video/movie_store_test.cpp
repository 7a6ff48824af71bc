// The movie rows the movie calls and the status read and write, against a
// temporary database file (the list's pages are list_test.cpp's).
#include <gtest/gtest.h>

#include <string>

#include "app/app.hpp"
#include "core/db.hpp"
#include "support/app.hpp"
#include "support/temp.hpp"
#include "video/movie_store.hpp"

namespace {

class MovieStore : public ::testing::Test {
 protected:
  // The lock is a temporary that lasts until the end of the whole statement, so the insert runs
  // under it and the next call can take it again. Progress is not given and takes the column's
  // default.
  void add(const std::string& id, double duration, const std::string& captions) {
    app_->db.lock()
        ->prepare(
            "INSERT INTO videos(id,path,root,title,duration,width,height,video_codec,audio_codec,"
            "format,size,modified,captions) VALUES(?1,?2,'/m',?3,?4,640,480,'h264','aac','MP4',"
            "100,0,?5)")
        .bind_all(id, "/m/" + id + ".mp4", "Title " + id, duration, captions)
        .run();
  }
  // -1 stands for a missing row, which keeps it apart from a stored position of 0.
  double progress(const std::string& id) {
    auto db = app_->db.lock();
    auto row = db->prepare("SELECT progress FROM videos WHERE id=?1");
    row.bind(1, id);
    return row.step() ? row.real(0) : -1;
  }

  // Declared before app_, so the directory exists when the app is made in it and outlasts the
  // fixture's pointer to it.
  test::TempDir dir_;
  std::shared_ptr<App> app_ = test::make_app(dir_ / "state");
};

TEST_F(MovieStore, ReadsRowsAndCountsThem) {
  EXPECT_EQ(video::movie_count(*app_->db.lock()), 0u);
  add("a1", 90.5, R"([{"index":2,"language":"en","title":"","codec":"subrip"}])");
  add("b2", 0, "[]");
  EXPECT_EQ(video::movie_count(*app_->db.lock()), 2u);

  const auto stored = video::stored_movie(*app_, "a1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->path, "/m/a1.mp4");
  EXPECT_EQ(stored->root, "/m");
  EXPECT_EQ(stored->title, "Title a1");
  EXPECT_EQ(stored->duration, 90.5);
  // The row carries its captions as the stored text; the caller parses them.
  EXPECT_EQ(video::parse_captions(stored->captions).at(0).index, 2u);
  EXPECT_FALSE(video::stored_movie(*app_, "c3"));
}

TEST_F(MovieStore, StoresProgressCappedAtTheDuration) {
  add("a1", 90, "[]");
  add("b2", 0, "[]");
  struct Case {
    const char* name;
    std::string id;
    double seconds;
    bool stored;
    double progress;
  };
  // The cases run in order on the same rows. 500 s against a duration of 90 stores 90, and the
  // following 0 replaces it, so a position may move backwards. With duration 0 the cap turns 12
  // into 0 but the row still counts as stored. A missing movie answers false and gets no row.
  const Case cases[] = {
      {"inside", "a1", 30.25, true, 30.25},    {"past the end", "a1", 500, true, 90},
      {"back to the start", "a1", 0, true, 0}, {"unknown duration", "b2", 12, true, 0},
      {"no such movie", "c3", 12, false, -1},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(video::store_progress(*app_, item.id, item.seconds), item.stored);
    EXPECT_EQ(progress(item.id), item.progress);
  }
}

}  // namespace
