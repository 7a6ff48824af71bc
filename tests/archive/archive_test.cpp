// The archive against an in-process home: scan, area access, listing and search,
// entry opening, previews, downloads and folder management, each request sent
// through the real route table with real sessions.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "archive/archive.hpp"
#include "archive/area.hpp"
#include "core/db.hpp"
#include "support/archive.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using archive_test::Answer;
using test::decode;
using test::picture;
using test::write_file;
using Json = nlohmann::json;

// Throws on a body that is not JSON, so a test that gets a plain text answer fails here and not at
// some later lookup.
Json json_of(const Answer& answer) {
  return Json::parse(answer.body);
}
// Parsing without exceptions gives a discarded value for a body that is not JSON. That value is no
// object, so the raw body comes back and shows up in the failure message.
std::string error_of(const Answer& answer) {
  const Json body = Json::parse(answer.body, nullptr, false);
  return body.is_object() && body.contains("error") ? body["error"].get<std::string>()
                                                    : answer.body;
}

// Keeps the order of the listing, so comparing the result checks the sorting too. An item b.txt in
// folder 2024 becomes "2024/b.txt", one at the top stays "b.txt". The listing is const, so []
// cannot add a missing key: "items", "folder" and "name" must be there.
std::vector<std::string> names(const Json& listing) {
  std::vector<std::string> out;
  for (const auto& item : listing["items"]) {
    const std::string folder = item["folder"];
    out.push_back(folder.empty() ? item["name"].get<std::string>()
                                 : folder + "/" + item["name"].get<std::string>());
  }
  return out;
}

class Archive : public ::testing::Test {
 protected:
  // googletest makes a new fixture object for each test, so each test has a Home of its own and no
  // rows, grants or folder lists carry over.
  archive_test::Home home;

  // The id goes with the path and not with what lies there now: tests ask for it after they have
  // removed the file or put a pipe, link or folder in its place.
  std::string photo(const fs::path& path) { return home.id_of("photos", path); }
  std::string file(const fs::path& path) { return home.id_of("files", path); }
  // Sends the request with the owner's password session, which needs no grant for an area. Tests
  // of device access call home.get with the device's cookie instead.
  Answer get(const std::string& target) { return home.get(target, home.owner()); }
};

// ---------------------------------------------------------------------------
// Scan

TEST_F(Archive, ScanIndexesRegularVisibleFilesOfEachArea) {
  const std::string jpeg = picture(8, 8, 3, ".jpg");
  write_file(home.photos() / "IMG_1.JPG", jpeg);
  // The same name is written to both areas: it must be missing from Photos because of its type and
  // present in Files.
  write_file(home.photos() / "notes.txt", "text");
  write_file(home.photos() / "2024/Trip/beach.jpeg", jpeg);
  write_file(home.photos() / ".DS_Store", "x");
  // A real picture with a photo extension, so only the hidden folder above it can be the reason
  // that it is left out.
  write_file(home.photos() / ".git/inside.jpg", jpeg);
  write_file(home.photos() / "__MACOSX/._IMG_1.JPG", "apple double");
  write_file(home.files() / "notes.txt", "text");
  write_file(home.files() / "README", "no extension");
  write_file(home.files() / "archive.tar.GZ", "x");
  // The target is itself indexed. A scan that followed file links would list the same picture
  // twice.
  fs::create_symlink(home.photos() / "IMG_1.JPG", home.photos() / "link.jpg");
  fs::create_directories(home.base() / "elsewhere");
  write_file(home.base() / "elsewhere/outside.jpg", jpeg);
  // The folder behind this link lies outside every selected folder. A walk that entered it would
  // add linked-folder/outside.jpg.
  fs::create_directory_symlink(home.base() / "elsewhere", home.photos() / "linked-folder");
  home.scan();

  const Json photos = json_of(get("/api/archive/photos"));
  // The full list is compared, so it also proves what is absent: the text file, the two hidden
  // entries, the __MACOSX entry and both links. Files at the top come before those in folders.
  EXPECT_EQ(names(photos), (std::vector<std::string>{"IMG_1.JPG", "2024/Trip/beach.jpeg"}));
  EXPECT_EQ(photos["items"][0]["extension"], "jpg");
  EXPECT_EQ(photos["items"][0]["id"], photo(home.photos() / "IMG_1.JPG"));
  EXPECT_EQ(photos["items"][0]["previewable"], true);
  EXPECT_EQ(photos["items"][0]["size"], jpeg.size());

  const Json files = json_of(get("/api/archive/files"));
  // The order ignores letter case. Sorting by bytes would put README first, as capitals come
  // before small letters.
  EXPECT_EQ(names(files), (std::vector<std::string>{"archive.tar.GZ", "notes.txt", "README"}));
  // The extension is what follows the last dot, in small letters: archive.tar.GZ gives "gz", not
  // "tar.gz".
  EXPECT_EQ(files["items"][0]["extension"], "gz");
  EXPECT_EQ(files["items"][1]["previewable"], true);
  EXPECT_EQ(files["items"][2]["extension"], "");
  EXPECT_EQ(files["items"][2]["previewable"], false);
}

TEST_F(Archive, RescanUpdatesInPlaceForgetsDeletedFilesAndSparesAbsentFolders) {
  write_file(home.files() / "keep.txt", "one");
  write_file(home.files() / "gone.txt", "two");
  home.scan();
  // The new text is 11 bytes where the old one was 3, so the change shows in the size even if both
  // writes fall in the same second.
  write_file(home.files() / "keep.txt", "longer text");
  fs::remove(home.files() / "gone.txt");
  home.scan();
  Json files = json_of(get("/api/archive/files"));
  ASSERT_EQ(names(files), (std::vector<std::string>{"keep.txt"}));
  // The id must survive the rescan, so that a link to an entry still works after its content has
  // changed.
  EXPECT_EQ(files["items"][0]["id"], file(home.files() / "keep.txt"));
  EXPECT_EQ(files["items"][0]["size"], 11);

  // A folder that is gone (an unmounted drive) keeps its rows through rescans.
  fs::rename(home.files(), home.base() / "away");
  // The selected path does not exist during this scan. The row must stay, with the folder reported
  // as offline, because an absent folder says nothing about which files were deleted.
  home.scan();
  files = json_of(get("/api/archive/files"));
  EXPECT_EQ(files["total"], 1);
  EXPECT_EQ(files["roots"], Json::parse(R"([{"name":"Files","online":false}])"));
  // The folder has to be back before it is emptied: a folder that is present and empty loses its
  // rows, while an absent one keeps them.
  fs::rename(home.base() / "away", home.files());

  // An empty folder ends with no rows.
  fs::remove(home.files() / "keep.txt");
  home.scan();
  EXPECT_EQ(json_of(get("/api/archive/files"))["total"], 0);
}

// A stopped scan (shutdown cancels the long tasks) keeps every row: a walk it
// did not finish cannot tell which files are gone.
TEST_F(Archive, AStoppedScanForgetsNothing) {
  write_file(home.files() / "gone.txt", "one");
  home.scan();
  fs::remove(home.files() / "gone.txt");
  std::stop_source stop;
  // Requested before the scan starts, so the token already says stop at the first look and the
  // result does not depend on timing.
  stop.request_stop();
  test::run_task(archive::scan(home.app(), stop.get_token()));
  EXPECT_EQ(names(json_of(get("/api/archive/files"))), (std::vector<std::string>{"gone.txt"}));
  // The same scan without a stop does forget the file. This shows that the stop kept the row, and
  // not a scan that misses deletions.
  home.scan();
  EXPECT_EQ(json_of(get("/api/archive/files"))["total"], 0);
}

// More files than one write of the scan takes, and in one folder more than the
// walk reads and sorts in one run: every file is indexed once, a change of the
// time alone is taken over, every changed size lands on its own row (rows are
// written many to a statement), and a rescan forgets exactly the files that are
// gone.
TEST_F(Archive, RescanOfManyFilesKeepsExactlyThePresentOnes) {
  constexpr int kFiles = 6000;
  // The first 1500 files are spread over seven folders, about 214 in each, and the other 4500
  // share "large". File 10 lands in set_3/f10.txt, file 1500 in large/f1500.txt.
  auto path_of = [&](int i) {
    const std::string folder = i < 1500 ? "set_" + std::to_string(i % 7) : "large";
    return home.files() / folder / ("f" + std::to_string(i) + ".txt");
  };
  for (int i = 0; i < kFiles; ++i) write_file(path_of(i), "x");
  home.scan();
  // Reads the table itself, since a listing answer holds at most 120 items. The rows include
  // duplicates if there are any, so a file indexed twice makes the comparison fail.
  auto stored = [&] {
    std::vector<std::string> names;
    auto db = home.app()->db.lock();
    auto rows = db->prepare("SELECT name FROM archive WHERE kind='files' ORDER BY name");
    while (rows.step()) names.push_back(rows.text(0));
    return names;
  };
  // Builds the names of the files for which the predicate holds. They are sorted as text to match
  // ORDER BY name: f10.txt comes before f2.txt.
  auto expected = [&](auto present) {
    std::vector<std::string> names;
    for (int i = 0; i < kFiles; ++i) {
      if (present(i)) names.push_back("f" + std::to_string(i) + ".txt");
    }
    std::sort(names.begin(), names.end());
    return names;
  };
  EXPECT_EQ(stored(), expected([](int) { return true; }));

  // Removes 0, 3, 6 and so on, which is 2000 of the 6000 files. The deletions are spread over
  // every folder and leave 4000 rows to keep.
  for (int i = 0; i < kFiles; i += 3) fs::remove(path_of(i));
  const auto touched = path_of(4001);
  fs::last_write_time(touched, fs::last_write_time(touched) - std::chrono::hours(48));
  // A size of its own for every fifth file left (1 + i % 97 bytes).
  auto size_of = [](int i) { return i % 5 == 1 ? 1 + i % 97 : 1; };
  // Visits 1, 6, 11 and so on, and skips the multiples of 3, because writing those would bring
  // back files just removed. File 6 is skipped, file 11 gets 12 bytes and file 101 gets 5, as 101
  // % 97 is 4. A neighbour's size on the wrong row is therefore noticed.
  for (int i = 1; i < kFiles; i += 5) {
    if (i % 3 != 0) write_file(path_of(i), std::string(static_cast<std::size_t>(size_of(i)), 'y'));
  }
  home.scan();
  EXPECT_EQ(stored(), expected([](int i) { return i % 3 != 0; }));
  {
    // The braces drop this handle from lock() before another one is taken below.
    auto db = home.app()->db.lock();
    auto rows = db->prepare("SELECT name,size FROM archive WHERE kind='files'");
    int wrong = 0;
    while (rows.step()) {
      // substr drops the leading "f" and stoi stops at the dot, so "f4001.txt" gives 4001.
      const int i = std::stoi(rows.text(0).substr(1));
      // Mismatches are counted rather than checked one by one, so a broken update gives one
      // failure and not thousands.
      if (rows.integer(1) != size_of(i)) ++wrong;
    }
    EXPECT_EQ(wrong, 0);
  }
  const std::string touched_id = file(touched);
  auto db = home.app()->db.lock();
  auto row = db->prepare("SELECT modified FROM archive WHERE id=?1");
  row.bind_all(touched_id);
  ASSERT_TRUE(row.step());
  // The expected time is read from the file itself after the scan. Only whole seconds are
  // compared, the fraction in st_mtim is left aside.
  struct stat status {};
  ASSERT_EQ(::stat(touched.c_str(), &status), 0);
  EXPECT_EQ(row.integer(0), status.st_mtim.tv_sec);
}

// Names the indexes made by CREATE INDEX, in name order, so that the result can be compared as a
// list. SQLite stores no SQL text for the indexes it makes by itself for a key, and the condition
// on sql leaves those out.
std::vector<std::string> archive_indexes(App& app) {
  std::vector<std::string> names;
  auto db = app.db.lock();
  auto rows = db->prepare(
      "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='archive' AND sql IS NOT "
      "NULL ORDER BY name");
  while (rows.step()) names.push_back(rows.text(0));
  return names;
}

// A write that fails ends the scan with its error while the walk still has
// batches to hand over, and leaves the indexes built for the next scan.
TEST_F(Archive, AFailedWriteEndsTheScanWithItsError) {
  for (int i = 0; i < 10000; ++i) {
    write_file(home.files() / "many" / ("f" + std::to_string(i) + ".txt"), "x");
  }
  // The trigger refuses each insert, so the first row the scan tries to add already fails. Setting
  // it up before the scan makes the failure certain, with most of the 10000 files still to be
  // handed over.
  home.app()->db.lock()->exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON archive BEGIN SELECT RAISE(ABORT,'refused'); END;");
  // No stop is ever requested on this source, so the scan can only end by the error of the write.
  std::stop_source stop;
  EXPECT_THROW(test::run_task(archive::scan(home.app(), stop.get_token())), core::db::Error);
  // The error must not leave the table without its indexes, even though the scan was cut short by
  // it.
  EXPECT_EQ(archive_indexes(*home.app()),
            (std::vector<std::string>{"archive_id", "archive_listing"}));
}

// The first scan of an empty archive adds its rows with the indexes set aside and
// builds them at the end: the listing answers as after a rescan that keeps them,
// and two folders of one area that hold each other leave one row per file.
TEST_F(Archive, FirstScanBuildsTheIndexesAtTheEndAndAnswersAsARescan) {
  const std::vector<std::string> indexes = {"archive_id", "archive_listing"};
  // The indexes are there before the first scan, so finding them afterwards means that they were
  // kept or built again.
  EXPECT_EQ(archive_indexes(*home.app()), indexes);
  for (int i = 0; i < 300; ++i) {
    // Each round writes a pair that differs only in letter case, such as set_1/F1.txt and
    // SET_1/f1.txt. That gives ties in an order that ignores case, and 600 files in all on a file
    // system that tells the two names apart.
    write_file(home.files() / ("set_" + std::to_string(i % 4)) / ("F" + std::to_string(i) + ".txt"),
               "x");
    write_file(home.files() / ("SET_" + std::to_string(i % 4)) / ("f" + std::to_string(i) + ".txt"),
               "x");
  }
  // set_1 is selected by itself and also lies inside the first folder, so a walk of both meets its
  // 75 files twice. Without joining them by id the table would hold 675 rows.
  home.app()->config.with([&](Config& config) {
    config.file_roots = {home.files(), home.files() / "set_1"};
  });
  home.scan();
  EXPECT_EQ(archive_indexes(*home.app()), indexes);
  {
    auto db = home.app()->db.lock();
    auto count = db->prepare("SELECT count(*),count(DISTINCT id) FROM archive");
    ASSERT_TRUE(count.step());
    EXPECT_EQ(count.integer(0), 600);
    // As many different ids as rows: no file is stored under the same id twice, which also has to
    // hold while the indexes are set aside.
    EXPECT_EQ(count.integer(1), 600);
  }
  // These take different ways through the listing: the first page, a later page, a search and a
  // single folder.
  const std::vector<std::string> targets = {"/api/archive/files", "/api/archive/files?offset=120",
                                            "/api/archive/files?q=f1",
                                            "/api/archive/files?folder=SET_2"};
  std::vector<std::string> first;
  for (const auto& target : targets) first.push_back(get(target).body);
  // Nothing on disk has changed. The bodies must be equal to the byte, so entries that tie in the
  // order have to come out in the same sequence as after the first scan.
  home.scan();
  for (std::size_t i = 0; i < targets.size(); ++i) {
    SCOPED_TRACE(targets[i]);
    EXPECT_EQ(get(targets[i]).body, first[i]);
  }

  // A scan that stopped before building them leaves them to the next scan.
  {
    // Dropping the indexes by hand gives the state to recover from, without having to stop a scan
    // at the right moment.
    auto db = home.app()->db.lock();
    db->exec("DROP INDEX archive_id; DROP INDEX archive_listing;");
  }
  // The table is full this time, so this shows that missing indexes are built again and not only
  // for a first scan.
  home.scan();
  EXPECT_EQ(archive_indexes(*home.app()), indexes);
  for (std::size_t i = 0; i < targets.size(); ++i) EXPECT_EQ(get(targets[i]).body, first[i]);
}

// A table of the older form, keyed by its id, keeps every row and row id in the
// new form, and scans update it as before.
TEST_F(Archive, OlderTableKeyedByIdIsRekeyedWithItsRows) {
  write_file(home.files() / "kept.txt", "one");
  write_file(home.files() / "changed.txt", "two");
  // Run in the current form first, so the last scan of this test meets an archive that was scanned
  // before and only had its table replaced.
  home.scan();
  {
    auto db = home.app()->db.lock();
    db->exec(
        "DROP TABLE archive;"
        "CREATE TABLE archive(id TEXT PRIMARY KEY,kind TEXT NOT NULL,path TEXT NOT NULL,root TEXT "
        "NOT NULL,name TEXT NOT NULL,folder TEXT NOT NULL,extension TEXT NOT NULL,size INTEGER "
        "NOT NULL,modified INTEGER NOT NULL);"
        "CREATE INDEX archive_kind ON archive(kind,folder,name);");
    // The rowid is set by hand. 7 and 9 leave gaps, so a conversion that numbers the rows anew, as
    // 1 and 2, would be caught.
    auto insert = db->prepare(
        "INSERT INTO archive(rowid,id,kind,path,root,name,folder,extension,size,modified) "
        "VALUES(?1,?2,'files',?3,?4,?5,'','txt',3,1)");
    for (const auto& [rowid, name] : {std::pair{7, "kept.txt"}, std::pair{9, "changed.txt"}}) {
      const fs::path path = home.files() / name;
      // The id comes from the same function over the path's own bytes, so the later scan can
      // recognise these rows as its files and not add new ones.
      insert.bind_all(rowid, archive::entry_id("files", path.native()), path.string(),
                      home.files().string(), name);
      insert.run();
      // The statement has to be reset before it can be bound and run for the second row.
      insert.reset();
    }
    // Called on the old table, this does the conversion. It runs while the lock is still held, and
    // the checks below use the same handle.
    archive::schema(*db);
    auto key = db->prepare("SELECT pk FROM pragma_table_info('archive') WHERE name='id'");
    ASSERT_TRUE(key.step());
    EXPECT_EQ(key.integer(0), 0);
    // path_bytes is a column that the old table did not have. It must be null in converted rows,
    // otherwise " bytes" is added to the name below and the comparison fails.
    auto rows = db->prepare("SELECT rowid,name,path_bytes IS NULL FROM archive ORDER BY rowid");
    std::vector<std::string> kept;
    while (rows.step()) {
      kept.push_back(std::to_string(rows.integer(0)) + " " + rows.text(1) +
                     (rows.integer(2) ? "" : " bytes"));
    }
    EXPECT_EQ(kept, (std::vector<std::string>{"7 kept.txt", "9 changed.txt"}));
  }
  // archive_kind, the index of the old form, must be gone as well, since the list is compared as a
  // whole.
  EXPECT_EQ(archive_indexes(*home.app()),
            (std::vector<std::string>{"archive_id", "archive_listing"}));
  write_file(home.files() / "changed.txt", "longer");
  home.scan();
  auto db = home.app()->db.lock();
  auto rows = db->prepare("SELECT rowid,name,size FROM archive ORDER BY rowid");
  std::vector<std::string> after;
  while (rows.step()) {
    after.push_back(std::to_string(rows.integer(0)) + " " + rows.text(1) + " " +
                    std::to_string(rows.integer(2)));
  }
  // Row id 9 now has 6 bytes, the length of "longer". The same row id shows that the scan updated
  // the row and did not delete and insert it. The untouched file keeps its 3 bytes.
  EXPECT_EQ(after, (std::vector<std::string>{"7 kept.txt 3", "9 changed.txt 6"}));
}

// ---------------------------------------------------------------------------
// Listing and search

// The first page of an area, kept once answered, is the answer of the current
// library, folder list and area access: a scan's new file, another folder list
// and a device without access each show at once.
TEST_F(Archive, KeptFirstPageFollowsTheLibraryFoldersAndAccess) {
  write_file(home.files() / "a.txt", "x");
  home.scan();
  const Answer first = get("/api/archive/files");
  ASSERT_EQ(first.status, 200u);
  // The second request can be answered from the kept page, and has to give the same bytes as the
  // first.
  EXPECT_EQ(get("/api/archive/files").body, first.body);
  EXPECT_EQ(names(json_of(first)), (std::vector<std::string>{"a.txt"}));

  write_file(home.files() / "b.txt", "x");
  home.scan();
  EXPECT_EQ(names(json_of(get("/api/archive/files"))),
            (std::vector<std::string>{"a.txt", "b.txt"}));

  // The folder list changes with no scan after it. The rows are still in the table, but their
  // folder is no longer selected, so the page must be empty at once.
  home.app()->config.with([&](Config& config) { config.file_roots = {home.photos()}; });
  EXPECT_EQ(json_of(get("/api/archive/files"))["total"], 0);
  home.app()->config.with([&](Config& config) { config.file_roots = {home.files()}; });
  // Both entries return without a scan, so taking the folder off the list hid the rows and did not
  // delete them.
  EXPECT_EQ(json_of(get("/api/archive/files"))["total"], 2);

  const std::string device = home.device("phone", {"photos"});
  // The owner's page has been answered several times by now. A device without the grant must still
  // be refused, so access has to be checked before a kept page is used.
  EXPECT_EQ(home.get("/api/archive/files", device).status, 403u);
  EXPECT_EQ(get("/api/archive/files").status, 200u);
}

// The whole listing a password session reads is kept in memory with its items
// rendered: every page of it answers what the queries answer a device, and a
// scan or a change of folders is seen by the next page.
TEST_F(Archive, KeptWholeListingAnswersAsTheQueriesAtEveryOffset) {
  // Pairs equal but for letter case in folder and name: ties of the order.
  for (int i = 0; i < 250; ++i) {
    // Numbers 0 and 1 give set/b_0.txt and Set/b_0.txt, 2 and 3 give set/B_1.txt and Set/B_1.txt.
    // The kept listing and the queries must break such ties in the same way.
    write_file(home.files() / (i % 2 ? "Set" : "set") /
                   ((i % 4 < 2 ? "b_" : "B_") + std::to_string(i / 2) + ".txt"),
               "x");
  }
  // One file at the top brings the total to 251, so the pages hold 120, 120 and 11 items.
  write_file(home.files() / "top.jpg", "x");
  home.scan();
  // The device has both areas, so its answers should equal the owner's. It serves as the
  // reference, as its pages come from the queries.
  const std::string device = home.device("laptop", {"photos", "files"});
  auto expect_same = [&](const std::string& query) {
    SCOPED_TRACE(query);
    const Answer queried = home.get("/api/archive/files" + query, device);
    // ASSERT leaves only this lambda, so the offsets after a failed one are still tried.
    ASSERT_EQ(queried.status, 200u) << queried.body;
    // The first answer may read the listing; the second is cut from memory.
    for (int round = 0; round < 2; ++round)
      EXPECT_EQ(get("/api/archive/files" + query).body, queried.body);
  };
  // The offsets lie at and around the page borders 120 and 240 and the end at 251: 250 leaves one
  // item, 251 none. The last is the largest offset accepted, since 4294967296 is refused.
  for (const char* offset :
       {"", "?offset=0", "?offset=1", "?offset=119", "?offset=120", "?offset=121", "?offset=240",
        "?offset=250", "?offset=251", "?offset=4294967295"}) {
    expect_same(offset);
  }
  EXPECT_EQ(json_of(get("/api/archive/files?offset=240"))["items"].size(), 11u);

  // The folder zzz sorts after the others, so the new file can only appear at the end of the last
  // page, which a stale copy of the listing would miss.
  write_file(home.files() / "zzz/last.txt", "x");
  home.scan();
  expect_same("?offset=240");
  EXPECT_EQ(names(json_of(get("/api/archive/files?offset=240"))).back(), "zzz/last.txt");
  fs::remove_all(home.files() / "zzz");
  home.scan();
  expect_same("?offset=240");
  // 252 entries are back to 251 after the removal, which shows that the kept listing also shrinks.
  EXPECT_EQ(json_of(get("/api/archive/files?offset=240"))["total"], 251);

  home.app()->config.with([&](Config& config) { config.file_roots = {home.photos()}; });
  // A page in the middle must follow the folder list as well, not only the first page.
  EXPECT_EQ(json_of(get("/api/archive/files?offset=120"))["total"], 0);
  home.app()->config.with([&](Config& config) { config.file_roots = {home.files()}; });
  expect_same("?offset=120");
}

TEST_F(Archive, ListingPagesFiltersAndSearches) {
  for (int i = 0; i < 130; ++i)
    write_file(home.files() / "2024" / ("IMG_" + std::to_string(1000 + i) + ".txt"), "x");
  // Small letters here and capitals in the 2024 folder, so a search for either form must find
  // both: 130 + 1 = 131.
  write_file(home.files() / "img_0001.jpg", "x");
  write_file(home.files() / "Über Foto.jpg", "x");
  // The name is 100%_\x.txt. In an SQL LIKE pattern the percent sign and the underscore are
  // wildcards, and a backslash often serves as the escape, so a search has to take all three as
  // plain characters.
  write_file(home.files() / "Docs/100%_\\x.txt", "x");
  home.scan();

  Json page = json_of(get("/api/archive/files"));
  EXPECT_EQ(page["total"], 133);
  EXPECT_EQ(page["items"].size(), 120u);
  EXPECT_EQ(page["read_only"], true);
  // The files at the top are counted under the empty name: img_0001.jpg and Über Foto.jpg make 2.
  EXPECT_EQ(page["folders"], Json::parse(R"([{"count":2,"name":""},{"count":130,"name":"2024"},)"
                                         R"({"count":1,"name":"Docs"}])"));
  EXPECT_EQ(page["roots"], Json::parse(R"([{"name":"Files","online":true}])"));
  EXPECT_EQ(json_of(get("/api/archive/files?offset=120"))["items"].size(), 13u);
  // An offset far past the end is no error. The items are empty while the total still tells the
  // client how many there are.
  const Json far = json_of(get("/api/archive/files?offset=5000000"));
  EXPECT_EQ(far["items"].size(), 0u);
  EXPECT_EQ(far["total"], 133);

  struct Case {
    const char* query;
    int total;
  };
  // "2024" occurs only in the folder, so a search covers folders too. "100%" read as a pattern
  // would also find IMG_1000.txt. Both spellings of "über" must match, which needs case folding
  // beyond ASCII. The plus sign is a space, and the two words around it are found apart: one in
  // the name, one in the folder.
  const Case cases[] = {
      {"q=IMG", 131},      {"q=2024", 130},      {"q=%C3%BCber", 1},     {"q=%C3%9CBER", 1},
      {"q=%25_%5C", 1},    {"q=100%25", 1},      {"folder=", 2},         {"folder=Docs", 1},
      {"folder=..%2F", 0}, {"q=img&folder=", 1}, {"q=1129.txt+2024", 1}, {"q=nothing", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Answer answer = get(std::string("/api/archive/files?") + c.query);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(json_of(answer)["total"], c.total);
  }
  // A very long search is answered as one that finds nothing, not as an error.
  const Answer long_search = get("/api/archive/files?q=" + std::string(10'000, 'a'));
  EXPECT_EQ(long_search.status, 200u);
  EXPECT_EQ(json_of(long_search)["total"], 0);

  // The second page of a search goes on in the listing's order.
  const Json second = json_of(get("/api/archive/files?q=img&offset=120"));
  EXPECT_EQ(second["total"], 131);
  ASSERT_EQ(second["items"].size(), 11u);
  // img_0001.jpg at the top is item 0 and IMG_1000.txt item 1, so item 120 is IMG_1119.txt. The 11
  // items left end with IMG_1129.txt.
  EXPECT_EQ(names(second).front(), "2024/IMG_1119.txt");
  EXPECT_EQ(names(second).back(), "2024/IMG_1129.txt");

  // A change committed through another connection shows in the next listing.
  core::db::Connection::open((home.app()->state_dir / "library.sqlite").string())
      .exec("DELETE FROM archive WHERE name='img_0001.jpg'");
  // The app's own connection made no write here, so an answer kept in memory has to notice the
  // other connection's commit.
  const Json changed = json_of(get("/api/archive/files?q=img"));
  EXPECT_EQ(changed["total"], 130);
  EXPECT_EQ(names(changed).front(), "2024/IMG_1000.txt");
  // Only Über Foto.jpg is left at the top. The folder counts cover the whole area and not just
  // what the search finds.
  EXPECT_EQ(changed["folders"].front(), Json::parse(R"({"count":1,"name":""})"));
}

TEST_F(Archive, ListingRefusesBadInputAndHidesDeselectedFolders) {
  write_file(home.files() / "a.txt", "x");
  home.scan();
  struct Case {
    const char* target;
    unsigned status;
  };
  // Area names must match exactly, in letter case and in the plural. 4294967296 is 2 to the power
  // of 32, one more than the largest offset accepted. A search given twice is refused rather than
  // one of the two being picked.
  const Case cases[] = {
      {"/api/archive/Photos", 400},          {"/api/archive/photo", 400},
      {"/api/archive/files?offset=-1", 400}, {"/api/archive/files?offset=4294967296", 400},
      {"/api/archive/files?q=a&q=b", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(get(c.target).status, c.status);
  }
  EXPECT_EQ(error_of(get("/api/archive/Photos")), "Unknown library area.");

  // The row of a.txt is still in the table. With no folder selected the answer must not show it,
  // nor count it.
  home.app()->config.with([](Config& config) { config.file_roots.clear(); });
  const Json empty = json_of(get("/api/archive/files"));
  // Whole objects are compared, so an additional key in the answer would fail as well.
  EXPECT_EQ(empty,
            Json::parse(R"({"folders":[],"items":[],"read_only":true,"roots":[],"total":0})"));
}

// ---------------------------------------------------------------------------
// Area access

TEST_F(Archive, DevicesSeeOnlyTheirGrantedAreas) {
  write_file(home.files() / "a.txt", "x");
  home.scan();
  const std::string photos_only = home.device("phone", {"photos"});
  const std::string nothing = home.device("tablet", {});
  const std::string both = home.device("laptop", {"photos", "files"});

  EXPECT_EQ(home.get("/api/archive/photos", photos_only).status, 200u);
  // The refusal names the area asked for, so the owner can tell which grant is missing.
  const Answer refused = home.get("/api/archive/files", photos_only);
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(error_of(refused),
            "This device has no files access. Approve it separately on the home host.");
  // The id belongs to a file that exists. The grant must be checked for a direct download too, not
  // just for the listing.
  EXPECT_EQ(
      home.get("/api/archive/files/" + file(home.files() / "a.txt") + "/download", nothing).status,
      403u);
  EXPECT_EQ(home.get("/api/archive/files", both).status, 200u);
  // An area name that does not exist is a bad request even for a device that holds both grants.
  EXPECT_EQ(home.get("/api/archive/Photos", both).status, 400u);
}

TEST_F(Archive, PermissionsReplaceGrantsAndRecordTheChange) {
  home.home().add_device("phone", "passkey");
  const std::string cookie = home.home().sign_in("phone");
  // Pairing alone opens no area: the device is signed in and still refused before the first grant.
  EXPECT_EQ(home.get("/api/archive/photos", cookie).status, 403u);

  Answer answer = home.post("/api/admin/archive/permissions", home.owner(),
                            R"({"device":"phone","photos":true,"files":false})");
  EXPECT_EQ(answer.status, 200u) << answer.body;
  EXPECT_EQ(answer.body, R"({"ok":true})");
  EXPECT_EQ(home.get("/api/archive/photos", cookie).status, 200u);
  EXPECT_EQ(home.get("/api/archive/files", cookie).status, 403u);

  // Permissions are replaced as a whole. Both values false take away the photo grant given above.
  answer = home.post("/api/admin/archive/permissions", home.owner(),
                     R"({"device":"phone","photos":false,"files":false})");
  EXPECT_EQ(answer.status, 200u);
  EXPECT_EQ(home.get("/api/archive/photos", cookie).status, 403u);
  // One event for the grant and one for its withdrawal. The count is taken before the refused
  // requests below.
  EXPECT_EQ(home.home().count("SELECT count(*) FROM security_events WHERE "
                              "event='personal_permissions_changed' AND device='phone'"),
            2);

  answer = home.post("/api/admin/archive/permissions", home.owner(),
                     R"({"device":"stranger","photos":true,"files":true})");
  EXPECT_EQ(answer.status, 400u);
  EXPECT_EQ(error_of(answer), "This device is not paired.");
  answer = home.post("/api/admin/archive/permissions", home.owner(),
                     R"({"device":"phone","photos":true,"files":true})", false);
  // The body is complete and names a paired device, so the refusal comes from the last argument
  // alone.
  EXPECT_EQ(answer.status, 403u);
  answer = home.post("/api/admin/archive/permissions", home.owner(),
                     R"({"device":"phone","photos":true})");
  // Leaving out "files" is an error and is not read as false, since a client's mistake could
  // otherwise withdraw a grant unnoticed.
  EXPECT_EQ(answer.status, 422u);
  // The last accepted change took away every grant, so a row here would come from one of the three
  // refused requests.
  EXPECT_EQ(home.home().count("SELECT count(*) FROM archive_grants"), 0);
}

TEST_F(Archive, WithdrawnGrantEndsADownloadAtItsNextChunk) {
  // Larger than any one chunk, so that the body still has chunks to send.
  constexpr std::size_t kSize = 4 * 1024 * 1024;
  write_file(home.files() / "big.bin", std::string(kSize, 'b'));
  home.scan();
  const std::string cookie = home.device("phone", {"files"});
  const std::string target = "/api/archive/files/" + file(home.files() / "big.bin") + "/download";
  // Opens the download without reading its body, so that the test can change the grant between two
  // chunks.
  core::http::Response response = home.open_stream(target, cookie);
  ASSERT_EQ(response.status, 200u);
  ASSERT_TRUE(response.stream);
  // The first chunk is read while the grant still stands. It proves that the stream worked, so the
  // later failure is due to the withdrawal.
  const auto first = test::run_task(response.stream->next());
  ASSERT_TRUE(first);
  home.home().exec("DELETE FROM archive_grants WHERE device='phone'");
  // The status 200 has already been given, so the stream can only show the refusal by failing in
  // the middle.
  EXPECT_THROW(test::run_task(response.stream->next()), std::system_error);

  // A password session is never cut for want of a grant.
  EXPECT_EQ(home.get(target, home.owner()).body.size(), kSize);
}

// ---------------------------------------------------------------------------
// Entry opening

TEST_F(Archive, OpeningStaysInsideTheFolderAndRefusesOtherFiles) {
  write_file(home.files() / "a.txt", "inside a");
  write_file(home.files() / "b.txt", "inside b");
  // These are written as plain files so that the scan gives them rows. Afterwards each is swapped
  // for something else or removed, with no further scan, so the checks have to happen at opening.
  write_file(home.files() / "swapped.txt", "x");
  write_file(home.files() / "inner.txt", "x");
  write_file(home.files() / "fifo.txt", "x");
  write_file(home.files() / "folder.txt", "x");
  write_file(home.files() / "gone.txt", "x");
  write_file(home.photos() / "p.jpg", picture(4, 4, 3, ".jpg"));
  write_file(home.photos() / "fifo.jpg", picture(4, 4, 3, ".jpg"));
  home.scan();
  fs::remove(home.photos() / "fifo.jpg");
  // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
  // here, so an opening that waits would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((home.photos() / "fifo.jpg").c_str(), 0600), 0);
  fs::remove(home.files() / "swapped.txt");
  fs::create_symlink("/etc/passwd", home.files() / "swapped.txt");
  fs::remove(home.files() / "inner.txt");
  // The link is relative and stays inside the folder, so it is followed and gives the text of
  // b.txt. The rule is about where a link leads, not about links as such.
  fs::create_symlink("b.txt", home.files() / "inner.txt");
  fs::remove(home.files() / "fifo.txt");
  ASSERT_EQ(::mkfifo((home.files() / "fifo.txt").c_str(), 0600), 0);
  fs::remove(home.files() / "folder.txt");
  fs::create_directory(home.files() / "folder.txt");
  fs::remove(home.files() / "gone.txt");

  struct Case {
    std::string name;
    std::string target;
    unsigned status;
    std::string answer;  // the error text, or the body
  };
  const auto text = [&](const std::string& name) {
    return "/api/archive/files/" + file(home.files() / name) + "/text";
  };
  // 404 stands for a file that is gone or lies outside, 400 for something that is there but is no
  // regular file. A photo's id asked for under files is not found, so an id cannot be used to get
  // round the access of its own area.
  const std::vector<Case> cases = {
      {"plain file", text("a.txt"), 200, R"({"text":"inside a","truncated":false})"},
      {"link inside the folder", text("inner.txt"), 200,
       R"({"text":"inside b","truncated":false})"},
      {"link to a system file", text("swapped.txt"), 404,
       "File unavailable or outside the selected folder."},
      {"gone", text("gone.txt"), 404, "File unavailable or outside the selected folder."},
      {"pipe", text("fifo.txt"), 400, "Not a regular file."},
      {"pipe download", "/api/archive/files/" + file(home.files() / "fifo.txt") + "/download", 400,
       "Not a regular file."},
      {"pipe for a photo preview",
       "/api/archive/photos/" + photo(home.photos() / "fifo.jpg") + "/image", 400,
       "Not a regular file."},
      {"pipe for a photo download",
       "/api/archive/photos/" + photo(home.photos() / "fifo.jpg") + "/download", 400,
       "Not a regular file."},
      {"directory", text("folder.txt"), 400, "Not a regular file."},
      {"photo id asked in files", "/api/archive/files/" + photo(home.photos() / "p.jpg") + "/text",
       404, "Item not found."},
      {"unknown id", "/api/archive/files/" + std::string(64, 'a') + "/download", 404,
       "Item not found."},
      {"unknown area", "/api/archive/file/" + file(home.files() / "a.txt") + "/text", 400,
       "Unknown library area."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = get(c.target);
    EXPECT_EQ(answer.status, c.status);
    // For a 200 the whole body is compared, for a refusal only its error text.
    EXPECT_EQ(c.status == 200 ? answer.body : error_of(answer), c.answer);
  }
  // A refused preview gave its image slot back.
  EXPECT_EQ(home.app()->image_slots.available(), 2u);

  // The folder moved away: offline; deselected: refused.
  fs::rename(home.files(), home.base() / "moved");
  // Every entry of the folder would fail to open now. The answer names the missing folder as the
  // cause rather than the single file.
  EXPECT_EQ(error_of(get(text("a.txt"))), "The selected drive is offline.");
  // The file can be reached again through this link, yet the folder still counts as offline: a
  // link in the place of the selected folder is not accepted.
  fs::create_directory_symlink(home.base() / "moved", home.files());
  EXPECT_EQ(error_of(get(text("a.txt"))), "The selected drive is offline.");
  home.app()->config.with([](Config& config) { config.file_roots.clear(); });
  const Answer deselected = get(text("a.txt"));
  EXPECT_EQ(deselected.status, 403u);
  // The folder's path is still a link at this point, which alone would read as offline. The
  // selection is therefore judged first.
  EXPECT_EQ(error_of(deselected), "Folder is no longer selected.");
}

// ---------------------------------------------------------------------------
// Photo previews

TEST_F(Archive, PreviewsFitTheBoxUprightAndOpaque) {
  // With 6 as the last argument the stored 4000 x 3000 picture is to be shown turned, so the
  // preview is expected higher than wide.
  write_file(home.photos() / "turned.jpg", picture(4000, 3000, 3, ".jpg", 6));
  write_file(home.photos() / "wide.jpg", picture(4000, 3000, 3, ".jpg"));
  write_file(home.photos() / "small.png", picture(200, 100, 3, ".png"));
  write_file(home.photos() / "alpha.png", picture(300, 300, 4, ".png"));
  // PNG data under a JPEG name: the preview has to go by the content and not by the extension.
  write_file(home.photos() / "png-inside.jpg", picture(100, 50, 3, ".png"));
  write_file(home.photos() / "pic.webp", picture(90, 30, 3, ".webp"));
  home.scan();
  struct Case {
    const char* name;
    const char* query;
    int width;
    int height;
  };
  // The longer side becomes 480, or 1800 for "large". Turned to 3000 x 4000, the first picture is
  // scaled by 480 / 4000 = 0.12 to 360 x 480. Smaller pictures are enlarged: 200 x 100 gives 480 x
  // 240. "LARGE" in capitals is not recognised and gives the small size.
  const Case cases[] = {
      {"turned.jpg", "", 360, 480},
      {"turned.jpg", "?size=large", 1350, 1800},
      {"wide.jpg", "", 480, 360},
      {"wide.jpg", "?size=LARGE", 480, 360},
      {"wide.jpg", "?size=large", 1800, 1350},
      {"small.png", "", 480, 240},
      {"alpha.png", "", 480, 480},
      {"png-inside.jpg", "", 480, 240},
      {"pic.webp", "?size=small", 480, 160},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + c.query);
    const Answer answer =
        get("/api/archive/photos/" + photo(home.photos() / c.name) + "/image" + c.query);
    ASSERT_EQ(answer.status, 200u) << answer.body;
    EXPECT_EQ(answer.header("content-type"), "image/jpeg");
    EXPECT_EQ(answer.header("cache-control"), "no-store");
    const auto size = decode(answer.body);
    EXPECT_TRUE(size.jpeg);
    EXPECT_EQ(size.width, c.width);
    EXPECT_EQ(size.height, c.height);
    // alpha.png goes in with four bands. Three in the result show that its transparency was
    // flattened.
    EXPECT_EQ(size.bands, 3);
  }
}

// A JPEG whose frame header claims another size; the data stays that of the original.
std::string with_claimed_size(std::string jpeg, int width, int height) {
  // Starts behind the two bytes that open a JPEG. The bound keeps the bytes up to i + 8, which are
  // written below, inside the string.
  for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
    // Takes the markers 0xC0 to 0xCF as frame headers, except 0xC4, which announces Huffman tables
    // in the same range.
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF &&
        (static_cast<unsigned char>(jpeg[i + 1]) & 0xF0) == 0xC0 &&
        static_cast<unsigned char>(jpeg[i + 1]) != 0xC4) {
      // Marker, segment length and sample precision fill the first five bytes, then come height
      // and width, high byte first. A width of 30000 is written as 0x75 0x30.
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
  }
  // Throwing keeps the test honest: an unchanged picture would be previewed without trouble and
  // the case would test nothing.
  throw std::runtime_error("no frame header");
}

// A PNG that holds only its header, declaring the given size.
std::string png_header_only(std::uint32_t width, std::uint32_t height) {
  // PNG stores numbers with the highest byte first, whatever the order of the machine: 13 becomes
  // 00 00 00 0D.
  const auto be32 = [](std::uint32_t value) {
    std::string out(4, '\0');
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
    return out;
  };
  std::string png("\x89PNG\r\n\x1A\n", 8);
  // 13 is the length of the chunk's data: 4 bytes of width, 4 of height and 5 more. Those 5
  // contain zeros, so their count is given, as the literal would otherwise end at the first zero.
  png += be32(13) + "IHDR" + be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5) +
         be32(0);
  return png;
}

TEST_F(Archive, PreviewRefusalsComeBeforeDecoding) {
  const std::string jpeg = picture(300, 100, 3, ".jpg");
  write_file(home.photos() / "claims-wide.jpg", with_claimed_size(jpeg, 30000, 100));
  // The file is a few dozen bytes long but declares 900 million pixels, so it must be refused by
  // its header, before memory is taken for the picture.
  write_file(home.photos() / "bomb.png", png_header_only(30000, 30000));
  write_file(home.photos() / "text.jpg", "not a picture at all");
  // The header is whole and only the picture data ends early, so this fault shows up only while
  // decoding.
  write_file(home.photos() / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
  write_file(home.photos() / "phone.heic", "....ftypheic");
  {
    std::string big = jpeg;
    // One byte over 64 MiB. The front is a valid picture and the rest zeros, so only the size can
    // be the reason for refusing it.
    big.resize(67'108'864 + 1, '\0');
    write_file(home.photos() / "huge.jpg", big);
  }
  write_file(home.files() / "file.jpg", jpeg);
  home.scan();
  const std::string kUndecodable =
      "Preview could not be decoded safely. Download the original instead.";
  struct Case {
    std::string name;
    std::string target;
    std::string error;
  };
  const auto image = [&](const std::string& name) {
    return "/api/archive/photos/" + photo(home.photos() / name) + "/image";
  };
  // The size limit, the format and the area have messages of their own, while the four broken
  // pictures share one.
  const std::vector<Case> cases = {
      {"30000 wide header", image("claims-wide.jpg"), kUndecodable},
      {"decompression bomb", image("bomb.png"), kUndecodable},
      {"text named jpg", image("text.jpg"), kUndecodable},
      {"truncated jpeg", image("cut.jpg"), kUndecodable},
      {"heic", image("phone.heic"),
       "This format needs a platform photo codec. Download the original to view it."},
      {"over 64 MiB", image("huge.jpg"),
       "This photo is too large for a safe preview. Download its original."},
      {"files area", "/api/archive/files/" + file(home.files() / "file.jpg") + "/image",
       "Image previews are available in Photos."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = get(c.target);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(error_of(answer), c.error);
  }

  // Exactly 64 MiB is still decoded.
  fs::resize_file(home.photos() / "huge.jpg", 67'108'864);
  // The file was cut by one byte without a new scan, and its row still holds the old size. The
  // limit must therefore look at the file as it is when opened.
  EXPECT_EQ(get(image("huge.jpg")).status, 200u);
}

TEST_F(Archive, ManyPreviewsAtOnceAllSucceed) {
  write_file(home.photos() / "photo.jpg", picture(2000, 1500, 3, ".jpg"));
  home.scan();
  const std::string target = "/api/archive/photos/" + photo(home.photos() / "photo.jpg") + "/image";
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  // 24 clients share two image slots, so most of them have to wait for their turn. None may be
  // refused for want of a slot.
  for (int i = 0; i < 24; ++i) {
    clients.emplace_back([&] {
      // The threads only add to an atomic counter. The check is made once in the main thread,
      // after all of them have been joined.
      if (home.get(target, home.owner()).status == 200) ++good;
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(good.load(), 24);
  // Both slots are free again, so none was lost among the requests that ran side by side.
  EXPECT_EQ(home.app()->image_slots.available(), 2u);
}

// ---------------------------------------------------------------------------
// Text previews and downloads

TEST_F(Archive, TextPreviewsAreCutAndRepaired) {
  // The cut at 65536 bytes falls between the two bytes of "ü". The first one, left alone, becomes
  // U+FFFD, so the text is 65535 letters and one replacement character, which takes three bytes.
  const std::string straddling = std::string(65'535, 'a') + "\xC3\xBC" + "tail";
  const struct {
    const char* name;
    std::string content;
    std::string text;
    bool truncated;
  } cases[] = {
      {"empty.txt", "", "", false},
      {"exact.txt", std::string(65'536, 'x'), std::string(65'536, 'x'), false},
      {"over.md", std::string(65'537, 'y'), std::string(65'536, 'y'), true},
      {"straddle.log", straddling, std::string(65'535, 'a') + "\xEF\xBF\xBD", true},
      {"latin1.csv", "caf\xE9 cr\xE8me", "caf\xEF\xBF\xBD cr\xEF\xBF\xBDme", false},
      {"drawing.svg", "<svg/>", "<svg/>", false},
  };
  for (const auto& c : cases) write_file(home.files() / c.name, c.content);
  // The content is readable text, so the refusal is decided by the extension.
  write_file(home.files() / "photo.jpg", "x");
  home.scan();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = get("/api/archive/files/" + file(home.files() / c.name) + "/text");
    ASSERT_EQ(answer.status, 200u);
    const Json body = json_of(answer);
    EXPECT_EQ(body["text"], c.text);
    EXPECT_EQ(body["truncated"], c.truncated);
  }
  const Answer refused = get("/api/archive/files/" + file(home.files() / "photo.jpg") + "/text");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(error_of(refused), "Preview unavailable for this file type. Download the original.");
}

TEST(AttachmentName, EscapesEveryByteOutsideTheSafeSet) {
  const struct {
    const char* name;
    const char* escaped;
  } cases[] = {
      {"Über Foto.jpg", "%C3%9Cber%20Foto.jpg"},
      {"plain-Name_1.2.txt", "plain-Name_1.2.txt"},
      {"a(b)~'+ c", "a%28b%29%7E%27%2B%20c"},
      {"quote\"semi;", "quote%22semi%3B"},
  };
  // Letters, digits, dot, hyphen and underscore stay as they are. The rest is escaped byte by
  // byte: "Ü" is two bytes in UTF-8 and gives %C3%9C. A space becomes %20, not a plus sign.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(archive::attachment_name(c.name), c.escaped);
  }
}

TEST_F(Archive, DownloadsCarryTheNameAndTheWholeFile) {
  const std::string content = picture(64, 64, 3, ".jpg");
  write_file(home.photos() / "Über Foto.jpg", content);
  write_file(home.files() / "empty.bin", "");
  home.scan();
  Answer answer =
      get("/api/archive/photos/" + photo(home.photos() / "Über Foto.jpg") + "/download");
  ASSERT_EQ(answer.status, 200u);
  // A photo is sent as plain bytes too, and as an attachment, so that a browser saves it instead
  // of showing it.
  EXPECT_EQ(answer.header("content-type"), "application/octet-stream");
  EXPECT_EQ(answer.header("content-disposition"),
            "attachment; filename*=UTF-8''%C3%9Cber%20Foto.jpg");
  EXPECT_EQ(answer.response.stream_length, content.size());
  EXPECT_EQ(answer.body, content);

  answer = get("/api/archive/files/" + file(home.files() / "empty.bin") + "/download");
  EXPECT_EQ(answer.status, 200u);
  // An empty file is a normal download with an announced length of 0.
  EXPECT_EQ(answer.response.stream_length, 0u);
  EXPECT_EQ(answer.body, "");
}

TEST_F(Archive, ADownloadEndsAtTheAnnouncedLengthWhenTheFileGrows) {
  write_file(home.files() / "growing.log", std::string(10'000, 'a'));
  home.scan();
  // The length is fixed at 10000 when the download is opened, before any chunk is read.
  core::http::Response response = home.open_stream(
      "/api/archive/files/" + file(home.files() / "growing.log") + "/download", home.owner());
  ASSERT_EQ(response.stream_length, 10'000u);
  {
    // The stream closes at the end of the braces, so the 50000 new bytes are in the file before
    // the download reads on.
    std::ofstream out(home.files() / "growing.log", std::ios::app);
    out << std::string(50'000, 'b');
  }
  // Sending more than was announced would break the response, so the added bytes must not appear.
  EXPECT_EQ(archive_test::drain(*response.stream), std::string(10'000, 'a'));
}

// A name that is not valid UTF-8 is listed in readable form (U+FFFD for each
// invalid byte) and opens by its own bytes; two names that read the same stay two
// entries. The id of a UTF-8 name is the digest of its text, as before.
TEST_F(Archive, NamesThatAreNotUtf8AreListedAndOpen) {
  const std::string jpeg = picture(40, 20, 3, ".jpg");
  // The byte 0xFF cannot occur in UTF-8, so this name has no valid text form.
  write_file(home.photos() / "shot\xFF.jpg", jpeg);
  // The first two names differ in one invalid byte and read the same once shown. The literal of
  // the last is split, because a hex escape takes in every hex digit behind it and "\x9Cber" would
  // swallow the "b" and the "e". An attachment carries only the file's name, without its folder.
  const struct {
    std::string path;
    std::string content;
    std::string shown;  // folder/name as listed
    std::string attachment;
  } files[] = {
      {"caf\xFF.txt", "first", "caf\uFFFD.txt", "caf%EF%BF%BD.txt"},
      {"caf\xFE.txt", "second", "caf\uFFFD.txt", "caf%EF%BF%BD.txt"},
      {"dir\xFF/inner.bin", "inner", "dir\uFFFD/inner.bin", "inner.bin"},
      {"\xC3\x9C"
       "ber.txt",
       "plain",
       "\xC3\x9C"
       "ber.txt",
       "%C3%9Cber.txt"},
  };
  for (const auto& f : files) write_file(home.files() / f.path, f.content);
  home.scan();

  const Json listing = json_of(get("/api/archive/files"));
  ASSERT_EQ(listing["total"], std::size(files));
  for (const auto& f : files) {
    SCOPED_TRACE(f.shown);
    const std::string id = file(home.files() / f.path);
    // Looked up by id, because two of the entries are shown under the same name.
    const auto listed = std::find_if(listing["items"].begin(), listing["items"].end(),
                                     [&](const Json& item) { return item["id"] == id; });
    ASSERT_NE(listed, listing["items"].end());
    const std::string folder = (*listed)["folder"];
    EXPECT_EQ(folder.empty() ? (*listed)["name"].get<std::string>()
                             : folder + "/" + (*listed)["name"].get<std::string>(),
              f.shown);
    const Answer download = get("/api/archive/files/" + id + "/download");
    ASSERT_EQ(download.status, 200u) << download.body;
    // The content tells the two look-alikes apart: opening by the shown name could not return
    // "first" for one and "second" for the other.
    EXPECT_EQ(download.body, f.content);
    EXPECT_EQ(download.header("content-disposition"),
              "attachment; filename*=UTF-8''" + f.attachment);
    // inner.bin is left out, as only the .txt files here are expected to have a text preview.
    if (f.path.ends_with(".txt")) {
      EXPECT_EQ(json_of(get("/api/archive/files/" + id + "/text"))["text"], f.content);
    }
  }

  const std::string shot = photo(home.photos() / "shot\xFF.jpg");
  const Json photos = json_of(get("/api/archive/photos"));
  ASSERT_EQ(photos["items"].size(), 1u);
  EXPECT_EQ(photos["items"][0]["id"], shot);
  EXPECT_EQ(photos["items"][0]["name"], "shot\uFFFD.jpg");
  EXPECT_EQ(photos["items"][0]["previewable"], true);
  const Answer preview = get("/api/archive/photos/" + shot + "/image");
  ASSERT_EQ(preview.status, 200u) << preview.body;
  EXPECT_TRUE(decode(preview.body).jpeg);
  EXPECT_EQ(get("/api/archive/photos/" + shot + "/download").body, jpeg);

  // A rescan finds the same entries, and a removed one is forgotten.
  fs::remove(home.files() / files[1].path);
  home.scan();
  const Json again = json_of(get("/api/archive/files"));
  EXPECT_EQ(again["total"], std::size(files) - 1);
  // The removed file was shown under the same name as this one. Its twin must still open with its
  // own content.
  EXPECT_EQ(get("/api/archive/files/" + file(home.files() / files[0].path) + "/download").body,
            "first");
}

// ---------------------------------------------------------------------------
// Managed folders

TEST_F(Archive, OwnerAddsListsAndRemovesFolders) {
  // Links in the base path are resolved first, because the folder list below is compared with this
  // path as text.
  const fs::path trips = fs::canonical(home.base()) / "Trips";
  write_file(trips / "a.jpg", picture(4, 4, 3, ".jpg"));
  fs::create_directory_symlink(trips, home.base() / "trips-link");
  write_file(home.base() / "plain-file", "x");

  struct Case {
    std::string name;
    std::string path;
    unsigned status;
    std::string error;
  };
  // The state directory is refused both as the folder itself and when it lies below the chosen
  // one. The order matters at the end: the link is tried after its target was added, and is
  // accepted without adding a second entry.
  const std::vector<Case> cases = {
      {"root of the disk", "/", 400, "Select a content folder, rather than an entire drive."},
      {"regular file", (home.base() / "plain-file").string(), 400,
       "Select a content folder, rather than an entire drive."},
      {"missing", (home.base() / "nothing").string(), 400,
       "Choose an available folder on the host."},
      {"the state directory", home.app()->state_dir.string(), 400,
       "Choose a content folder outside Tamorix’ private application data."},
      {"containing the state directory", home.app()->state_dir.parent_path().string(), 400,
       "Choose a content folder outside Tamorix’ private application data."},
      {"new folder", trips.string(), 200, ""},
      {"the same through a link", (home.base() / "trips-link").string(), 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer =
        home.post("/api/archive/photos/roots", home.owner(), Json{{"path", c.path}}.dump());
    EXPECT_EQ(answer.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(answer), c.error);
    }
  }
  // The area name in the path is checked when adding a folder too, with the same status as for a
  // listing.
  EXPECT_EQ(
      home.post("/api/archive/Photos/roots", home.owner(), Json{{"path", trips.string()}}.dump())
          .status,
      400u);
  EXPECT_EQ(home.post("/api/archive/photos/roots", home.owner(),
                      Json{{"path", trips.string()}}.dump(), false)
                .status,
            403u);

  const Answer listed = home.post("/api/admin/archive/folders", home.owner(), "");
  // The new folder appears once, under its resolved path, though it was added directly and through
  // the link. Photo folders come before file folders.
  EXPECT_EQ(json_of(listed)["folders"],
            (Json{{{"kind", "photos"}, {"path", home.photos().string()}},
                  {{"kind", "photos"}, {"path", trips.string()}},
                  {{"kind", "files"}, {"path", home.files().string()}}}));

  // Wait for the scan that the add started, then remove the folder again.
  while (home.app()->scanning.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A scan of its own after the background one, so that the counts below do not depend on what the
  // first one had reached.
  home.scan();
  EXPECT_EQ(json_of(get("/api/archive/photos"))["total"], 1);
  // The path is selected, but as a photo folder. Kind and path must both match, so nothing is
  // removed here.
  Answer removed = home.post("/api/admin/archive/remove", home.owner(),
                             Json{{"kind", "files"}, {"path", trips.string()}}.dump());
  EXPECT_EQ(removed.status, 400u);
  EXPECT_EQ(error_of(removed), "This folder is not selected.");
  removed = home.post("/api/admin/archive/remove", home.owner(),
                      Json{{"kind", "photos"}, {"path", trips.string()}}.dump());
  EXPECT_EQ(removed.body, R"({"ok":true,"originals_untouched":true})");
  EXPECT_TRUE(fs::exists(trips / "a.jpg"));
  // The rows go with the folder at once, without a scan. The count covers the whole table, as no
  // other file was indexed in this test.
  EXPECT_EQ(home.home().count("SELECT count(*) FROM archive"), 0);
  EXPECT_EQ(json_of(get("/api/archive/photos"))["total"], 0);
}

}  // namespace
