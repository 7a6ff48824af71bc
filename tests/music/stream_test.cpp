/*
 * Calls the stream handler in process and checks the bytes, headers, statuses and error bodies it
 * answers with. Each test builds its own Library, writes files into the music folder, adds a row
 * for each track and passes the row's id to the local stream helper. The later tests change the
 * database, the selected folders or the disk between requests, so there the order of the
 * statements is what is being tested.
 */
#include "music/stream.hpp"
#include "music/handlers.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "support/music.hpp"
#include "support/ranges.hpp"

namespace {

namespace fs = std::filesystem;
using music_test::Library;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // handler opens it.
  std::ofstream(path, std::ios::binary) << text;
}

std::string header(const music_test::Answer& answer, boost::beast::http::field name) {
  auto found = answer.response.headers.find(name);
  // A missing header and an empty one look the same here, so an expected empty string also covers
  // an absent header.
  return found == answer.response.headers.end() ? "" : std::string(found->value());
}

music_test::Answer stream(Library& library, const std::string& id,
                          std::optional<std::string> query = std::nullopt,
                          std::optional<std::string> range = std::nullopt) {
  // The id travels as a route parameter; the x in the path does not select the track.
  auto request = music_test::request("/api/stream/x", std::move(query), {{"id", id}});
  if (range) request.headers.set(boost::beast::http::field::range, *range);
  return music_test::call(tracks::stream, library.app(), request);
}

TEST(Stream, ByteRanges) {
  Library library;
  const std::string content = test::patterned(test::kRangeFileSize);
  write_file(library.music() / "song.mp3", content);
  const std::string id = library.add({.path = "song.mp3"});

  for (const auto& test : test::range_cases()) {
    SCOPED_TRACE(test.range ? test.range : "no range");
    // A null range means a request without the header. It must become nullopt, because building a
    // std::string from a null pointer is undefined.
    const auto answer = stream(library, id, std::nullopt,
                               test.range ? std::optional<std::string>(test.range) : std::nullopt);
    EXPECT_EQ(answer.status, test.status);
    EXPECT_EQ(header(answer, boost::beast::http::field::content_range), test.content_range);
    // The 416 cases pass through this line too. Their first must not lie beyond the end of the
    // content, or substr throws.
    EXPECT_EQ(answer.body, content.substr(test.first, test.length));
    if (test.status != 416) {
      EXPECT_EQ(answer.content_type, "audio/mpeg");
      EXPECT_EQ(answer.response.stream_length, test.length);
    }
  }
}

TEST(Stream, ContentTypesByExtension) {
  Library library;
  // The files all hold the single byte "x", so the type can only come from the name. "b.M4A" shows
  // that letter case does not matter, and "i.xyz" shows the fallback for an unknown extension.
  const std::pair<const char*, const char*> cases[] = {
      {"a.mp3", "audio/mpeg"},  {"b.M4A", "audio/m4a"},   {"c.flac", "audio/flac"},
      {"d.ogg", "audio/ogg"},   {"e.opus", "audio/opus"}, {"f.wav", "audio/wav"},
      {"g.aiff", "audio/aiff"}, {"h.aac", "audio/aac"},   {"i.xyz", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) {
    SCOPED_TRACE(name);
    write_file(library.music() / name, "x");
    EXPECT_EQ(stream(library, library.add({.path = name})).content_type, type);
  }
}

TEST(Stream, QualityIsCheckedAfterTheTrack) {
  Library library;
  write_file(library.music() / "a.mp3", "audio");
  const std::string id = library.add({.path = "a.mp3"});
  EXPECT_EQ(stream(library, id, "quality=original").body, "audio");
  // An unrelated query parameter is ignored, while an unknown quality value is refused below and
  // does not fall back to the original.
  EXPECT_EQ(stream(library, id, "other=1").body, "audio");
  const auto mobile = stream(library, id, "quality=Mobile");
  EXPECT_EQ(mobile.status, 400u);
  EXPECT_EQ(mobile.body, R"({"error":"Unknown playback quality."})");
  // Both the id and the quality are wrong here; the 404 shows that the track is looked up first.
  const auto unknown = stream(library, std::string(64, 'b'), "quality=bogus");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"Track not found."})");
}

// Only a missing row is a missing track: a database that fails is the
// server's fault, and the player must not drop the track for it.
TEST(Stream, ADatabaseFaultIsNotAMissingTrack) {
  Library library;
  write_file(library.music() / "a.mp3", "audio");
  const std::string id = library.add({.path = "a.mp3"});
  // Without its table the query itself fails. Deleting the row would instead give an empty result,
  // which is the 404 case.
  library.exec("ALTER TABLE tracks RENAME TO tracks_away");
  const auto failed = stream(library, id);
  EXPECT_EQ(failed.status, 500u);
  EXPECT_EQ(failed.body, R"({"error":"Operation failed; see the server log."})");
}

// A track served a moment ago is answered from its checked descriptor, but
// never past a change of the folder selection or a write to the database.
TEST(Stream, ARecentlyOpenedTrackIsCheckedAgainAfterAWriteOrANewFolderSelection) {
  Library library;
  write_file(library.music() / "a.mp3", "audio");
  const std::string id = library.add({.path = "a.mp3"});
  EXPECT_EQ(stream(library, id).body, "audio");
  EXPECT_EQ(stream(library, id).body, "audio");

  // The file and its row stay as they were; only the selection changes, so the refusal cannot come
  // from a missing file.
  library.set_roots({library.base() / "elsewhere"});
  const auto deselected = stream(library, id);
  EXPECT_EQ(deselected.status, 404u);
  EXPECT_EQ(deselected.body, R"({"error":"This music folder is no longer selected."})");
  library.set_roots({library.music()});
  EXPECT_EQ(stream(library, id).body, "audio");

  // A removed file stays readable through a descriptor that is still open, so the removal alone
  // need not change the answer. The commit on the next line forces the new check; other.mp3 itself
  // is never written to disk.
  fs::remove(library.music() / "a.mp3");
  library.add({.path = "other.mp3"});  // any commit
  const auto gone = stream(library, id);
  EXPECT_EQ(gone.status, 404u);
  EXPECT_EQ(gone.body, R"({"error":"Drive or track is offline."})");
}

}  // namespace
