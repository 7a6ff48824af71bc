// The online artwork cache against a temporary database file.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "app/app.hpp"
#include "core/db.hpp"
#include "covers/cache_store.hpp"
#include "support/app.hpp"
#include "support/temp.hpp"

namespace {

class CacheStore : public ::testing::Test {
 protected:
  // Counts stored pictures and remembered misses alike, whatever their age.
  std::int64_t rows() {
    auto db = app_->db.lock();
    auto count = db->prepare("SELECT count(*) FROM cover_cache");
    count.step();
    return count.integer(0);
  }

  // dir_ must stay declared before app_: members are initialised in declaration order, and app_
  // takes its state path from dir_.
  test::TempDir dir_;
  std::shared_ptr<App> app_ = test::make_app(dir_ / "state");
};

TEST_F(CacheStore, KeepsPicturesAndMissesByKey) {
  using Entry = std::optional<std::optional<std::string>>;
  // The outer optional tells whether the cache has an answer, the inner one whether that answer is
  // a picture. Entry() is thus no answer, while an engaged Entry with an empty inside is a
  // remembered miss.
  EXPECT_EQ(covers::read_cache(*app_, "a"), Entry());
  // The explicit length keeps the zero byte and what follows; a plain literal would end after
  // "jpeg".
  covers::write_cache(*app_, "a", std::string("jpeg\0bytes", 10), "music");
  covers::write_cache(*app_, "miss", std::nullopt, "movie");
  EXPECT_EQ(covers::read_cache(*app_, "a"), Entry(std::string("jpeg\0bytes", 10)));
  EXPECT_EQ(covers::read_cache(*app_, "miss"), Entry(std::optional<std::string>()));

  // A miss is remembered for a day, a picture for good.
  app_->db.lock()->exec("UPDATE cover_cache SET checked=unixepoch()-86401");
  EXPECT_EQ(covers::read_cache(*app_, "miss"), Entry());
  EXPECT_EQ(covers::read_cache(*app_, "a"), Entry(std::string("jpeg\0bytes", 10)));

  covers::write_cache(*app_, "a", std::nullopt, "music");
  EXPECT_EQ(covers::read_cache(*app_, "a"), Entry(std::optional<std::string>()));
}

TEST_F(CacheStore, KeepsTheNewest2000) {
  {
    auto db = app_->db.lock();
    // These 2000 rows are 100 seconds old, so the write below makes 2001 and an old row has to go.
    db->exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2000) "
        "INSERT INTO cover_cache SELECT 'old'||i,NULL,unixepoch()-100,'TMDB' FROM n");
  }
  covers::write_cache(*app_, "new", std::string("image"), "music");
  EXPECT_EQ(rows(), 2000);
  EXPECT_EQ(covers::read_cache(*app_, "new"), std::optional(std::optional(std::string("image"))));
}

}  // namespace
