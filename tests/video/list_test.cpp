/*
 * Checks the movie list as read by SQL: literal search, sort orders, paging, totals and the
 * conversion of stored columns. Each test fills a small database through one helper class, calls
 * the list function on that connection and compares ids, order and total. The query plan is
 * examined too, because a page that comes back correct could still have been sorted row by row.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/db.hpp"
#include "support/server.hpp"
#include "video/handlers.hpp"
#include "video/video.hpp"

namespace {

using video::MovieSearch;

// A bare library database holding only the movie table.
class Catalogue {
 public:
  Catalogue() : db_(core::db::Connection::open((dir_.path() / "library.sqlite").string())) {
    video::schema(db_);
  }
  // The path is built from the id. The defaults give rows the same duration and modification time,
  // so tests that omit them depend on title and id alone.
  void add(const std::string& id, const std::string& title, double duration = 60,
           std::int64_t modified = 0, const std::string& captions = "[]") {
    db_.prepare(
           "INSERT INTO videos(id,path,root,title,duration,width,height,video_codec,audio_codec,"
           "format,size,modified,captions) VALUES(?1,?2,'/m',?3,?4,640,480,'h264','aac','MP4',"
           "100,?5,?6)")
        .bind_all(id, "/m/" + id, title, duration, modified, captions)
        .run();
  }
  std::vector<std::string> ids(const MovieSearch& search) {
    std::vector<std::string> out;
    for (const auto& movie : video::list_movies(db_, search).videos) out.push_back(movie.id);
    return out;
  }
  std::vector<std::string> titles(const MovieSearch& search) {
    std::vector<std::string> out;
    for (const auto& movie : video::list_movies(db_, search).videos) out.push_back(movie.title);
    return out;
  }
  core::db::Connection& db() { return db_; }

 private:
  // Must stay declared before db_: the directory has to exist when the database is opened in it,
  // and it is removed only after the connection has closed.
  test::TempDir dir_;
  core::db::Connection db_;
};

TEST(MovieList, SearchMatchesLiteralTextAnywhereInTheTitle) {
  Catalogue catalogue;
  catalogue.add("1", "Sale 50% off");
  catalogue.add("2", "Sale 500 off");
  catalogue.add("3", "a_b");
  catalogue.add("4", "aXb");
  catalogue.add("5", "back\\slash");
  catalogue.add("6", "The Big Movie");
  struct Case {
    const char* q;
    std::vector<std::string> ids;
  };
  // "%" and "_" are wildcards in LIKE and the backslash is the escape character. Unescaped, "50%"
  // would also find "Sale 500 off" and "a_b" would also find "aXb". The empty search answers every
  // row by title without regard to case: "_" sorts before "x", so 3 precedes 4, although "_" comes
  // after a capital "X" in ASCII.
  const Case cases[] = {
      {"50%", {"1"}},
      {"a_b", {"3"}},
      {"\\", {"5"}},
      {"big movie", {"6"}},
      {"", {"3", "4", "5", "1", "2", "6"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.q);
    EXPECT_EQ(catalogue.ids({test.q, 0, ""}), test.ids);
    // The total counts the matches of the search, not the rows of the table.
    EXPECT_EQ(video::list_movies(catalogue.db(), {test.q, 0, ""}).total, test.ids.size());
  }
}

TEST(MovieList, EverySortOrderEndsWithTheId) {
  Catalogue catalogue;
  catalogue.add("a", "beta", 30, 300);
  catalogue.add("b", "Alpha", 0, 100);
  catalogue.add("c", "alpha", 90, 200);
  catalogue.add("d", "Gamma", 60, 100);
  struct Case {
    const char* sort;
    std::vector<std::string> ids;
  };
  // "Alpha" and "alpha" tie, so b precedes c by id, and the id stays ascending even when the
  // titles descend. Rows b and d tie at 100 in the same way. An unknown order, including a known
  // one in capitals, falls back to ascending title. Row b has duration 0 and comes last in both
  // duration orders.
  const Case cases[] = {
      {"", {"b", "c", "a", "d"}},
      {"title_asc", {"b", "c", "a", "d"}},
      {"TITLE_DESC", {"b", "c", "a", "d"}},
      {"size", {"b", "c", "a", "d"}},
      {"title_desc", {"d", "a", "b", "c"}},
      {"modified_asc", {"b", "d", "c", "a"}},
      {"modified_desc", {"a", "c", "b", "d"}},
      {"duration_asc", {"a", "d", "c", "b"}},
      {"duration_desc", {"c", "d", "a", "b"}},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.sort);
    EXPECT_EQ(catalogue.ids({"", 0, test.sort}), test.ids);
  }
}

// A page of a large library must not sort every row: each order is read from an
// index of the same terms, also while searching.
TEST(MovieList, EverySortOrderIsReadFromAnIndex) {
  Catalogue catalogue;
  for (const char* sort :
       {"", "title_desc", "modified_asc", "modified_desc", "duration_asc", "duration_desc"}) {
    SCOPED_TRACE(sort);
    auto plan = catalogue.db().prepare(
        std::string("EXPLAIN QUERY PLAN SELECT id,title FROM videos WHERE title LIKE ?1 ESCAPE "
                    "'\\' ORDER BY ") +
        video::order_clause(sort) + " LIMIT 100 OFFSET ?2");
    plan.bind_all("%a%", 5000);
    // The fourth column of SQLite's plan is its readable text. "USING INDEX" with a name shows
    // where the order comes from, and "TEMP B-TREE" would mean a separate sort.
    std::string steps;
    while (plan.step()) steps += plan.text(3) + "; ";
    EXPECT_NE(steps.find("INDEX videos_by_"), std::string::npos) << steps;
    EXPECT_EQ(steps.find("TEMP B-TREE"), std::string::npos) << steps;
  }
}

TEST(MovieList, PagesOfOneHundredWithTheTotal) {
  Catalogue catalogue;
  // Title, time and duration are equal, so the id alone decides. Padding to three digits makes
  // text order equal number order, and offset 100 starts at "100".
  for (int i = 0; i < 250; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "%03d", i);
    catalogue.add(id, "Movie");
  }
  const auto first = video::list_movies(catalogue.db(), {"", 0, ""});
  EXPECT_EQ(first.total, 250u);
  ASSERT_EQ(first.videos.size(), 100u);
  EXPECT_EQ(first.videos.front().id, "000");
  const auto second = video::list_movies(catalogue.db(), {"", 100, ""});
  ASSERT_EQ(second.videos.size(), 100u);
  EXPECT_EQ(second.videos.front().id, "100");
  EXPECT_EQ(video::list_movies(catalogue.db(), {"", 200, ""}).videos.size(), 50u);
  // The largest 32-bit offset is not an error: the page is empty and the total is still the true
  // one.
  const auto beyond = video::list_movies(catalogue.db(), {"", 4294967295u, ""});
  EXPECT_TRUE(beyond.videos.empty());
  EXPECT_EQ(beyond.total, 250u);
}

TEST(MovieList, CaptionsAreParsedOrLeftEmpty) {
  Catalogue catalogue;
  catalogue.add("1", "Good", 60, 0,
                R"([{"index":2,"language":"eng","title":"English","codec":"subrip"}])");
  catalogue.add("2", "Broken", 60, 0, "not json");
  catalogue.add("3", "Partial", 60, 0, R"([{"index":2,"language":"eng"}])");
  // A row with unreadable or incomplete captions stays on the page with none, so one bad row
  // cannot fail the whole list.
  const auto page = video::list_movies(catalogue.db(), {"", 0, ""});
  ASSERT_EQ(page.videos.size(), 3u);
  EXPECT_TRUE(page.videos[0].captions.empty());   // Broken
  ASSERT_EQ(page.videos[1].captions.size(), 1u);  // Good
  EXPECT_EQ(page.videos[1].captions[0].index, 2u);
  EXPECT_EQ(page.videos[1].captions[0].codec, "subrip");
  EXPECT_TRUE(page.videos[2].captions.empty());  // Partial
}

TEST(MovieList, AnOutOfRangeColumnIsADatabaseError) {
  Catalogue catalogue;
  catalogue.add("1", "Wide");
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. SQLite stores it without
  // complaint, and a plain cast on reading would turn it into 0.
  catalogue.db().exec("UPDATE videos SET width=4294967296");
  EXPECT_THROW(video::list_movies(catalogue.db(), {"", 0, ""}), core::db::Error);
  // Width is made valid again first, so only the negative size can cause the second error.
  catalogue.db().exec("UPDATE videos SET width=1, size=-1");
  EXPECT_THROW(video::list_movies(catalogue.db(), {"", 0, ""}), core::db::Error);
}

}  // namespace
