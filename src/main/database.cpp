#include "main/database.hpp"

#include "archive/archive.hpp"
#include "covers/covers.hpp"
#include "music/filter.hpp"
#include "music/metadata.hpp"
#include "music/moods.hpp"
#include "video/video.hpp"

core::db::Connection open_db(const std::filesystem::path& path) {
  auto connection = core::db::Connection::open(path.string());
  connection.exec(
      "PRAGMA journal_mode=WAL;"
      // With the write-ahead log, NORMAL syncs at checkpoints instead of at
      // every commit: the file stays consistent through a crash or power cut,
      // and a power cut may lose only the last moments of commits (sign-ins,
      // plays). FULL made every sign-in wait for the disk.
      "PRAGMA synchronous=NORMAL;"
      // The writer's page cache (the default is 2 MiB): the scans' inserts land
      // at random places of the id indexes, which a small cache reads back from
      // the file again and again.
      "PRAGMA cache_size=-16384;"
      "CREATE TABLE IF NOT EXISTS tracks(id TEXT PRIMARY KEY,path TEXT NOT NULL,root TEXT NOT NULL,"
      "title TEXT NOT NULL,artist TEXT NOT NULL,album TEXT NOT NULL,album_artist TEXT NOT NULL,"
      "track_no INTEGER NOT NULL,disc INTEGER NOT NULL,duration REAL NOT NULL,format TEXT NOT NULL,"
      "size INTEGER NOT NULL,modified INTEGER NOT NULL,favorite INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS tracks_sort ON tracks(artist,album,disc,track_no);"
      // The order of the track list, so that a page is read in index order
      // instead of sorting every matching row.
      "CREATE INDEX IF NOT EXISTS tracks_order ON tracks(artist COLLATE NOCASE,album COLLATE "
      "NOCASE,disc,track_no,title COLLATE NOCASE);");
  connection.exec(std::string("CREATE INDEX IF NOT EXISTS tracks_hidden ON tracks(id) WHERE ") +
                  kHiddenTracks);
  connection.exec(
      "CREATE TABLE IF NOT EXISTS devices(id TEXT PRIMARY KEY,credential_id TEXT NOT NULL UNIQUE,"
      "label TEXT NOT NULL,passkey TEXT NOT NULL,created INTEGER NOT NULL,last_seen INTEGER NOT "
      "NULL);"
      "CREATE TABLE IF NOT EXISTS native_devices(id TEXT PRIMARY KEY,label TEXT NOT NULL,"
      "public_key TEXT NOT NULL UNIQUE,created INTEGER NOT NULL,last_seen INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS security_events(id INTEGER PRIMARY KEY,event TEXT NOT NULL,"
      "device TEXT NOT NULL,created INTEGER NOT NULL);");
  metadata::schema(connection);
  connection.exec(
      "CREATE INDEX IF NOT EXISTS tracks_art ON tracks(root,album,album_artist,disc,track_no);");
  video::schema(connection);
  moods::schema(connection);
  archive::schema(connection);
  covers::schema(connection);
  return connection;
}
