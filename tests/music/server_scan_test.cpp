/*
 * Runs a server process over temporary music folders and checks that its library database follows
 * a scan at start, a scan on request, an added folder, a removed folder and a folder that
 * vanished. The test drives the server over HTTP, waits after each scan for the next revision,
 * from 1 to 5, and then mostly compares the titles read straight from the server's SQLite file.
 * The steps share one server and one login, and each builds on the rows the one before left, so
 * they cannot be reordered.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/db.hpp"
#include "support/library.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;

// Polls GET /api/status until no scan runs and the revision reached `revision`.
nlohmann::json wait_for_revision(const test::ServerProcess& server, const std::string& cookie,
                                 std::uint64_t revision) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  nlohmann::json status;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto response = server.request("GET", "/api/status", {{"Cookie", cookie}});
    // With exceptions off, a body that is not JSON becomes a discarded value. The status check
    // comes first in the condition below, so value() is not called on the body of a failed answer.
    status = nlohmann::json::parse(response.body, nullptr, false);
    // The defaults count as unfinished: an object without these fields reads as still scanning at
    // revision 0, so polling goes on.
    if (response.status == 200 && status.value("scanning", true) == false &&
        status.value("scan_revision", std::uint64_t{0}) >= revision) {
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // ADD_FAILURE marks the test failed but does not stop it; the caller goes on with the last
  // status seen.
  ADD_FAILURE() << "no scan ended; last status " << status.dump();
  return status;
}

std::vector<std::string> stored_titles(const test::ServerProcess& server) {
  auto db = core::db::Connection::open((server.state() / "library.sqlite").string());
  auto query = db.prepare("SELECT title FROM tracks ORDER BY title");
  std::vector<std::string> titles;
  while (query.step()) titles.push_back(query.text(0));
  return titles;
}

TEST(LibraryServer, ScansAtStartUpOnRequestAndAfterFolderChanges) {
  test::TempDir media;
  const fs::path music = media.path() / "music";
  const fs::path more = media.path() / "more";
  music_samples::place("tagged.mp3", music / "Artist" / "Album" / "01 Song.mp3");
  // The same sample yields "Second" here and "Third" below, so these titles come from the file
  // name with its leading number dropped.
  music_samples::place("plain.mp3", music / "Artist" / "Album" / "02 - Second.mp3");
  // This copy and the one under __MACOSX carry the tagged sample's audio. If the scan took them
  // in, "Tagged Title" would be listed more than once.
  music_samples::place("tagged.mp3", music / "Artist" / "Album" / "._01 Song.mp3");
  music_samples::place("tagged.mp3", music / "__MACOSX" / "x.mp3");
  music_samples::place("plain.mp3", more / "Other" / "Record" / "03 Third.mp3");

  test::ServerProcess server({.args = {"--root", music.string()}});
  const auto cookie = server.login();
  ASSERT_TRUE(cookie);
  nlohmann::json status = wait_for_revision(server, *cookie, 1);
  EXPECT_EQ(status["warning"], nullptr);
  EXPECT_EQ(stored_titles(server), (std::vector<std::string>{"Second", "Tagged Title"}));

  const test::Headers json = {{"Cookie", *cookie}, {"Content-Type", "application/json"}};
  test::Headers admin = json;
  admin.emplace_back("x-vorlin-local-key", server.local_key());

  auto started = server.request("POST", "/api/scan", {{"Cookie", *cookie}});
  EXPECT_EQ(started.status, 200u);
  EXPECT_EQ(started.body, R"({"started":true})");
  wait_for_revision(server, *cookie, 2);

  auto added =
      server.request("POST", "/api/roots", admin, nlohmann::json({{"path", more.string()}}).dump());
  EXPECT_EQ(added.body, R"({"ok":true})");
  wait_for_revision(server, *cookie, 3);
  EXPECT_EQ(stored_titles(server), (std::vector<std::string>{"Second", "Tagged Title", "Third"}));

  // Same path as the accepted request, but without the local key header: a login alone is not
  // enough to add a folder.
  auto refused =
      server.request("POST", "/api/roots", json, nlohmann::json({{"path", more.string()}}).dump());
  EXPECT_EQ(refused.status, 403u);

  auto removed =
      server.request("POST", "/api/admin/library/folders/change", admin,
                     nlohmann::json({{"kind", "music"}, {"path", music.string()}}).dump());
  EXPECT_EQ(removed.body, R"({"ok":true,"originalsUnchanged":true})");
  status = wait_for_revision(server, *cookie, 4);
  EXPECT_EQ(stored_titles(server), (std::vector<std::string>{"Third"}));

  // Unplugged: the folder's rows stay, with one warning naming it.
  fs::rename(more, media.path() / "elsewhere");
  server.request("POST", "/api/scan", {{"Cookie", *cookie}});
  // The revision moves on even though the folder cannot be read, which is what lets this wait end.
  status = wait_for_revision(server, *cookie, 5);
  EXPECT_EQ(status["warning"], "Drive unavailable: " + more.string());
  EXPECT_EQ(stored_titles(server), (std::vector<std::string>{"Third"}));
}

}  // namespace
