/*
 * Drives the scan task and the handlers that add, replace and remove media folders, using real
 * sample audio in a fresh Library. Handlers are called through call(), which returns their answer
 * as a status and a JSON body; the tests then compare the configuration in memory, the saved
 * config.json and the database rows. A scan started by a handler goes on after the answer, so
 * wait_for_scan() has to come before rows or the revision are read. App::scanning marks a scan or
 * folder change in progress, and App::scan_revision rises as they finish.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/http/message.hpp"
#include "main/folders.hpp"
#include "main/scan_task.hpp"
#include "music/handlers.hpp"
#include "support/library.hpp"

namespace {

namespace fs = std::filesystem;
using core::http::Request;
using core::http::Response;
using music_samples::Library;

// The handler's answer, with an ApiError turned into its status and message.
struct Answer {
  // 0 is no HTTP status, so an answer that was never filled in cannot pass for a real one.
  unsigned status = 0;
  nlohmann::json body;
};

// Sends one POST with a JSON body to the handler and blocks until it has answered. Leaving out the
// key plays a caller who may not administer the library. An exception other than core::ApiError is
// not turned into an answer: it leaves the completion handler and comes out of io.run() into the
// test.
Answer call(Library& library, AppHandler handler, const nlohmann::json& body,
            bool with_key = true) {
  Request request;
  request.method = boost::beast::http::verb::post;
  request.headers.set("content-type", "application/json");
  if (with_key) {
    request.headers.set("x-vorlin-local-key",
                        library.app().config.with([](Config& config) { return config.local_key; }));
  }
  // A null body goes out as the text "null", which is what the rescan calls send.
  request.body = body.dump();
  // A context for this call alone: run() returns once it has no work left, and the answer captured
  // by reference below lives until then.
  boost::asio::io_context io;
  Answer answer;
  boost::asio::co_spawn(io, handler(library.shared(), request),
                        [&](std::exception_ptr failure, Response response) {
                          if (!failure) {
                            answer = {response.status, nlohmann::json::parse(response.body)};
                            return;
                          }
                          try {
                            std::rethrow_exception(failure);
                          } catch (const core::ApiError& error) {
                            answer = {error.status, {{"error", error.message}}};
                          }
                        });
  io.run();
  return answer;
}

// Waits for the running scan task to end.
void wait_for_scan(App& app) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Tests read the revision right after this loop, so the scan must have raised it by the time it
  // clears the flag.
  while (app.scanning.load() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A fatal assertion leaves just this helper; the calling test goes on with its next line.
  ASSERT_FALSE(app.scanning.load());
}

// The saved configuration as raw text, so that two reads show whether a handler wrote something
// different in between. A file that cannot be opened gives an empty string.
std::string config_file(Library& library) {
  std::ifstream in(library.app().state_dir / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Brings config.json in line with the configuration in memory, which config.with() alone does not
// write.
void save(Library& library) {
  library.app().config.with([&](Config& config) { save_config(library.app().state_dir, config); });
}

// The second start follows at once and is refused while the first scan holds the flag, which is
// why the revision ends at 1 and not at 2.
TEST(ScanTask, StartsOnceAndRaisesTheRevisionWhenItEnds) {
  Library library;
  music_samples::place("tagged.mp3", library.music() / "a.mp3");
  EXPECT_TRUE(start_scan(library.shared()));
  EXPECT_FALSE(start_scan(library.shared()));
  wait_for_scan(library.app());
  EXPECT_EQ(library.app().scan_revision.load(), 1u);
  EXPECT_EQ(library.rows().size(), 1u);

  // A scan with no folder configured still starts, ends and raises the revision, here from 1 to 2.
  library.app().config.with([](Config& config) { config.roots.clear(); });
  EXPECT_TRUE(start_scan(library.shared()));
  wait_for_scan(library.app());
  EXPECT_EQ(library.app().scan_revision.load(), 2u);
}

TEST(ScanTask, RescanAnswersWhetherItStarted) {
  Library library;
  // Set by hand to stand for a running scan. No task is there to clear it, so the test does that
  // itself before the second call.
  library.app().scanning = true;
  EXPECT_EQ(call(library, rescan, nullptr).body, nlohmann::json({{"started", false}}));
  library.app().scanning = false;
  EXPECT_EQ(call(library, rescan, nullptr).body, nlohmann::json({{"started", true}}));
  wait_for_scan(library.app());
}

TEST(MusicFolders, AddRoot) {
  Library library;
  const fs::path added = library.base() / "more";
  fs::create_directories(added);
  fs::create_directory_symlink(added, library.base() / "link");
  music_samples::write(library.base() / "file.mp3", "x");
  save(library);

  struct Case {
    const char* name;
    std::string path;
    bool with_key;
    unsigned status;
    std::string error;
  };
  // The first case names a readable folder, so its 403 comes from the missing key. The others send
  // the key and fail on the path with 400.
  const Case refusals[] = {
      {"no admin key", added.string(), false, 403, "Add music folders from the home Mac app."},
      {"missing folder", (library.base() / "nowhere").string(), true, 400,
       "Choose a readable music folder."},
      {"regular file", (library.base() / "file.mp3").string(), true, 400, "Choose a folder."},
  };
  // Needs the save() above: with no file on disk both reads would be empty and the comparison
  // would prove nothing.
  const std::string before = config_file(library);
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    const Answer answer = call(library, add_music_root, {{"path", c.path}}, c.with_key);
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, nlohmann::json({{"error", c.error}}));
  }
  EXPECT_EQ(config_file(library), before);
  EXPECT_FALSE(library.app().scanning.load());

  // Through a link and with a trailing slash: stored in canonical form, once.
  for (const fs::path& path : {library.base() / "link", fs::path(added.string() + "/")}) {
    const Answer answer = call(library, add_music_root, {{"path", path.string()}});
    EXPECT_EQ(answer.body, nlohmann::json({{"ok", true}}));
    // Waits in each round, as an add that met the previous scan could not start its own and the
    // revision would stay below 2.
    wait_for_scan(library.app());
  }
  const auto roots = library.app().config.with([](Config& config) { return config.roots; });
  // The music folder was there from the start. Both link and more/ resolve to base/more, which is
  // appended once.
  EXPECT_EQ(roots, (std::vector<fs::path>{library.music(), added}));
  EXPECT_NE(config_file(library).find(added.string()), std::string::npos);
  EXPECT_EQ(library.app().scan_revision.load(), 2u) << "an existing folder still starts a scan";
}

// All table cases run against the same library, so a case that changed something would show up in
// the file and revision checks after the loop.
TEST(MusicFolders, ChangeFolderRefusals) {
  Library library;
  const fs::path other = library.base() / "other";
  fs::create_directories(other);
  fs::create_directories(library.app().state_dir / "inside");
  music_samples::write(library.base() / "file", "x");
  // Listed under photos alone, which gives the last table case a folder to name and keeps the
  // music list at one entry until the duplicate check.
  library.app().config.with([&](Config& config) { config.photo_roots = {other}; });
  save(library);
  const std::string music = library.music().string();

  struct Case {
    const char* name;
    nlohmann::json body;
    unsigned status;
    std::string error;
  };
  // A replacement is held against the state directory in both directions: below it, equal to it,
  // or above it as base() is. The movies case names a folder that is configured as music, so the
  // kind decides which list is searched. The last case is accepted because other and other/. are
  // the same folder once normalised.
  const Case cases[] = {
      {"missing replacement",
       {{"kind", "music"}, {"path", music}, {"replacement", "/no/such"}},
       400,
       "Choose an available replacement folder."},
      {"file system root",
       {{"kind", "music"}, {"path", music}, {"replacement", "/"}},
       400,
       "Choose a content folder, rather than an entire drive."},
      {"regular file",
       {{"kind", "music"}, {"path", music}, {"replacement", (library.base() / "file").string()}},
       400,
       "Choose a content folder, rather than an entire drive."},
      {"inside the state directory",
       {{"kind", "music"},
        {"path", music},
        {"replacement", (library.app().state_dir / "inside").string()}},
       400,
       "Choose a folder outside Tamorix’ private application data."},
      {"the state directory itself",
       {{"kind", "music"}, {"path", music}, {"replacement", library.app().state_dir.string()}},
       400,
       "Choose a folder outside Tamorix’ private application data."},
      {"containing the state directory",
       {{"kind", "music"}, {"path", music}, {"replacement", library.base().string()}},
       400,
       "Choose a folder outside Tamorix’ private application data."},
      {"unknown kind",
       {{"kind", "books"}, {"path", music}},
       400,
       "Choose Music, Movies or Photos."},
      {"folder not configured",
       {{"kind", "movies"}, {"path", music}},
       400,
       "That folder is no longer selected. Refresh Library settings."},
      {"the folder itself, spelled differently",
       {{"kind", "photos"}, {"path", other.string()}, {"replacement", other.string() + "/."}},
       200,
       ""},
  };
  const std::string before = config_file(library);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = call(library, change_folder, c.body);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 200) {
      EXPECT_EQ(answer.body, nlohmann::json({{"error", c.error}}));
    }
    EXPECT_FALSE(library.app().scanning.load()) << "the flag taken is given back";
  }
  // Holds for the accepted case too: a folder replaced by itself leaves the file as it was and
  // does not raise the revision.
  EXPECT_EQ(config_file(library), before);
  EXPECT_EQ(library.app().scan_revision.load(), 0u);

  // Makes other a second music folder, so putting it in place of the first would list it twice.
  // Done after the file comparison, which it must not disturb.
  library.app().config.with([&](Config& config) { config.roots.push_back(other); });
  Answer duplicate = call(library, change_folder,
                          {{"kind", "music"}, {"path", music}, {"replacement", other.string()}});
  EXPECT_EQ(duplicate.body, nlohmann::json({{"error", "That folder is already in this library."}}));

  // The request below is a valid removal, so the flag is what brings the 409.
  library.app().scanning = true;
  Answer busy = call(library, change_folder, {{"kind", "music"}, {"path", music}});
  EXPECT_EQ(busy.status, 409u);
  EXPECT_EQ(busy.body["error"], "A scan is running. Wait for it to finish, then change folders.");
  EXPECT_TRUE(library.app().scanning.load()) << "a refused change leaves the scan's flag alone";
}

// The steps build on each other and the revision follows them: 1 after the first scan, still 1
// after the unchanged replacement, 3 after the real one with its scan, 4 after the removal.
TEST(MusicFolders, RemovingAndReplacingFolders) {
  Library library;
  music_samples::place("plain.mp3", library.music() / "a.mp3");
  const fs::path photos = library.base() / "photos";
  const fs::path photos_new = library.base() / "photos-new";
  fs::create_directories(photos);
  fs::create_directories(photos_new);
  library.app().config.with([&](Config& config) { config.photo_roots = {photos}; });
  save(library);
  start_scan(library.shared());
  wait_for_scan(library.app());
  ASSERT_EQ(library.rows().size(), 1u);
  library.exec("INSERT INTO track_moods(track,labels) SELECT id,'[\"calm\"]' FROM tracks");
  const std::string in_photos = photos.string();
  // Both rows have the photos folder as their root but differ in kind. Replacing that folder must
  // drop p1, of kind photos, and leave f1, of kind files.
  library.exec(
      "INSERT INTO archive(id,kind,path,root,name,folder,extension,size,modified) "
      "VALUES('p1','photos','" +
      in_photos + "/x.jpg','" + in_photos + "','x.jpg','','jpg',1,1),('f1','files','" + in_photos +
      "/y.txt','" + in_photos + "','y.txt','','txt',1,1)");

  // The same folder as its own replacement changes nothing.
  Answer same =
      call(library, change_folder,
           {{"kind", "photos"}, {"path", photos.string()}, {"replacement", photos.string()}});
  EXPECT_EQ(same.body, nlohmann::json({{"ok", true}, {"unchanged", true}}));
  EXPECT_EQ(library.app().scan_revision.load(), 1u);

  Answer replaced =
      call(library, change_folder,
           {{"kind", "photos"}, {"path", photos.string()}, {"replacement", photos_new.string()}});
  EXPECT_EQ(replaced.body, nlohmann::json({{"ok", true}, {"originalsUnchanged", true}}));
  wait_for_scan(library.app());
  EXPECT_EQ(library.app().scan_revision.load(), 3u) << "the change and the scan it started";
  {
    // The block gives the database lock back before the next handler call needs it.
    auto db = library.app().db.lock();
    auto kinds = db->prepare("SELECT group_concat(kind) FROM archive");
    kinds.step();
    EXPECT_EQ(kinds.text(0), "files");
  }
  EXPECT_NE(config_file(library).find(photos_new.string()), std::string::npos);

  // Without a replacement the request is a removal: the rows, the labels and the configured folder
  // go, while the file stays on disk.
  Answer removed =
      call(library, change_folder, {{"kind", "music"}, {"path", library.music().string()}});
  EXPECT_EQ(removed.body, nlohmann::json({{"ok", true}, {"originalsUnchanged", true}}));
  EXPECT_EQ(library.app().scan_revision.load(), 4u);
  EXPECT_FALSE(library.app().scanning.load()) << "a removal starts no scan";
  EXPECT_TRUE(library.rows().empty());
  {
    auto db = library.app().db.lock();
    auto moods = db->prepare("SELECT count(*) FROM track_moods");
    moods.step();
    EXPECT_EQ(moods.integer(0), 0);
  }
  EXPECT_TRUE(fs::exists(library.music() / "a.mp3")) << "originals are never touched";
  EXPECT_TRUE(library.app().config.with([](Config& config) { return config.roots.empty(); }));
}

// reconcile() is called directly after a finished scan, so the rows that disappear are its own
// work.
TEST(MusicFolders, ReconcileDropsRowsOfFoldersNoLongerConfigured) {
  Library library;
  music_samples::place("plain.mp3", library.music() / "a.mp3");
  start_scan(library.shared());
  wait_for_scan(library.app());
  library.exec("INSERT INTO track_moods(track,labels) SELECT id,'[]' FROM tracks");
  // The root /gone is not configured, so this row and its labels must go, while the scanned track
  // stays.
  library.exec(
      "INSERT INTO tracks(id,path,root,title,artist,album,album_artist,track_no,disc,duration,"
      "format,size,modified) VALUES('old','/gone/x.mp3','/gone','t','a','b','c',0,1,0,'MP3',1,1)");
  library.exec("INSERT INTO track_moods(track,labels) VALUES('old','[]')");
  reconcile(library.app());
  const auto rows = library.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.begin()->first, "music/a.mp3");
  auto db = library.app().db.lock();
  auto moods = db->prepare("SELECT count(*) FROM track_moods WHERE track='old'");
  moods.step();
  EXPECT_EQ(moods.integer(0), 0);
}

}  // namespace
