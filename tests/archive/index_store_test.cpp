// The archive's index against a temporary database file: listings, entries and
// the rows of a folder let go.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.hpp"
#include "archive/index_store.hpp"
#include "core/db.hpp"
#include "support/app.hpp"
#include "support/temp.hpp"

namespace {

// Checks the archive's listing, entry lookup and folder removal against a real database in a
// temporary directory. Each test gets its own app state, puts rows in through add with plain SQL,
// so that every column is under its control, and then reads them back through the archive
// functions. The names helper cuts a listing of the photos area down to the file names, in the
// order returned.
class IndexStore : public ::testing::Test {
 protected:
  void add(const std::string& kind, const std::string& root, const std::string& folder,
           const std::string& name, std::optional<std::string> bytes = std::nullopt) {
    // An empty folder adds no second slash. Kind photos, root /p, folder Trips and name beach.jpg
    // give the path /p/Trips/beach.jpg and the id photos:/p/Trips/beach.jpg, the form the lookups
    // below spell out by hand.
    const std::string path = root + "/" + (folder.empty() ? "" : folder + "/") + name;
    app_->db.lock()
        ->prepare(
            "INSERT INTO archive(id,kind,path,root,name,folder,extension,size,modified,"
            "path_bytes) VALUES(?1,?2,?3,?4,?5,?6,'jpg',10,20,?7)")
        .bind_all(kind + ":" + path, kind, path, root, name, folder, bytes)
        .run();
  }
  std::vector<std::string> names(const archive::Search& search,
                                 const std::string& roots = R"(["/p"])") {
    std::vector<std::string> found;
    for (const auto& item : archive::find_listing(app_, "photos", search, roots).items) {
      found.push_back(item["name"]);
    }
    return found;
  }

  // Declared before app_ because app_ is built from it; members are destroyed in reverse order, so
  // the fixture lets go of the app before the directory.
  test::TempDir dir_;
  std::shared_ptr<App> app_ = test::make_app(dir_ / "state");
};

TEST_F(IndexStore, ListsAnAreaBySearchFolderAndOffset) {
  add("photos", "/p", "Trips", "beach.jpg");
  add("photos", "/p", "trips", "Alps.jpg");
  add("photos", "/p", "", "Über.jpg");
  add("photos", "/q", "", "other root.jpg");
  add("files", "/p", "", "a file.jpg");
  struct Case {
    const char* name;
    archive::Search search;
    std::vector<std::string> names;
  };
  // The folders Trips and trips sort as equal, so the name decides and Alps.jpg precedes
  // beach.jpg; byte order would put Trips first. The folder filter does tell case apart: trips
  // finds only Alps.jpg.
  const Case cases[] = {
      {"everything, folder then name",
       {"", 0, std::nullopt},
       {"Über.jpg", "Alps.jpg", "beach.jpg"}},
      {"lowered search", {"über", 0, std::nullopt}, {"Über.jpg"}},
      {"search in the folder", {"trips", 0, std::nullopt}, {"Alps.jpg", "beach.jpg"}},
      {"one folder", {"", 0, "trips"}, {"Alps.jpg"}},
      {"unknown folder", {"", 0, "none"}, {}},
      {"offset", {"", 2, std::nullopt}, {"beach.jpg"}},
      {"past the end", {"", 9, std::nullopt}, {}},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    EXPECT_EQ(names(item.search), item.names);
  }
  const auto listing = archive::find_listing(app_, "photos", {"", 2, std::nullopt}, R"(["/p"])");
  // The total counts all matches, not the single row left after offset 2. The three folders are
  // the empty one, Trips and trips.
  EXPECT_EQ(listing.total, 3);
  EXPECT_EQ(listing.folders.size(), 3u);
  EXPECT_EQ(names({"", 0, std::nullopt}, R"(["/p","/q"])").size(), 4u);

  // A later write is seen by the next listing.
  add("photos", "/p", "", "new.jpg");
  EXPECT_EQ(names({"new", 0, std::nullopt}), std::vector<std::string>{"new.jpg"});
}

TEST_F(IndexStore, FindsEntriesAndForgetsAFolder) {
  add("photos", "/p", "", "a.jpg");
  // The byte 0xff is not valid UTF-8, so the text path lacks it and the exact name sits in
  // path_bytes. The lookup must return those bytes when they are present.
  add("photos", "/p", "", "b.jpg", std::string("/p/b\xff.jpg"));
  add("photos", "/q", "", "c.jpg");
  add("files", "/p", "", "d.jpg");

  const auto plain = archive::stored_entry(*app_, "photos", "photos:/p/a.jpg");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->path, "/p/a.jpg");
  EXPECT_EQ(plain->root, "/p");
  EXPECT_EQ(plain->name, "a.jpg");
  EXPECT_EQ(plain->extension, "jpg");
  const auto own_bytes = archive::stored_entry(*app_, "photos", "photos:/p/b.jpg");
  ASSERT_TRUE(own_bytes);
  EXPECT_EQ(own_bytes->path, "/p/b\xff.jpg");
  // The id exists, but in the photos area, so asking for it under files finds nothing.
  EXPECT_FALSE(archive::stored_entry(*app_, "files", "photos:/p/a.jpg"));
  EXPECT_FALSE(archive::stored_entry(*app_, "photos", "photos:/p/none.jpg"));

  archive::forget_root(*app_, "photos", "/p");
  EXPECT_FALSE(archive::stored_entry(*app_, "photos", "photos:/p/a.jpg"));
  EXPECT_TRUE(archive::stored_entry(*app_, "photos", "photos:/q/c.jpg"));
  EXPECT_TRUE(archive::stored_entry(*app_, "files", "files:/p/d.jpg"));
}

}  // namespace
