#include <gtest/gtest.h>

#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>

#include <chrono>
#include <thread>

#include <boost/asio/detached.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "covers/covers.hpp"
#include "covers/handlers.hpp"
#include "support/covers.hpp"

namespace {

namespace fs = std::filesystem;
using artwork_test::TestApp;
using test::decode;
using test::lasting_io_context;
using test::make_image;
using test::write_file;

constexpr const char* kNoCover =
    "No matching album cover. Add cover.jpg or enable online artwork on the host.";

// For a status of 400 or above get() fills in just the status and the body, so empty header fields
// there do not show that the headers were absent.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::string content_type;
  std::string cache_control;
};

class ArtworkEndpoint : public ::testing::Test {
 protected:
  ArtworkEndpoint() {
    // The path is made canonical because the temporary folder may itself lie behind a symbolic
    // link, and a library reached through a link gets no local artwork.
    root = fs::canonical(files.path()) / "music";
    fs::create_directories(root);
    silent = root / ".silent.flac";
    // The encoder runs once per test; the tracks are copies of this 0.2 second file. A failure
    // throws, so the test stops here and not at some later missing file.
    const auto made = test::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                                 "anullsrc=r=8000:cl=mono", "-t", "0.2", silent.string()});
    if (made.status != 0) throw std::runtime_error(made.err);
  }

  // A track file in the library; with a picture of that height band when given.
  fs::path track(const std::string& id, const std::string& relative, const std::string& album,
                 const std::string& artist, std::optional<int> picture = std::nullopt,
                 int number = 1) {
    const fs::path path = root / relative;
    fs::create_directories(path.parent_path());
    fs::copy_file(silent, path, fs::copy_options::overwrite_existing);
    if (picture) {
      TagLib::FLAC::File file(path.c_str());
      // addPicture() hands the picture over to the file object, which deletes it, so there is no
      // delete here.
      auto* art = new TagLib::FLAC::Picture;
      art->setType(TagLib::FLAC::Picture::FrontCover);
      // Picture n is 100 x 10n pixels, which is what which() relies on.
      const std::string data = make_image(100, 10 * *picture, 3, ".png");
      art->setData(TagLib::ByteVector(data.data(), static_cast<unsigned>(data.size())));
      file.addPicture(art);
      file.save();
    }
    // Registered last, once the file has its final content.
    home.add_track(id, root, path, album, artist, 1, number);
    return path;
  }

  Answer get(const std::string& id, AppHandler handler = covers::artwork) {
    core::http::Request request;
    request.params["id"] = id;
    const artwork_test::Answer answer = artwork_test::call(handler, home.app, std::move(request));
    if (answer.status >= 400) return {answer.status, answer.body, "", ""};
    const auto& headers = answer.response.headers;
    return {answer.status, answer.body,
            std::string(headers[boost::beast::http::field::content_type]),
            std::string(headers[boost::beast::http::field::cache_control])};
  }

  // The image is scaled to fit 800 x 1000, so 100 x 10k becomes 800 x 80k and the division gives
  // k: 100 x 20 comes back 160 high, hence 2. This holds up to k = 12; from 13 on the height limit
  // takes over.
  static std::optional<int> which(const Answer& answer) {
    if (answer.status != 200) return std::nullopt;
    return decode(answer.body).height / 80;
  }

  test::TempDir files;
  fs::path root;
  fs::path silent;
  TestApp home;
};

TEST_F(ArtworkEndpoint, SourcesInOrder) {
  // Picture 1 is embedded and picture 2 is the folder's cover, so an answer of 1 shows that the
  // embedded one goes first.
  track("own", "A/01.flac", "Album", "Artist", 1);
  write_file(root / "A" / "cover.jpg", make_image(100, 20, 3, ".jpg"));
  const Answer own = get("own");
  EXPECT_EQ(own.status, 200u);
  EXPECT_EQ(own.content_type, "image/jpeg");
  EXPECT_EQ(own.cache_control, "no-store");
  EXPECT_EQ(which(own), 1);

  track("folder", "A/02.flac", "Album", "Artist", std::nullopt, 2);
  EXPECT_EQ(which(get("folder")), 2);

  // Album mates lend their embedded pictures, never their folders.
  track("mate-1", "B/CD1/01.flac", "Second", "Artist", std::nullopt, 1);
  track("mate-2", "B/CD1/02.flac", "Second", "Artist", std::nullopt, 2);
  // The third mate embeds picture 3 while its folder holds picture 4. Neither CD1 nor B has a
  // cover, so mate-1 can get 3 only from the mate's file, and 4 would mean that the mate's folder
  // was searched.
  track("mate-3", "B/CD2/01.flac", "Second", "Artist", 3, 3);
  write_file(root / "B" / "CD2" / "cover.jpg", make_image(100, 40, 3, ".jpg"));
  EXPECT_EQ(which(get("mate-1")), 3);

  // Fallback names are no album: no mates.
  track("unknown-1", "C/01.flac", "Unknown Album", "Artist");
  // This track has a picture to lend, so the 404 below comes from the album name and not from a
  // lack of pictures.
  track("unknown-2", "D/01.flac", "Unknown Album", "Artist", 1);
  const Answer none = get("unknown-1");
  EXPECT_EQ(none.status, 404u);
  EXPECT_EQ(none.body, kNoCover);
}

TEST_F(ArtworkEndpoint, RefusedTracksAndTheCoverCache) {
  EXPECT_EQ(get("nope").status, 404u);
  EXPECT_EQ(get("nope").body, "Track not found.");

  track("bare", "E/01.flac", "Cached Album", "Artist");
  EXPECT_EQ(get("bare").body, kNoCover);
  // A cover already in the cache is answered with online covers off.
  const std::string cached = covers::normalize(make_image(100, 50, 3, ".png"));
  {
    auto db = home.app->db.lock();
    db->prepare("INSERT INTO cover_cache VALUES(?1,?2,unixepoch(),'x')")
        .bind(1, covers::cover_key("music", "Cached Album", "Artist"))
        .bind_blob(2, cached)
        .run();
  }
  EXPECT_EQ(which(get("bare")), 5);
}

TEST_F(ArtworkEndpoint, ExplicitLookupObeysTheCache) {
  artwork_test::Providers providers;
  providers.install();
  providers.respond([](const artwork_test::Providers::Seen&) -> artwork_test::Providers::Reply {
    return {200, artwork_test::release_groups({}), {}};
  });
  // Five seconds is more than the 1.1 seconds required between lookups, so the first one need not
  // wait.
  home.app->lookup_gate.last_start = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  track("bare", "E/01.flac", "Lonely", "Artist");
  const Answer first = get("bare", covers::find_music);
  EXPECT_EQ(first.status, 404u);
  EXPECT_EQ(first.body,
            "No exact album and artist match with a cover. Choose a cover image instead.");
  // ASSERT and not EXPECT, because the next check indexes the first request.
  ASSERT_EQ(providers.seen().size(), 1u);
  // Built-in identification, whatever the settings say.
  EXPECT_TRUE(providers.seen()[0].headers.at("user-agent").starts_with("Kestrimo/0.4 (https://"));
  EXPECT_EQ(get("bare", covers::find_music).status, 404u);
  EXPECT_EQ(providers.seen().size(), 1u);  // the miss is remembered
  EXPECT_EQ(get("nope", covers::find_music).body, "Track not found.");
}

// The decoding slot is returned before the request queues on the lookup gate.
TEST_F(ArtworkEndpoint, WaitingForTheLookupGateHoldsNoImageSlot) {
  track("bare", "E/01.flac", "Waiting", "Artist");
  // Each lock is a temporary that ends with its statement, so the next line can take it again.
  home.app->config.lock()->artwork.music = true;
  home.app->config.lock()->artwork.contact = "me@example.com";
  // The next lookup may start only in an hour: the request sits at the gate.
  home.app->lookup_gate.last_start = std::chrono::steady_clock::now() + std::chrono::hours(1);

  boost::asio::io_context& io = lasting_io_context();
  auto app = home.app;
  // The handler gets a reference to the request and is still suspended on it while this thread
  // goes on, so the coroutine shares ownership.
  auto request = std::make_shared<core::http::Request>();
  request->params["id"] = "bare";
  boost::asio::co_spawn(
      io,
      [app, request]() -> boost::asio::awaitable<void> { co_await covers::artwork(app, *request); },
      boost::asio::detached);
  std::thread runner([&] { io.run(); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The locked mutex is the sign that the request has reached the gate. The deadline turns a
  // request that does not get there into a failed check instead of an endless loop.
  while (!app->lookup_gate.mutex.locked() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(app->lookup_gate.mutex.locked());
  // Meaningful only after the wait above: earlier, both slots could be free simply because the
  // request had not begun.
  EXPECT_EQ(app->image_slots.available(), 2u);
  // Must come before join(): run() would otherwise go on waiting for a lookup that is an hour
  // away.
  io.stop();
  runner.join();
}

}  // namespace
