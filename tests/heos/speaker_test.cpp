// End-to-end tests of speaker casting: the real server, fake speakers and the
// client together in a fresh network namespace per test (speakers are reached
// on private addresses only, so loopback cannot stand in for them).
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "heos/stand.hpp"
#include "support/server.hpp"

namespace {

using namespace std::chrono_literals;
using heos_test::FakeSpeaker;
using heos_test::Stand;
using Json = nlohmann::json;

// Compared with starts_with, so the server may add details after this text.
constexpr std::string_view kUnreachable = "The home Mac could not reach the HEOS receiver.";
constexpr std::string_view kRejected = "The HEOS receiver rejected the request";
constexpr std::string_view kEnded = "This speaker stream has ended.";

// Holds the three layers of a test: the network namespace, the fake speakers inside it and the
// server under test. A test creates its speakers, then calls stand(), and only then uses
// discover(), status() or status_until(), which all go through stand_.
class Speakers : public ::testing::Test {
 protected:
  // A machine that cannot enter a namespace skips the test, whereas a failure after entering, such
  // as an address that could not be set up, fails it.
  void SetUp() override {
    network_.emplace(heos_test::kAddresses);
    if (!network_->entered()) GTEST_SKIP() << "no network namespace: " << network_->failure();
    ASSERT_EQ(network_->failure(), "");
  }
  // The server goes first, then the speakers it may still be connected to, and last the namespace
  // that both live in.
  void TearDown() override {
    stand_.reset();
    speakers_.clear();
    network_.reset();
  }

  // Tests keep references to several speakers at once. Each one sits behind a unique_ptr, so its
  // address stays the same when the vector grows. With ssdp off, a test reaches the speaker by its
  // typed address.
  FakeSpeaker& speaker(const std::string& address, bool ssdp = true) {
    speakers_.push_back(std::make_unique<FakeSpeaker>(address, ssdp));
    return *speakers_.back();
  }
  // Must run before any helper that talks to the server, since those dereference stand_ without a
  // check.
  Stand& stand(const std::vector<Stand::File>& files,
               std::optional<std::filesystem::path> binary = std::nullopt) {
    stand_.emplace(files, std::vector<std::string>{}, binary);
    return *stand_;
  }
  // Discovery of the speaker at `address`; its players become the cached list.
  Json discover(const std::string& address) {
    const auto answer = stand_->post("/api/heos/discover", {{"ip", address}});
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return Json::parse(answer.body);
  }
  // The stream links the speaker was told to play, in order.
  static std::vector<std::string> links(const FakeSpeaker& fake) {
    // Works on the raw text the fake recorded for each connection. The url is the last argument
    // and is taken up to the line end, so an ampersand inside it would not cut it short.
    std::vector<std::string> found;
    const std::regex pattern(R"(heos://browse/play_stream\?pid=[^&]+&url=(\S+)\r\n)");
    for (const auto& received : fake.connections()) {
      for (std::sregex_iterator it(received.begin(), received.end(), pattern), end; it != end;
           ++it) {
        found.push_back((*it)[1]);
      }
    }
    return found;
  }
  // Lets the fake speaker request the link, as a real device would, and returns what it saw:
  // status, headers and length among others.
  static Json fetch(const FakeSpeaker& fake, const std::string& url, Json headers = Json::object(),
                    std::string method = "GET") {
    return fake.call({{"op", "fetch"}, {"url", url}, {"headers", headers}, {"method", method}});
  }
  // Expects a 200, so it suits only players that are in the cached list; refusals are read from
  // the raw answer instead.
  Json status(const std::string& pid) {
    const auto answer = stand_->get("/api/heos/status?pid=" + pid);
    EXPECT_EQ(answer.status, 200u) << answer.body;
    return Json::parse(answer.body);
  }
  // Polls the status until `check` holds for it.
  bool status_until(const std::string& pid, const std::function<bool(const Json&)>& check,
                    std::chrono::milliseconds limit = 10s) {
    // A steady clock keeps the limit independent of changes to the system time. An answer other
    // than 200 counts as not yet, and running out of time returns false, so the caller has to
    // assert the result.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const auto answer = stand_->get("/api/heos/status?pid=" + pid);
      if (answer.status == 200 && check(Json::parse(answer.body))) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  // Members are destroyed in reverse order of declaration, so even without TearDown the namespace
  // would outlive the speakers and the server.
  std::optional<test::NetworkNamespace> network_;
  std::vector<std::unique_ptr<FakeSpeaker>> speakers_;
  std::optional<Stand> stand_;
};

// dump() writes the JSON on a single line, which matters because the line end is what closes a
// reply.
std::string line_of(const Json& reply) {
  return reply.dump() + "\r\n";
}

// The defaults describe a plain success without a message; a test overrides only the part it is
// about.
Json reply(const std::string& command, const std::string& result = "success",
           const std::string& message = "") {
  return {{"heos", {{"command", command}, {"result", result}, {"message", message}}}};
}

// Three devices can answer the search, two on private addresses and one on a public address. The
// test checks which of them get a command, how the player list is cleaned up and which typed
// addresses are accepted.
TEST_F(Speakers, SearchFindsPlayersOnPrivateAddressesOnly) {
  FakeSpeaker& first = speaker("10.77.0.3");
  FakeSpeaker& second = speaker("192.168.7.9");
  FakeSpeaker& outsider = speaker("198.51.100.7");
  // Only whole numbers within 64 signed bits survive as a pid, given as number or text: 1.5, word,
  // the missing pid and 9223372036854775808, one above the maximum, are dropped. The text 5
  // repeats the number 5, so the first entry wins. The spelling +12 is kept as sent.
  first.call({{"op", "players"},
              {"players", Json::array({{{"pid", 5}, {"name", "Kitchen"}, {"model", "HEOS 1"}},
                                       {{"pid", "5"}, {"name", "Duplicate"}},
                                       {{"pid", 1.5}},
                                       {{"pid", "word"}},
                                       {{"name", "no pid"}},
                                       {{"pid", "9223372036854775808"}},
                                       {{"pid", -7}},
                                       {{"pid", "+12"}, {"name", ""}}})}});
  // Two answers from one device must still lead to a single command connection, which is checked
  // further down.
  first.call({{"op", "ssdp"}, {"answers", 2}});
  // Player 99 must not appear in the result, because the list comes from one speaker and is not
  // merged.
  second.call({{"op", "players"}, {"players", Json::array({{{"pid", 99}}})}});
  Stand& server = stand({{"a.mp3", "plain.mp3"}});

  const auto started = std::chrono::steady_clock::now();
  const auto answer = server.post("/api/heos/discover", Json::object());
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(answer.status, 200u) << answer.body;
  // The search listens for its whole window of about 3 s even though answers arrive early; 100 ms
  // are left as tolerance.
  EXPECT_GE(took, 2900ms);
  // Players keep the order in which the speaker listed them. A missing name or model gets a
  // default text, while an empty name that was really sent stays empty.
  const Json expected = {
      {"players",
       Json::array(
           {{{"host", "10.77.0.3"}, {"model", "HEOS 1"}, {"name", "Kitchen"}, {"pid", "5"}},
            {{"host", "10.77.0.3"},
             {"model", "Denon / HEOS"},
             {"name", "HEOS player"},
             {"pid", "-7"}},
            {{"host", "10.77.0.3"}, {"model", "Denon / HEOS"}, {"name", ""}, {"pid", "+12"}}})}};
  EXPECT_EQ(Json::parse(answer.body), expected);

  // The search datagram, byte for byte; each device asked at most once, the
  // first that reports players decides, a public source is never asked.
  const auto log = first.call({{"op", "log"}});
  // Indexing an empty array below would be invalid, so this has to stop the test.
  ASSERT_FALSE(log["ssdp"].empty());
  const std::string search = log["ssdp"][0]["data"];
  EXPECT_EQ(search.size(), 126u);
  EXPECT_EQ(search,
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: "
            "2\r\nST: urn:schemas-denon-com:device:ACT-Denon:1\r\n\r\n");
  EXPECT_EQ(first.connections(), std::vector<std::string>{"heos://player/get_players\r\n"});
  EXPECT_TRUE(second.connections().empty());
  EXPECT_TRUE(outsider.connections().empty());

  // Typed addresses outside the private rule are refused before any connection.
  for (const char* address : {"8.8.8.8", "127.0.0.1", "172.32.0.1"}) {
    SCOPED_TRACE(address);
    const auto refused = server.post("/api/heos/discover", {{"ip", address}});
    EXPECT_EQ(refused.status, 400u);
    EXPECT_EQ(Stand::error_of(refused), "Enter the Denon’s local IPv4 address.");
  }
  // These are not well-formed IPv4 texts, so they fail as malformed input with 422 instead of 400:
  // a part above 255, a missing part, a leading zero and a trailing space.
  for (const char* address : {"192.168.1.300", "10.0.0", "010.0.0.1", "10.0.0.1 "}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(server.post("/api/heos/discover", {{"ip", address}}).status, 422u);
  }
  // Nobody listens at .4: the failure is the answer and the list stays.
  const auto refused = server.post("/api/heos/discover", {{"ip", "10.77.0.4"}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(Stand::error_of(refused).starts_with(kUnreachable));
  // Player -7 came from the search at the start, so finding it here shows that the refused
  // requests did not clear the list.
  EXPECT_EQ(status("-7")["player"], "HEOS player");
}

// Each case scripts what the speaker answers to get_players and then asks for its players by typed
// address. The outcome is either a list with one player or an error that begins with the given
// text.
TEST_F(Speakers, CommandChannelRepliesAndFailures) {
  FakeSpeaker& fake = speaker("10.77.0.3", false);
  Stand& server = stand({{"a.mp3", "plain.mp3"}});
  const Json players = {
      {"heos", {{"command", "player/get_players"}, {"result", "success"}, {"message", ""}}},
      {"payload", Json::array({{{"pid", 1}, {"name", "Den"}}})}};
  const std::string good = line_of(players);
  // A line of exactly `size` bytes, line feed included: the reply padded with spaces.
  auto padded = [&](std::size_t size) {
    std::string text = players.dump();
    // Spaces after a JSON value are legal, so only the length of the line changes. One byte is
    // kept back for the line feed, and size must exceed the length of the reply or the subtraction
    // would wrap.
    text.append(size - text.size() - 1, ' ');
    return text + "\n";
  };
  struct Case {
    const char* name;
    Json behaviour;
    std::string_view error;  // empty: the players are listed
  };
  // Lines for another command and the notice that a command is still being worked on are passed
  // over until the real reply comes. The line limit includes the line feed: 65536 bytes are read,
  // 65537 are refused.
  const Case cases[] = {
      {"not JSON", {{"kind", "lines"}, {"lines", Json::array({"not json\r\n"})}}, kRejected},
      {"empty line", {{"kind", "lines"}, {"lines", Json::array({"\r\n"})}}, kRejected},
      {"closed without reply", {{"kind", "close"}}, kRejected},
      {"result fail",
       {{"kind", "lines"}, {"lines", Json::array({line_of(reply("player/get_players", "fail"))})}},
       kRejected},
      {"foreign line first",
       {{"kind", "lines"},
        {"lines", Json::array({line_of(reply("player/get_play_state")),
                               line_of(reply("event/players_changed")), good})}},
       ""},
      {"still working",
       {{"kind", "lines"},
        {"lines",
         Json::array(
             {line_of(reply("player/get_players", "success", "command under process")), good})}},
       ""},
      {"line feed only", {{"kind", "lines"}, {"lines", Json::array({players.dump() + "\n"})}}, ""},
      {"no line end before close",
       {{"kind", "lines"}, {"lines", Json::array({players.dump()})}, {"close", true}},
       ""},
      {"65536 bytes", {{"kind", "lines"}, {"lines", Json::array({padded(65536)})}}, ""},
      {"65537 bytes", {{"kind", "lines"}, {"lines", Json::array({padded(65537)})}}, kRejected},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // The script is set anew for each case, just before the request that consumes it.
    fake.call({{"op", "script"}, {"command", "player/get_players"}, {"replies", {item.behaviour}}});
    const auto answer = server.post("/api/heos/discover", {{"ip", "10.77.0.3"}});
    if (item.error.empty()) {
      EXPECT_EQ(answer.status, 200u) << answer.body;
      EXPECT_EQ(Json::parse(answer.body)["players"].size(), 1u) << answer.body;
    } else {
      EXPECT_EQ(answer.status, 400u) << answer.body;
      EXPECT_TRUE(Stand::error_of(answer).starts_with(item.error)) << answer.body;
    }
  }

  // A payload of the wrong type lists nobody and empties the cached list.
  fake.call({{"op", "players"}, {"players", {{"pid", 1}}}});
  const auto empty = server.post("/api/heos/discover", {{"ip", "10.77.0.3"}});
  EXPECT_EQ(empty.body, R"({"players":[]})");
  // Player 1 was listed by the successful cases above, so this refusal proves that the empty
  // result replaced the cache.
  EXPECT_EQ(Stand::error_of(server.get("/api/heos/status?pid=1")), "Find your HEOS players again.");

  // A speaker that never answers: the deadline of about 6 s.
  fake.call(
      {{"op", "script"}, {"command", "player/get_players"}, {"replies", {{{"kind", "silent"}}}}});
  const auto started = std::chrono::steady_clock::now();
  const auto silent = server.post("/api/heos/discover", {{"ip", "10.77.0.3"}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(Stand::error_of(silent).starts_with(kUnreachable)) << silent.body;
  // The lower bound shows that the server really waited out its limit and did not fail for another
  // reason; the upper one leaves room for a slow machine.
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 9s);
}

// Runs a plain server process instead of the stand, so there is no player list and the test has to
// log in by itself. The request bodies are well formed, which makes the disabled feature or the
// missing player the reason for each refusal.
TEST_F(Speakers, DisabledServerRefusesEverySpeakerCall) {
  test::ServerProcess server;
  const auto cookie = server.login();
  // The cookie is dereferenced below, so a failed login must end the test here.
  ASSERT_TRUE(cookie);
  const test::Headers headers = {{"Cookie", *cookie}, {"Content-Type", "application/json"}};
  const std::string track(64, 'a');
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    const char* error;
  };
  const Case cases[] = {
      {"POST", "/api/heos/discover", R"({"ip":"10.77.0.3"})", "Enable HEOS on the home Mac first."},
      {"POST", "/api/heos/play", R"({"pid":"1","track":")" + track + R"("})",
       "HEOS is not enabled."},
      {"GET", "/api/heos/status?pid=1", "", "Find your HEOS players again."},
      {"POST", "/api/heos/control", R"({"pid":"1","action":"play"})",
       "Find your HEOS players again."},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.target);
    const auto answer = server.request(item.method, item.target, headers, item.body);
    EXPECT_EQ(answer.status, 400u);
    EXPECT_EQ(Stand::error_of(answer), item.error);
  }
}

// Follows one queue of three tracks from start to stop: the speaker gets a link, reads it, reports
// the end of the track and receives the next link. Afterwards a stale control is ignored and a
// valid stop ends both links.
TEST_F(Speakers, QueuePlaysAdvancesAndStops) {
  FakeSpeaker& fake = speaker("10.77.0.3", false);
  fake.call({{"op", "players"}, {"players", Json::array({{{"pid", 1}, {"name", "Den"}}})}});
  Stand& server =
      stand({{"a.mp3", "plain.mp3"}, {"b.FLAC", "tagged.flac"}, {"c.m4a", "tagged.m4a"}});
  discover("10.77.0.3");
  const auto& tracks = server.tracks();
  const Json queue = Json::array({tracks[0].id, tracks[1].id, tracks[2].id});

  // index and repeat are left out; the answer shows that they default to 0 and off.
  const auto played =
      server.post("/api/heos/play", {{"pid", "1"}, {"track", tracks[0].id}, {"tracks", queue}});
  ASSERT_EQ(played.status, 200u) << played.body;
  const Json first = Json::parse(played.body);
  EXPECT_EQ(first["ok"], true);
  EXPECT_EQ(first["player"], "Den");
  EXPECT_EQ(first["queue"]["index"], 0);
  EXPECT_EQ(first["queue"]["length"], 3);
  EXPECT_EQ(first["queue"]["repeat"], "off");
  EXPECT_EQ(first["queue"]["track"], tracks[0].id);
  // Kept for the controls below. It names the queue and not a track, so it is still valid after
  // the queue has moved on to its second track.
  const std::string version = first["queue"]["version"];

  auto sent = links(fake);
  ASSERT_EQ(sent.size(), 1u);
  // The host has to be an address the speaker can reach, so the link carries one from its own
  // network. The token is 64 lower-case hex digits.
  const std::regex link(R"(http://10\.77\.0\.\d:19474/cast/[0-9a-f]{64}/audio\.mp3)");
  EXPECT_TRUE(std::regex_match(sent[0], link)) << sent[0];

  // The speaker reads the link with ranges; HEAD leaves stream_ready alone.
  const Json head = fetch(fake, sent[0], Json::object(), "HEAD");
  EXPECT_EQ(head["status"], 200);
  // Both ends of a byte range are inclusive, so 0-99 is 100 bytes. The number after the slash in
  // Content-Range is the size of the whole file.
  const Json part = fetch(fake, sent[0], {{"Range", "bytes=0-99"}});
  EXPECT_EQ(part["status"], 206);
  EXPECT_EQ(part["length"], 100);
  const auto size = std::filesystem::file_size(tracks[0].path);
  EXPECT_EQ(part["headers"]["content-range"], "bytes 0-99/" + std::to_string(size));
  EXPECT_EQ(fetch(fake, sent[0])["length"], size);
  // The file part of the path is decoration.
  EXPECT_EQ(fetch(fake, sent[0].substr(0, sent[0].rfind('/')) + "/anything.wav")["length"], size);

  // The monitor subscribes, learns "play", and a stop at the end of the track
  // moves on to the next one with a new link.
  ASSERT_TRUE(fake.wait("events", 1));
  // The stop sent below moves the queue on only if playing was seen before, so the test must not
  // go ahead until the server knows it.
  ASSERT_TRUE(status_until("1", [](const Json& now) { return now["queue"]["state"] == "play"; }));
  bool subscribed = false;
  for (const auto& received : fake.connections()) {
    // Both commands have to arrive on the same connection in this order. By subscribing before
    // asking for the state, the monitor also hears of a change that happens in between.
    subscribed = subscribed || received.starts_with(
                                   "heos://system/register_for_change_events?enable=on\r\n"
                                   "heos://player/get_play_state?pid=1\r\n");
  }
  EXPECT_TRUE(subscribed);
  fake.call(
      {{"op", "event"},
       {"line",
        R"({"heos":{"command":"event/player_state_changed","message":"pid=1&state=stop"}})"}});
  // Waits for the second play_stream command; the first one came from the play request itself.
  ASSERT_TRUE(fake.wait("commands", 2, 20, "heos://browse/play_stream"));
  sent = links(fake);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1], sent[0]);
  // The extension comes from the file name b.FLAC with its capitals kept.
  EXPECT_TRUE(sent[1].ends_with("/audio.FLAC")) << sent[1];
  ASSERT_TRUE(status_until("1", [](const Json& now) { return now["queue"]["index"] == 1; }));

  // A control that names an older queue changes nothing.
  const Json stale = {
      {"pid", "1"}, {"action", "stop"}, {"version", "00000000-0000-4000-8000-000000000000"}};
  // The version is a well-formed UUID, so it passes the syntax check and is turned down only by
  // comparison with the current queue. The answer is still 200, marked as replaced, and the next
  // line shows that the link keeps working.
  EXPECT_EQ(server.post("/api/heos/control", stale).body, R"({"ok":true,"replaced":true})");
  EXPECT_EQ(fetch(fake, sent[1], {{"Range", "bytes=0-0"}})["status"], 206);

  // Stop: the queue is cancelled and every link of it has ended.
  const auto stopped =
      server.post("/api/heos/control", {{"pid", "1"}, {"action", "stop"}, {"version", version}});
  EXPECT_EQ(stopped.body, R"({"ok":true})");
  // The link of the first track is included, although the queue had already moved past it. An
  // ended link gives 400, while a token that was never issued gives 401 further down.
  for (const auto& url : sent) {
    const Json ended = fetch(fake, url);
    EXPECT_EQ(ended["status"], 400);
  }
  const auto direct = fake.call({{"op", "fetch"}, {"url", sent[0]}, {"save", "/dev/null"}});
  EXPECT_EQ(direct["status"], 400);
  const Json after = status("1");
  EXPECT_EQ(after["queue"]["cancelled"], true);
  EXPECT_EQ(after["queue"]["state"], "stop");
  EXPECT_EQ(
      server.post("/api/heos/control", {{"pid", "1"}, {"action", "stop"}, {"version", version}})
          .body,
      R"({"ok":true})");  // the same version names the current, cancelled queue

  // Tokens that were never issued, of any length.
  for (const std::string& token :
       std::vector<std::string>{"abc", std::string(64, '0'), std::string(65, 'f')}) {
    // A token of the right length is refused in the same way as one that is too short or too long.
    const Json expired = fetch(fake, "http://10.77.0.2:19474/cast/" + token + "/audio.mp3");
    EXPECT_EQ(expired["status"], 401);
  }
}

// Sends unusable play requests first and checks that none of them reaches the speaker as a stream.
// Then a valid request is refused by the speaker itself, which leaves a cancelled queue behind.
TEST_F(Speakers, PlayRefusalsAndRejectedStream) {
  FakeSpeaker& fake = speaker("10.77.0.3", false);
  fake.call({{"op", "players"}, {"players", Json::array({{{"pid", 1}, {"name", "Den"}}})}});
  Stand& server = stand({{"a.mp3", "plain.mp3"}, {"b.mp3", "tagged.mp3"}});
  discover("10.77.0.3");
  const std::string a = server.tracks()[0].id;
  const std::string b = server.tracks()[1].id;
  std::string upper = a;
  // toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::string body;
    unsigned status;
    std::string error;
  };
  const std::string kQueue = "Choose a valid queue of up to 10,000 songs.";
  const std::string kPosition = "Choose a position within this song.";
  const std::string kMissing =
      "A queued song is no longer in this library. Refresh your collection.";
  // Values of the right type but outside the rules give 400; a wrong type or a missing track gives
  // 422. A day has 86400 s, so 86401 is the first whole second beyond it. The upper-case id passes
  // the check for hex digits and fails only in the library lookup. An empty error text means that
  // just the status is compared.
  const Case cases[] = {
      {"unknown player", R"({"pid":"2","track":")" + a + R"("})", 400,
       "Find your HEOS players again."},
      {"empty queue", R"({"pid":"1","track":")" + a + R"(","tracks":[]})", 400, kQueue},
      {"index past the end",
       R"({"pid":"1","track":")" + a + R"(","tracks":[")" + a + R"("],"index":1})", 400, kQueue},
      {"track not at index", R"({"pid":"1","track":")" + a + R"(","tracks":[")" + b + R"("]})", 400,
       kQueue},
      {"repeat in capitals", R"({"pid":"1","track":")" + a + R"(","repeat":"ALL"})", 400, kQueue},
      {"short id", R"({"pid":"1","track":"abc"})", 400, kQueue},
      {"upper-case id", R"({"pid":"1","track":")" + upper + R"("})", 400, kMissing},
      {"unknown id", R"({"pid":"1","track":")" + std::string(64, 'e') + R"("})", 400, kMissing},
      {"negative position", R"({"pid":"1","track":")" + a + R"(","position":-1})", 400, kPosition},
      {"position past a day", R"({"pid":"1","track":")" + a + R"(","position":86401})", 400,
       kPosition},
      {"position past the end", R"({"pid":"1","track":")" + a + R"(","position":5.0})", 400,
       kPosition},
      {"position NaN", R"({"pid":"1","track":")" + a + R"(","position":NaN})", 400, ""},
      {"position text", R"({"pid":"1","track":")" + a + R"(","position":"1"})", 422, ""},
      {"negative index", R"({"pid":"1","track":")" + a + R"(","index":-1})", 422, ""},
      {"no track", R"({"pid":"1"})", 422, ""},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    // The body is sent as raw text because NaN is not valid JSON and the JSON library would write
    // null for it.
    const auto answer = server.post_text("/api/heos/play", item.body);
    EXPECT_EQ(answer.status, item.status) << answer.body;
    if (!item.error.empty()) {
      EXPECT_EQ(Stand::error_of(answer), item.error);
    }
  }
  // None of the refused requests may have sent a link to the speaker.
  EXPECT_TRUE(links(fake).empty());

  // The speaker refuses the stream: the answer says so, the new queue is
  // cancelled and its link was withdrawn.
  fake.call({{"op", "script"},
             {"command", "browse/play_stream"},
             {"replies",
              {{{"kind", "lines"},
                {"lines", Json::array({line_of(reply("browse/play_stream", "fail"))})}}}}});
  // The same track may be queued twice. The second entry is there to show that a refusal does not
  // move on to the next track, as only one link is sent.
  const auto refused =
      server.post("/api/heos/play", {{"pid", "1"}, {"track", a}, {"tracks", Json::array({a, a})}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_TRUE(Stand::error_of(refused).starts_with(kRejected)) << refused.body;
  const auto sent = links(fake);
  ASSERT_EQ(sent.size(), 1u);
  // The withdrawn link answers 401, like a token that was never issued, and not 400 as links of a
  // stopped queue do.
  EXPECT_EQ(fetch(fake, sent[0])["status"], 401);
  EXPECT_EQ(status("1")["queue"]["cancelled"], true);
}

// Starting inside a track means the server cannot simply hand out the file: ffmpeg converts it
// from that position on. The test checks the format of this stream, what the status says before
// and after it is read, and the limit on conversions running at once.
TEST_F(Speakers, ResumedStreamIsAacFromFfmpegAndDecodersAreLimited) {
  FakeSpeaker& fake = speaker("10.77.0.3", false);
  fake.call({{"op", "players"}, {"players", Json::array({{{"pid", 1}, {"name", "Den"}}})}});
  // The track has to be longer than the 42.5 s asked for below, or the request would be refused.
  Stand& server = stand({{"long.mp3", "sine:600"}});
  discover("10.77.0.3");
  const std::string id = server.tracks()[0].id;

  const auto played =
      server.post("/api/heos/play", {{"pid", "1"}, {"track", id}, {"position", 42.5}});
  ASSERT_EQ(played.status, 200u) << played.body;
  const Json queue = Json::parse(played.body)["queue"];
  // The stream counts as ready only once the speaker has read from the link, but the start
  // position is reported at once.
  EXPECT_EQ(queue["stream_ready"], false);
  EXPECT_DOUBLE_EQ(queue["position"].get<double>(), 42.5);
  const auto sent = links(fake);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].ends_with("/audio.aac")) << sent[0];

  test::TempDir scratch;
  const std::string saved = (scratch.path() / "resumed.aac").string();
  // The first 64 KiB are enough for ffprobe to recognise the codec, so the speaker need not read
  // the whole track.
  const Json fetched =
      fake.call({{"op", "fetch"}, {"url", sent[0]}, {"save", saved}, {"limit", 65536}});
  ASSERT_EQ(fetched["status"], 200);
  EXPECT_EQ(fetched["headers"]["content-type"], "audio/aac");
  EXPECT_EQ(fetched["headers"]["cache-control"], "private, no-store");
  EXPECT_LT(fetched["first_byte"].get<double>(), 8.0);
  const std::string head = fetched["head"];
  ASSERT_GE(head.size(), 4u);
  // head holds the first bytes as hex digits. The sync word is twelve one bits, which makes three
  // times f.
  EXPECT_EQ(head.substr(0, 3), "fff") << head;  // the ADTS sync word
  // The csv format with p=0 leaves out the section name, so the output is just the codec and a
  // line end. The test needs ffprobe at this path.
  const auto probe = test::run({"/usr/bin/ffprobe", "-v", "error", "-show_entries",
                                "stream=codec_name", "-of", "csv=p=0", saved});
  EXPECT_EQ(probe.out, "aac\n");
  const Json ready = status("1");
  EXPECT_EQ(ready["queue"]["stream_ready"], true);
  // The position may have moved on since the start, so only the lower bound is fixed.
  EXPECT_GE(ready["queue"]["position"].get<double>(), 42.5);

  // Four transcodes at once are the limit; the fifth is refused at once, and
  // one more is served once the four have ended.
  std::thread holders([&] {
    fake.call({{"op", "fetch_many"}, {"url", sent[0]}, {"count", 4}, {"limit", 4096}, {"hold", 4}});
  });
  // Without this wait the fifth request could arrive before all four conversions are running and
  // would then be served.
  ASSERT_TRUE(fake.wait("held", 4, 20));
  const Json busy = fetch(fake, sent[0]);
  // The four reads must be over before the next request, which would otherwise hit the limit too.
  holders.join();
  EXPECT_EQ(busy["status"], 400);
  const Json again = fake.call({{"op", "fetch"}, {"url", sent[0]}, {"limit", 4096}});
  EXPECT_EQ(again["status"], 200);
  // HEAD is answered with 200 and no body on a converted stream as well.
  const Json head_only = fetch(fake, sent[0], Json::object(), "HEAD");
  EXPECT_EQ(head_only["status"], 200);
  EXPECT_EQ(head_only["length"], 0);
}

// The player numbers 12, 123 and 1234 are prefixes of each other, so a search for pid=123 as a
// mere part of the text would react to the wrong player. The test then follows the monitor through
// silence, a divided line and the loss of its connection.
TEST_F(Speakers, MonitorFollowsItsPlayerAndEndsTheQueueWhenTheConnectionCloses) {
  FakeSpeaker& fake = speaker("10.77.0.3", false);
  fake.call({{"op", "players"},
             {"players",
              Json::array({{{"pid", 12}, {"name", "Den"}}, {{"pid", 123}, {"name", "Hall"}}})}});
  // The speaker reports pause at first, so a play meant for another player would show up as a
  // change.
  fake.call({{"op", "state"}, {"state", "pause"}});
  Stand& server = stand({{"a.mp3", "plain.mp3"}});
  discover("10.77.0.3");
  const std::string id = server.tracks()[0].id;
  ASSERT_EQ(server.post("/api/heos/play", {{"pid", "123"}, {"track", id}}).status, 200u);
  ASSERT_TRUE(fake.wait("events", 1));
  ASSERT_TRUE(
      status_until("123", [](const Json& now) { return now["queue"]["state"] == "pause"; }));

  // Silence: a heart beat after 5 s.
  const auto quiet = std::chrono::steady_clock::now();
  ASSERT_TRUE(fake.wait("heartbeats", 1, 10));
  // The clock here starts a little after the last line reached the monitor, so the 5 s of silence
  // can look shorter; 4 s allow for that.
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 4s);

  // Only lines with exactly this player's pid piece count.
  fake.call(
      {{"op", "event"},
       {"line",
        R"({"heos":{"command":"event/player_state_changed","message":"pid=12&state=play"}})"}});
  fake.call(
      {{"op", "event"},
       {"line",
        R"({"heos":{"command":"event/player_state_changed","message":"pid=1234&state=play"}})"}});
  fake.call(
      {{"op", "event"},
       {"line",
        R"({"heos":{"command":"event/player_now_playing_progress","message":"pid=123&cur_pos=700&duration=1000"}})"}});
  // This progress line also serves as a marker: it was sent last on the same connection, so once
  // 700 ms appear as 0.7 the two foreign lines before it have been handled. Only then does
  // checking for pause mean something.
  ASSERT_TRUE(status_until("123", [](const Json& now) { return now["queue"]["position"] == 0.7; }));
  EXPECT_EQ(status("123")["queue"]["state"], "pause");

  // Half a line, a pause past the silence limit, then the rest: one heart beat
  // in between and the line is whole.
  const int beats = fake.call({{"op", "wait"}, {"what", "heartbeats"}, {"count", 0}})["seen"];
  // The speaker is in the middle of a line: it answers the heart beat only after
  // the line is whole.
  fake.call(
      {{"op", "script"}, {"command", "system/heart_beat"}, {"replies", {{{"kind", "silent"}}}}});
  // A whole line for another player first, so that the read that meets the half
  // line starts with it.
  fake.call({{"op", "raw_event"},
             {"data",
              "{\"heos\":{\"command\":\"event/player_state_changed\",\"message\":"
              "\"pid=12&state=stop\"}}\r\n{\"heos\":{\"command\":\"event/player_state_"}});
  // The heart beat that the silence brings is the pause past the limit.
  ASSERT_TRUE(fake.wait("heartbeats", beats + 1, 10));
  // Completes the command name that was cut after player_state_. If the monitor dropped the first
  // half when the silence limit passed, this play would not be recognised.
  fake.call({{"op", "raw_event"}, {"data", "changed\",\"message\":\"pid=123&state=play\"}}\r\n"}});
  ASSERT_TRUE(status_until("123", [](const Json& now) { return now["queue"]["state"] == "play"; }));
  // Still one more than before, so the half line caused a single heart beat.
  EXPECT_EQ(fake.call({{"op", "wait"}, {"what", "heartbeats"}, {"count", 0}})["seen"], beats + 1);

  // The speaker closes the event connection: the queue ends in words, and
  // the monitor does not connect again.
  fake.call({{"op", "close_events"}});
  ASSERT_TRUE(
      status_until("123", [](const Json& now) { return now["queue"]["cancelled"] == true; }));
  // The ended queue stays in the status together with its error text, which tells the user how to
  // go on.
  const Json ended = status("123");
  EXPECT_EQ(ended["queue"]["error"],
            "The speaker connection ended. Press Play to reconnect the queue.");
  EXPECT_EQ(ended["queue"]["state"], "stop");
  // Gives a reconnect time to happen; without the pause the count below could be taken too early.
  std::this_thread::sleep_for(1500ms);
  std::size_t subscriptions = 0;
  for (const auto& received : fake.connections()) {
    subscriptions += received.starts_with("heos://system/register_for_change_events") ? 1 : 0;
  }
  // The single subscription is the one made when the queue started.
  EXPECT_EQ(subscriptions, 1u);
}

// No queue is started here, so each status has to ask the speaker and reports the queue as null.
// The control table then compares the answer to the client with the exact command the speaker
// received.
TEST_F(Speakers, StatusAndControl) {
  FakeSpeaker& fake = speaker("10.77.0.3", false);
  fake.call({{"op", "players"}, {"players", Json::array({{{"pid", -7}, {"name", "Den"}}})}});
  Stand& server = stand({{"a.mp3", "plain.mp3"}});
  discover("10.77.0.3");

  struct StateCase {
    const char* message;
    const char* state;  // nullptr: the invalid-state text
  };
  // The state is found by its name wherever it stands in the message. unknown is shown as loading,
  // while paused, an empty state and a missing one are all refused as invalid.
  const StateCase states[] = {
      {"pid=-7&state=unknown", "loading"},
      {"pid=-7&state=play", "play"},
      {"state=stop&pid=-7", "stop"},
      {"pid=-7&state=paused", nullptr},
      {"pid=-7", nullptr},
      {"pid=-7&state=", nullptr},
  };
  for (const auto& item : states) {
    SCOPED_TRACE(item.message);
    fake.call(
        {{"op", "script"},
         {"command", "player/get_play_state"},
         {"replies",
          {{{"kind", "lines"},
            {"lines",
             Json::array({line_of(reply("player/get_play_state", "success", item.message))})}}}}});
    const auto answer = server.get("/api/heos/status?pid=-7");
    if (item.state) {
      EXPECT_EQ(answer.body,
                std::string(R"({"player":"Den","queue":null,"state":")") + item.state + "\"}");
    } else {
      EXPECT_EQ(Stand::error_of(answer), "The HEOS receiver sent an invalid playback state.");
    }
  }
  // The pid is required; leaving it out gives 400 before any player is looked up.
  EXPECT_EQ(server.get("/api/heos/status").status, 400u);

  struct ControlCase {
    const char* name;
    std::string body;
    unsigned status;
    const char* answer;  // the body, or the error text
    const char* sent;    // the command the speaker got, or nullptr
  };
  // 101 is a readable level outside the range and gives 400, 256 is already refused as malformed
  // input with 422. A stale version is noticed before the action is judged, so skip gives 400 on
  // its own but 200 with such a version. Changing repeat without a queue succeeds and sends
  // nothing.
  const ControlCase controls[] = {
      {"volume 100", R"({"pid":"-7","action":"volume","level":100})", 200, R"({"ok":true})",
       "heos://player/set_volume?pid=-7&level=100\r\n"},
      {"volume 0", R"({"pid":"-7","action":"volume","level":0})", 200, R"({"ok":true})",
       "heos://player/set_volume?pid=-7&level=0\r\n"},
      {"volume 101", R"({"pid":"-7","action":"volume","level":101})", 400, "Volume must be 0–100.",
       nullptr},
      {"volume missing", R"({"pid":"-7","action":"volume"})", 400, "Volume required.", nullptr},
      {"volume 256", R"({"pid":"-7","action":"volume","level":256})", 422, nullptr, nullptr},
      {"volume text", R"({"pid":"-7","action":"volume","level":"x"})", 422, nullptr, nullptr},
      {"pause", R"({"pid":"-7","action":"pause"})", 200, R"({"ok":true})",
       "heos://player/set_play_state?pid=-7&state=pause\r\n"},
      {"repeat capitals", R"({"pid":"-7","action":"repeat","repeat":"All"})", 400,
       "Choose Off, Repeat one or Repeat all.", nullptr},
      {"repeat without a queue", R"({"pid":"-7","action":"repeat","repeat":"all"})", 200,
       R"({"ok":true})", nullptr},
      {"skip", R"({"pid":"-7","action":"skip"})", 400, "Unsupported HEOS control.", nullptr},
      {"skip with a stale version",
       R"({"pid":"-7","action":"skip","version":"6f1c2a9e-4b7d-4c3e-9a1b-2d3e4f5a6b7c"})", 200,
       R"({"ok":true,"replaced":true})", nullptr},
      {"version not a UUID", R"({"pid":"-7","action":"play","version":"v1"})", 422, nullptr,
       nullptr},
      {"unknown player", R"({"pid":"7","action":"play"})", 400, "Find your HEOS players again.",
       nullptr},
  };
  for (const auto& item : controls) {
    SCOPED_TRACE(item.name);
    // Every command opens a connection of its own, so the growth of this number tells whether the
    // speaker was contacted.
    const auto before = fake.connections().size();
    const auto answer = server.post_text("/api/heos/control", item.body);
    EXPECT_EQ(answer.status, item.status) << answer.body;
    // The expected text is the whole body for 200 and the error text for 400; for 422 it is null
    // and only the status counts.
    if (item.answer && item.status == 200) {
      EXPECT_EQ(answer.body, item.answer);
    }
    if (item.answer && item.status == 400) {
      EXPECT_EQ(Stand::error_of(answer), item.answer);
    }
    const auto after = fake.connections();
    if (item.sent) {
      // Has to stop the test on failure, since the next line reads the last connection.
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back(), item.sent);
    } else {
      // Refused or replaced controls, and those without effect, must not reach the speaker.
      EXPECT_EQ(after.size(), before);
    }
  }
}

// Commands reach the speakers one at a time, but a speaker that never answers
// holds no other request past its own limit: a network search that finds two
// silent speakers holds the channel for 6 s each, and meanwhile every request
// that needs the channel gives up at its own 6 s, while status of a playing
// player answers from its queue at once.
TEST_F(Speakers, SilentSpeakersHoldNoOtherRequestPastItsLimit) {
  // With ssdp off the search does not find this speaker; it hears only from the two silent ones.
  FakeSpeaker& good = speaker("10.77.0.3", false);
  good.call(
      {{"op", "players"},
       {"players", Json::array({{{"pid", 1}, {"name", "Den"}}, {{"pid", 2}, {"name", "Hall"}}})}});
  FakeSpeaker& first_mute = speaker("10.77.0.4");
  FakeSpeaker& second_mute = speaker("192.168.7.9");
  for (FakeSpeaker* mute : {&first_mute, &second_mute}) {
    mute->call(
        {{"op", "script"}, {"command", "player/get_players"}, {"replies", {{{"kind", "silent"}}}}});
  }
  Stand& server = stand({{"a.mp3", "plain.mp3"}});
  discover("10.77.0.3");
  // Player 1 gets a queue and player 2 does not. That difference decides below whether a status
  // can be answered without the channel.
  ASSERT_EQ(server.post("/api/heos/play", {{"pid", "1"}, {"track", server.tracks()[0].id}}).status,
            200u);
  ASSERT_TRUE(good.wait("events", 1));
  ASSERT_TRUE(status_until("1", [](const Json& now) { return now["queue"]["state"] == "play"; }));

  // Set after the response has been stored and read by several threads, hence atomic. The response
  // itself is read only after the join.
  std::atomic<bool> searched{false};
  test::HttpResponse search;
  std::thread searching([&] {
    search = server.post("/api/heos/discover", Json::object());
    searched = true;
  });
  // The search has taken the channel once a silent speaker got its question.
  const auto asked = [](const FakeSpeaker& mute) {
    // A timeout of 0 makes this a check that returns at once and does not wait.
    return mute.wait("commands", 1, 0, "heos://player/get_players");
  };
  const auto limit = std::chrono::steady_clock::now() + 20s;
  // Either silent speaker may be asked first, because the order of their answers to the search is
  // not fixed.
  while (!asked(first_mute) && !asked(second_mute) && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(20ms);
  }
  // The loop also ends when its time is up, so the condition is checked once more.
  ASSERT_TRUE(asked(first_mute) || asked(second_mute));
  // Compared again at the end, when all waiting requests have given up.
  const std::size_t connected = good.connections().size();

  const Json playing = status("1");
  // The search is still running, so the status cannot have waited for it to release the channel.
  EXPECT_FALSE(searched);
  EXPECT_EQ(playing["state"], "play");
  EXPECT_EQ(playing["queue"]["state"], "play");

  struct Case {
    const char* name;
    std::function<test::HttpResponse()> send;
  };
  // All four need the channel. The pause goes to player 1, whose status needs no channel, but a
  // control has to reach the speaker even when there is a queue.
  const Case cases[] = {
      {"discover",
       [&] {
         return server.post("/api/heos/discover", {{"ip", "10.77.0.3"}});
       }},
      {"status without a queue", [&] { return server.get("/api/heos/status?pid=2"); }},
      {"control",
       [&] {
         return server.post("/api/heos/control", {{"pid", "1"}, {"action", "pause"}});
       }},
      {"volume",
       [&] {
         return server.post("/api/heos/control",
                            {{"pid", "2"}, {"action", "volume"}, {"level", 5}});
       }},
  };
  // Sized in advance so that each thread writes to its own element and needs no lock.
  std::vector<test::HttpResponse> answers(std::size(cases));
  // char is used because a vector of bool packs several values into one byte, and threads writing
  // neighbouring ones would then race.
  std::vector<char> before_search(std::size(cases), 0);
  std::vector<std::thread> clients;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // i is copied, as the loop changes it while the threads run. The rest is used by reference and
    // outlives the threads, which are joined below.
    clients.emplace_back([&, i] {
      answers[i] = cases[i].send();
      // Noted right after the answer: the two silent speakers hold the search for about 12 s, so a
      // client that gives up after its own 6 s must still find it running.
      before_search[i] = !searched;
    });
  }
  for (auto& client : clients) client.join();
  searching.join();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(answers[i].status, 400u) << answers[i].body;
    EXPECT_TRUE(Stand::error_of(answers[i]).starts_with(kUnreachable)) << answers[i].body;
    EXPECT_TRUE(before_search[i]);
  }
  // Both silent speakers were asked in turn; a request that gave up waiting
  // never reached its speaker later.
  EXPECT_TRUE(asked(first_mute) && asked(second_mute));
  EXPECT_TRUE(Stand::error_of(search).starts_with(kUnreachable)) << search.body;
  // No new connection means that the pause, the volume and the other waiting requests were dropped
  // for good and not sent late.
  EXPECT_EQ(good.connections().size(), connected);

  // The channel is free again.
  EXPECT_EQ(discover("10.77.0.3")["players"].size(), 2u);
  // Player 2 has no queue, so this status has to go through the channel and get an answer from the
  // speaker.
  EXPECT_EQ(status("2")["state"], "play");
}

}  // namespace
