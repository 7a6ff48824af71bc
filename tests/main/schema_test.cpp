#include <gtest/gtest.h>

#include <set>

#include "main/database.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

// Every table and index the opener creates, in creation order.
const std::vector<std::string> kSchema = {
    "table tracks",
    "index tracks_sort",
    "index tracks_order",
    "index tracks_hidden",
    "table devices",
    "table native_devices",
    "table security_events",
    "index tracks_art",
    "table videos",
    "index videos_title",
    "index videos_by_title",
    "index videos_by_title_desc",
    "index videos_by_modified",
    "index videos_by_modified_desc",
    "index videos_by_duration",
    "index videos_by_duration_desc",
    "table track_moods",
    "table archive",
    "table archive_grants",
    "index archive_id",
    "index archive_listing",
    "table cover_cache",
};

std::vector<std::string> schema_of(core::db::Connection& connection) {
  std::vector<std::string> names;
  auto statement = connection.prepare(
      "SELECT type || ' ' || name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' ORDER BY "
      "rowid");
  while (statement.step()) names.push_back(statement.text(0));
  return names;
}

std::vector<std::string> columns_of(core::db::Connection& connection, const std::string& table) {
  std::vector<std::string> names;
  auto statement = connection.prepare("SELECT name FROM pragma_table_info(?1)");
  statement.bind(1, table);
  while (statement.step()) names.push_back(statement.text(0));
  return names;
}

TEST(Schema, CreatesEverythingInOrderAndReopensUnchanged) {
  test::TempDir scratch;
  const auto path = scratch / "library.sqlite";
  {
    auto connection = open_db(path);
    EXPECT_EQ(schema_of(connection), kSchema);
    auto mode = connection.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal");
    connection.exec(
        "INSERT INTO tracks(id,path,root,title,artist,album,album_artist,track_no,disc,duration,"
        "format,size,modified) VALUES('t','/m/a.flac','/m','A','B','C','B',1,1,1.5,'FLAC',1,1);"
        "INSERT INTO videos(id,path,root,title,duration,width,height,video_codec,audio_codec,"
        "format,size,modified) VALUES('v','/v/x.mp4','/v','x',1,1,1,'h264','aac','MP4',1,1);");
  }
  auto connection = open_db(path);
  EXPECT_EQ(schema_of(connection), kSchema);
  auto count =
      connection.prepare("SELECT (SELECT count(*) FROM tracks)+(SELECT count(*) FROM videos)");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.integer(0), 2);
}

TEST(Schema, OldLibraryGainsMetadataColumnsAndKeepsRows) {
  test::TempDir scratch;
  const auto path = scratch / "library.sqlite";
  {
    auto old = core::db::Connection::open(path.string());
    old.exec(
        "CREATE TABLE tracks(id TEXT PRIMARY KEY,path TEXT NOT NULL,root TEXT NOT NULL,"
        "title TEXT NOT NULL,artist TEXT NOT NULL,album TEXT NOT NULL,album_artist TEXT NOT NULL,"
        "track_no INTEGER NOT NULL,disc INTEGER NOT NULL,duration REAL NOT NULL,format TEXT NOT "
        "NULL,size INTEGER NOT NULL,modified INTEGER NOT NULL,favorite INTEGER NOT NULL DEFAULT 0);"
        "INSERT INTO tracks VALUES('t','/m/a.flac','/m','A','B','C','B',1,1,1.5,'FLAC',1,1,1);"
        // A stray macOS companion file in an old movie catalogue is cleaned up.
        "CREATE TABLE videos(id TEXT PRIMARY KEY,path TEXT NOT NULL,root TEXT NOT NULL,"
        "title TEXT NOT NULL,duration REAL NOT NULL,width INTEGER NOT NULL,height INTEGER NOT NULL,"
        "video_codec TEXT NOT NULL,audio_codec TEXT NOT NULL,format TEXT NOT NULL,size INTEGER "
        "NOT NULL,modified INTEGER NOT NULL,captions TEXT NOT NULL DEFAULT '[]',progress REAL NOT "
        "NULL DEFAULT 0);"
        "INSERT INTO videos(id,path,root,title,duration,width,height,video_codec,audio_codec,"
        "format,size,modified) VALUES('v','/v/._x.mp4','/v','x',1,1,1,'h264','aac','MP4',1,1),"
        "('w','/v/__MACOSX/y.mp4','/v','y',1,1,1,'h264','aac','MP4',1,1),"
        "('k','/v/keep.mp4','/v','k',1,1,1,'h264','aac','MP4',1,1);");
  }
  auto connection = open_db(path);
  const auto columns = columns_of(connection, "tracks");
  ASSERT_EQ(columns.size(), 16u);
  EXPECT_EQ(columns[14], "metadata_revision");
  EXPECT_EQ(columns[15], "metadata_source");
  auto row =
      connection.prepare("SELECT title, favorite, metadata_revision, metadata_source FROM tracks");
  ASSERT_TRUE(row.step());
  EXPECT_EQ(row.text(0), "A");
  EXPECT_EQ(row.integer(1), 1);
  EXPECT_EQ(row.integer(2), 0);
  EXPECT_EQ(row.text(3), "stored");
  auto movies = connection.prepare("SELECT group_concat(id) FROM videos");
  ASSERT_TRUE(movies.step());
  EXPECT_EQ(movies.text(0), "k");
}

}  // namespace
