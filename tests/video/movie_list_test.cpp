// The movie list kept in memory answers byte for byte what the SQL page
// answers, in every order, and a write to the library replaces it.
#include "video/movie_list.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/reads.hpp"
#include "core/secrets.hpp"
#include "platform/platform.hpp"
#include "support/music.hpp"
#include "video/handlers.hpp"

namespace {

using music_test::Library;

// The page as the SQL reads it, rendered as the list always rendered it.
std::string sql_body(Library& library, const std::string& sort, std::uint32_t offset) {
  video::Page page;
  {
    auto db = read_lease(*library.app());
    page = video::list_movies(*db, {"", offset, sort});
  }
  nlohmann::json videos = nlohmann::json::array();
  for (const auto& movie : page.videos) videos.push_back(video::to_json(movie));
  nlohmann::json reply;
  reply["metadata_available"] = platform::tool("ffprobe").has_value();
  reply["total"] = page.total;
  reply["transcoding_available"] = platform::tool("ffmpeg").has_value();
  reply["videos"] = std::move(videos);
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// 250 movies with ties in every order: titles equal but for case, equal
// modification times and durations, durations of zero (sorted last), captions,
// and a title that is not UTF-8.
void fill(Library& library) {
  library.exec("BEGIN");
  for (int i = 0; i < 250; ++i) {
    const std::string title = i == 7       ? "bad \xff title"
                              : i % 3 == 0 ? "movie " + std::to_string(i % 10)
                                           : "Movie " + std::to_string(i % 10);
    auto db = library.app()->db.lock();
    db->prepare(
          "INSERT INTO videos(id,path,root,title,duration,width,height,video_codec,audio_codec,"
          "format,size,modified,captions,progress) VALUES(?1,?2,?3,?4,?5,640,480,'h264','aac',"
          "'MP4',?6,?7,?8,?9)")
        .bind_all(core::digest(std::to_string(i)), "/m/" + std::to_string(i) + ".mp4", "/m", title,
                  i % 4 == 0 ? 0.0 : 30.0 + i % 5, 1000 + i, 1700000000 + i % 6,
                  i % 9 == 0 ? std::string(
                                   R"([{"index":2,"language":"eng","title":"E","codec":"subrip"}])")
                             : std::string("[]"),
                  i % 5 * 1.5)
        .run();
  }
  library.exec("COMMIT");
}

void expect_same_answers(Library& library) {
  for (const char* sort : {"", "title", "title_desc", "modified_asc", "modified_desc",
                           "duration_asc", "duration_desc", "unknown"}) {
    for (const std::uint32_t offset : {0u, 1u, 99u, 100u, 150u, 249u, 250u, 4294967295u}) {
      SCOPED_TRACE(std::string(sort) + " from " + std::to_string(offset));
      const std::string query =
          "offset=" + std::to_string(offset) + (*sort ? std::string("&sort=") + sort : "");
      for (int round = 0; round < 2; ++round) {
        auto request = music_test::request("/api/videos", query);
        const auto answer = music_test::call(video::list, library.app(), request);
        ASSERT_EQ(answer.status, 200u) << answer.body;
        EXPECT_EQ(answer.content_type, "application/json");
        EXPECT_EQ(core::digest(answer.body), core::digest(sql_body(library, sort, offset)));
      }
    }
  }
}

TEST(MovieListInMemory, AnswersByteForByteAsTheSqlPageInEveryOrder) {
  Library library;
  fill(library);
  expect_same_answers(library);
  EXPECT_GT(video::kept_movie_bytes(), 0u);

  // A stored position and a removed movie are in the next answers.
  library.exec("UPDATE videos SET progress=12.5 WHERE rowid=3");
  expect_same_answers(library);
  library.exec("DELETE FROM videos WHERE rowid=5");
  expect_same_answers(library);
}

}  // namespace
