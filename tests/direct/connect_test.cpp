// The WebRTC route's records and the checks of descriptions, server lists,
// bodies and device approval.
#include <gtest/gtest.h>

#include <cstdlib>

#include "core/db.hpp"
#include "direct/connect.hpp"
#include "direct/signal/signal.hpp"
#include "support/home.hpp"

namespace {

namespace connect = direct::connect;

// These are 32 pairs in mixed case, so each accepted description also shows that capital and small
// hex digits both pass.
constexpr const char* kFingerprint =
    "a=fingerprint:sha-256 "
    "AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:ab:cd:ef:01:23:45:"
    "67:89";
constexpr const char* kMedia = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";
// This line passes every candidate check: component 1, UDP, a public address, an allowed port and
// a known type.
constexpr const char* kRelay = "a=candidate:1 1 udp 2113937151 192.88.99.10 50000 typ relay";

// A description of the given lines, joined by `separator`.
std::string lines(const std::vector<std::string>& parts, const char* separator = "\r\n") {
  std::string text;
  // The separator follows the last part too, so the text ends with a line break.
  for (const auto& part : parts) text += part + separator;
  return text;
}

// A complete description around the given candidate lines.
std::string description(const std::vector<std::string>& candidates) {
  // Only the media and fingerprint lines plus a candidate are required. The other lines make the
  // text look like a full description, and the check accepts a text without them.
  std::vector<std::string> parts{
      "v=0",  "o=- 1 2 IN IP4 127.0.0.1", "s=-",        "t=0 0",
      kMedia, "c=IN IP4 0.0.0.0",         kFingerprint, "a=setup:actpass"};
  parts.insert(parts.end(), candidates.begin(), candidates.end());
  return lines(parts);
}

// An empty result means the call returned normally. Something thrown that is not a std::exception
// is not caught here and fails the test.
template <class Call>
std::string refusal(Call call) {
  try {
    call();
    return "";
  } catch (const std::exception& error) {
    return error.what();
  }
}

std::string sdp_refusal(const std::string& text) {
  return refusal([&] { connect::validate_sdp(text); });
}

TEST(DescriptionCheck, RefusesEachBadLineWithItsText) {
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  const std::string valid = description({kRelay});
  // The given line is the only candidate, so the outcome depends on it alone.
  auto with = [](const std::vector<std::string>& extra) { return description(extra); };
  // A sha-1 fingerprint is not refused as a line but does not count, which leaves zero where
  // exactly one is needed. With "\r\r\n" only the last "\r" belongs to the break, so the media
  // line keeps the other and no longer matches. The candidate prefix counts as part of the first
  // token, so a line cut after "typ" has seven, one short of the type. The transport may be in
  // capitals, the type may not. Port 80 is a valid number but a refused destination, while 65536
  // and "5x" already fail as numbers.
  const Case cases[] = {
      {"valid", valid, ""},
      {"bare line feeds", lines({kMedia, kFingerprint, kRelay}, "\n"), ""},
      {"mixed breaks, no final break", std::string(kMedia) + "\n" + kFingerprint + "\r\n" + kRelay,
       ""},
      {"two data sections", description({kRelay}) + kMedia + "\r\n",
       "Incomplete connection description"},
      {"audio section", lines({kMedia, "m=audio 9 UDP/TLS/RTP/SAVPF 111", kFingerprint, kRelay}),
       "Only encrypted data channels allowed"},
      {"SCTP without DTLS",
       lines({"m=application 9 SCTP webrtc-datachannel", kFingerprint, kRelay}),
       "Only encrypted data channels allowed"},
      {"stray carriage return ends the media line",
       std::string(kMedia) + "\r\r\n" + kFingerprint + "\r\n" + kRelay + "\r\n",
       "Only encrypted data channels allowed"},
      {"no fingerprint", lines({kMedia, kRelay}), "Incomplete connection description"},
      {"only a sha-1 fingerprint",
       lines({kMedia,
              "a=fingerprint:sha-1 AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01",
              kRelay}),
       "Incomplete connection description"},
      {"two fingerprints", lines({kMedia, kFingerprint, kFingerprint, kRelay}),
       "Incomplete connection description"},
      {"no candidate", lines({kMedia, kFingerprint}), "Incomplete connection description"},
      {"component 2", with({"a=candidate:1 2 udp 1 192.88.99.10 50000 typ relay"}),
       "Unsupported ICE candidate"},
      {"tcp", with({"a=candidate:1 1 tcp 1 192.88.99.10 50000 typ host tcptype passive"}),
       "Unsupported ICE candidate"},
      {"transport in capitals", with({"a=candidate:1 1 UDP 1 192.88.99.10 50000 typ relay"}), ""},
      {"type in capitals", with({"a=candidate:1 1 udp 1 192.88.99.10 50000 typ RELAY"}),
       "Unsupported ICE candidate"},
      {"seven tokens", with({"a=candidate:1 1 udp 1 192.88.99.10 50000 typ"}),
       "Unsupported ICE candidate"},
      {"no typ word", with({"a=candidate:1 1 udp 1 192.88.99.10 50000 type host"}),
       "Unsupported ICE candidate"},
      {"tabs and runs of blanks", with({"a=candidate:1\t1  udp 1 192.88.99.10 50000 typ srflx"}),
       ""},
      {"private host", with({"a=candidate:1 1 udp 1 192.168.1.5 50000 typ host"}),
       "Private or reserved ICE destination rejected"},
      {"port 80", with({"a=candidate:1 1 udp 1 192.88.99.10 80 typ host"}),
       "Private or reserved ICE destination rejected"},
      {"loopback v6", with({"a=candidate:1 1 udp 1 ::1 50000 typ host"}),
       "Private or reserved ICE destination rejected"},
      {"public v6", with({"a=candidate:1 1 udp 1 3fff::10 50000 typ prflx"}), ""},
      {"mDNS name", with({"a=candidate:1 1 udp 1 abc.local 50000 typ host"}), "Invalid IP address"},
      {"port too large", with({"a=candidate:1 1 udp 1 192.88.99.10 65536 typ host"}),
       "Invalid port number"},
      {"port not a number", with({"a=candidate:1 1 udp 1 192.88.99.10 5x typ host"}),
       "Invalid port number"},
  };
  for (const auto& item : cases) {
    // EXPECT lets the remaining cases run after a mismatch, and the name tells which one failed.
    EXPECT_EQ(sdp_refusal(item.text), item.message) << item.name;
  }
}

TEST(DescriptionCheck, FingerprintShapes) {
  // 32 pairs and 31 colons make 95 characters. Cutting three removes the last ":89" and leaves 31
  // pairs.
  const std::string pairs32 =
      "AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:67:89:AB:CD:EF:01:23:45:"
      "67:89";
  struct Case {
    std::string value;
    bool passes;
  };
  // Each refused value differs from the good one in a single way. substr(3) drops "AB:", so "A:"
  // gives a first group of one digit, and "AB-" keeps the length but changes the separator. The
  // trailing blank shows that the value is not trimmed.
  const Case cases[] = {
      {pairs32, true},
      {pairs32.substr(0, pairs32.size() - 3), false},  // 31 pairs
      {pairs32 + ":00", false},                        // 33 pairs
      {pairs32 + " ", false},
      {"A:" + pairs32.substr(3), false},  // a single-digit group
      {"AG" + pairs32.substr(2), false},
      {"AB-" + pairs32.substr(3), false},
  };
  for (const auto& item : cases) {
    // The media and candidate lines are valid, so the fingerprint alone decides. A malformed
    // sha-256 value has its own error text and is not merely left out of the count.
    const std::string text = lines({kMedia, "a=fingerprint:sha-256 " + item.value, kRelay});
    EXPECT_EQ(sdp_refusal(text), item.passes ? "" : "Invalid DTLS fingerprint") << item.value;
  }
}

TEST(DescriptionCheck, StopsAtTheFirstFailingLine) {
  // The audio line comes before the bad fingerprint and the private candidate.
  EXPECT_EQ(sdp_refusal(lines({"m=audio 9 RTP/AVP 0", "a=fingerprint:sha-256 00",
                               "a=candidate:1 1 udp 1 10.0.0.1 50000 typ host"})),
            "Only encrypted data channels allowed");
  // The candidate is refused although no media line has come yet, so lines are judged as they are
  // read and the counts are looked at only afterwards.
  EXPECT_EQ(sdp_refusal(lines({"a=candidate:1 1 udp 1 10.0.0.1 50000 typ host",
                               "a=fingerprint:sha-256 00", kMedia})),
            "Private or reserved ICE destination rejected");
}

TEST(DescriptionCheck, SizeAndCandidateLimits) {
  std::vector<std::string> sixteen;
  // The candidates differ in number and port, 50000 to 50015, so none repeats another.
  for (int i = 0; i < 16; ++i) {
    sixteen.push_back("a=candidate:" + std::to_string(i) + " 1 udp 1 192.88.99.10 " +
                      std::to_string(50000 + i) + " typ host");
  }
  EXPECT_EQ(sdp_refusal(description(sixteen)), "");
  auto seventeen = sixteen;
  // The added line is valid by itself, so only the count of 17 can cause the refusal. It shares
  // its text with the missing parts.
  seventeen.push_back(kRelay);
  EXPECT_EQ(sdp_refusal(description(seventeen)), "Incomplete connection description");

  // Padded with ignored attribute lines to exactly the limit, then one byte over.
  std::string text = description({kRelay});
  const std::string filler = "a=x-filler:";
  // The 2 stands for the closing "\r\n". With a text of 400 bytes and the 11 bytes of the filler
  // name, 15971 letters are added, and 400 + 11 + 15971 + 2 gives 16384.
  text += filler + std::string(16384 - text.size() - filler.size() - 2, 'z') + "\r\n";
  ASSERT_EQ(text.size(), 16384u);
  EXPECT_EQ(sdp_refusal(text), "");
  EXPECT_EQ(sdp_refusal(text + "z"), "Connection description exceeds limit");
  // This text has no media line either, so the size error shows that the length is checked before
  // the lines.
  EXPECT_EQ(sdp_refusal(std::string(16385, '\n')), "Connection description exceeds limit");
}

TEST(PublicDescription, KeepsOnlyPublicUdpCandidatesInCrLfLines) {
  // Candidate 1 is private, 3 has component 2, 4 is TCP, 5 has a name for an address, 6 is
  // loopback, and the empty one has no fields. The filter drops such lines without an error, where
  // validate_sdp would refuse the whole text.
  const std::string input =
      lines({"v=0", kMedia, kFingerprint, "a=candidate:1 1 udp 1 192.168.1.5 50000 typ host",
             "a=candidate:2 1 udp 1 192.88.99.10 50000 typ host",
             "a=candidate:3 2 udp 1 192.88.99.10 50001 typ host",
             "a=candidate:4 1 tcp 1 192.88.99.10 50002 typ host",
             "a=candidate:5 1 udp 1 abc.local 50003 typ host",
             "a=candidate:6 1 udp 1 127.0.0.1 50004 typ host",
             "a=candidate:7 1 UDP 1 3fff::10 +50005 typ relay raddr 10.0.0.1 rport 9",
             "a=candidate:", "a=end-of-candidates"},
            "\n");
  // Kept lines are copied as they stand, including "UDP" and "+50005". The private raddr stays as
  // well, because only the candidate's own address is judged. The input had bare line feeds, and
  // the result has "\r\n" throughout.
  EXPECT_EQ(connect::public_sdp(input),
            lines({"v=0", kMedia, kFingerprint, "a=candidate:2 1 udp 1 192.88.99.10 50000 typ host",
                   "a=candidate:7 1 UDP 1 3fff::10 +50005 typ relay raddr 10.0.0.1 rport 9",
                   "a=end-of-candidates"}));
}

TEST(PublicDescription, FailsWithTheCheckOfItsResult) {
  // Both candidates are filtered out, and the result then fails for having none.
  EXPECT_EQ(refusal([] {
              connect::public_sdp(description({"a=candidate:1 1 udp 1 10.0.0.2 50000 typ host",
                                               "a=candidate:2 1 udp 1 127.0.0.1 50000 typ host"}));
            }),
            "Incomplete connection description");
  std::vector<std::string> seventeen;
  // All 17 are public and pass the filter. The list is not cut to 16, so the check of the result
  // refuses it.
  for (int i = 0; i < 17; ++i) {
    seventeen.push_back("a=candidate:" + std::to_string(i) + " 1 udp 1 192.88.99.10 " +
                        std::to_string(50000 + i) + " typ host");
  }
  EXPECT_EQ(refusal([&] { connect::public_sdp(description(seventeen)); }),
            "Incomplete connection description");
  // The type is checked after the filter, which does not look at it.
  EXPECT_EQ(refusal([] {
              connect::public_sdp(description({"a=candidate:1 1 udp 1 192.88.99.10 50000 typ x"}));
            }),
            "Unsupported ICE candidate");
}

// The provider URLs are built from these two host names, so the tests can compare them with fixed
// text. They are unset afterwards because the environment is shared by the whole process.
class ServerList : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("VORLIN_STUN_HOST", "stun.lab.test", 1);
    ::setenv("VORLIN_TURN_HOST", "turn.lab.test", 1);
  }
  void TearDown() override {
    ::unsetenv("VORLIN_STUN_HOST");
    ::unsetenv("VORLIN_TURN_HOST");
  }
};

TEST_F(ServerList, OnlyTheProviderUrlsWithinTheLimits) {
  const auto urls = connect::provider_urls();
  EXPECT_EQ(urls[0], "stun:stun.lab.test:3478");
  EXPECT_EQ(urls[1], "turn:turn.lab.test:3478?transport=udp");
  EXPECT_EQ(urls[2], "turn:turn.lab.test:443?transport=udp");
  EXPECT_EQ(urls[3], "turns:turn.lab.test:443?transport=tcp");
  // The default is a single STUN entry with no user name or credential. The relay URLs are not in
  // it.
  EXPECT_EQ(connect::default_servers(), (std::vector<connect::IceServer>{{{urls[0]}, "", ""}}));

  // Four URLs are the most one server may have. Three such servers pass below with twelve URLs in
  // total, so the limit applies to each server and not to the sum.
  const connect::IceServer all{{urls.begin(), urls.end()}, "user", "secret"};
  using List = std::vector<connect::IceServer>;
  struct Case {
    const char* name;
    List servers;
    const char* message;
  };
  // A list may hold 0 to 3 servers, each with 1 to 4 URLs and at most 1024 characters of
  // credential; a user name of 1025 is refused as well. A URL must equal a provider URL exactly: a
  // change of case, another port or a missing query is enough to refuse it. The four-server and
  // five-URL cases use approved URLs, so only the count is wrong.
  const Case cases[] = {
      {"empty", {}, ""},
      {"three", {all, all, all}, ""},
      {"four valid servers", {all, all, all, all}, "Too many connection services"},
      {"no url", {{{}, "", ""}}, "Invalid connection service"},
      {"five urls",
       {{{urls[0], urls[1], urls[2], urls[3], urls[0]}, "", ""}},
       "Invalid connection service"},
      {"credential of 1024", {{{urls[1]}, "u", std::string(1024, 'c')}}, ""},
      {"credential of 1025",
       {{{urls[1]}, "u", std::string(1025, 'c')}},
       "Invalid connection service"},
      {"user name of 1025",
       {{{urls[1]}, std::string(1025, 'u'), "c"}},
       "Invalid connection service"},
      {"upper case", {{{"STUN:stun.lab.test:3478"}, "", ""}}, "Unapproved connection service"},
      {"other port", {{{"stun:stun.lab.test:3479"}, "", ""}}, "Unapproved connection service"},
      {"no query", {{{"turn:turn.lab.test:3478"}, "u", "c"}}, "Unapproved connection service"},
      {"another host", {{{"stun:stun.example.org:3478"}, "", ""}}, "Unapproved connection service"},
      // The first server is checked in full before the second is looked at.
      {"bad url before a bad count",
       {{{"stun:x:1"}, "", ""}, {{}, "", ""}},
       "Unapproved connection service"},
      {"bad count before a bad url",
       {{{}, "", ""}, {{"stun:x:1"}, "", ""}},
       "Invalid connection service"},
  };
  for (const auto& item : cases) {
    EXPECT_EQ(refusal([&] { connect::validate_servers(item.servers); }), item.message) << item.name;
  }
}

TEST(SessionMessage, WritesSortedKeysAndReadsStrictly) {
  // The values stand in the order device, challenge, expires, sdp, ice_servers. The array form
  // read further down uses the same order.
  connect::Message message{"mac", std::string(64, 'a'), 1700000000, std::nullopt, std::nullopt};
  // Optional fields that are not set are left out and not written as null.
  EXPECT_EQ(connect::to_json(message), R"({"challenge":")" + std::string(64, 'a') +
                                           R"(","device":"mac","expires":1700000000})");
  message.sdp = "v=0\r\n";
  message.ice_servers = std::vector<connect::IceServer>{{{"stun:s:3478"}, "", ""}};
  const std::string written = connect::to_json(message);
  // The keys inside a server are sorted too. In the raw string "\r\n" is four characters, the
  // escapes that JSON writes for the line break.
  EXPECT_EQ(written, R"({"challenge":")" + std::string(64, 'a') +
                         R"(","device":"mac","expires":1700000000,"ice_servers":[{"credential":"",)"
                         R"("urls":["stun:s:3478"],"username":""}],"sdp":"v=0\r\n"})");
  // Reading the written text back must restore both optional fields unchanged.
  const auto back = connect::read_message(written);
  EXPECT_EQ(back.sdp, message.sdp);
  EXPECT_EQ(back.ice_servers, message.ice_servers);

  struct Case {
    const char* text;
    const char* message;  // a part of the refusal; "" reads
  };
  // A message may also be an array in field order. A server written as an array needs all three
  // items, so one holding only the URLs has "invalid length 1", while the object form may omit the
  // user name and credential. Null counts as absent for sdp and ice_servers but is refused for a
  // user name. Unknown and repeated keys are errors.
  const Case cases[] = {
      {R"({"device":"d","challenge":"c","expires":1})", ""},
      {R"({"device":"d","challenge":"c","expires":1,"sdp":null,"ice_servers":null})", ""},
      {R"(["d","c",1,null,[["stun:s:3478"]]])", "invalid length 1"},
      {R"(["d","c",1,null,[[["stun:s:3478"],"",""]]])", ""},
      {R"({"device":"d","challenge":"c","expires":1,"extra":1})", "unknown field `extra`"},
      {R"({"device":"d","device":"e","challenge":"c","expires":1})", "duplicate field `device`"},
      {R"({"device":"d","challenge":"c"})", "missing field `expires`"},
      {R"({"device":"d","challenge":"c","expires":-1})", "invalid value"},
      {R"({"device":"d","challenge":"c","expires":1,"ice_servers":{}})", "expected a sequence"},
      {R"({"device":"d","challenge":"c","expires":1,"ice_servers":[{"urls":["u"]}]})", ""},
      {R"({"device":"d","challenge":"c","expires":1,"ice_servers":[{"urls":["u"],"username":null}]})",
       "invalid type: null, expected a string for `username`"},
      {R"({"device":"d","challenge":"c","expires":1,"ice_servers":[{"urls":"u"}]})",
       "expected a sequence for `urls`"},
      {R"({"device":"d","challenge":"c","expires":1,"ice_servers":[{"username":"x"}]})",
       "missing field `urls`"},
      {R"({"device":"d","challenge":"c","expires":1,"ice_servers":[{"urls":[1]}]})",
       "expected a string"},
  };
  for (const auto& item : cases) {
    const std::string got = refusal([&] { connect::read_message(item.text); });
    // An empty text is found in any string, so the accepting cases need an exact comparison.
    if (*item.message == '\0') {
      EXPECT_EQ(got, "") << item.text;
    } else {
      EXPECT_NE(got.find(item.message), std::string::npos) << item.text << " -> " << got;
    }
  }
}

TEST_F(ServerList, MessageChecksSessionThenDescriptionThenServers) {
  const std::uint64_t now = direct::now();
  const std::string challenge(64, 'f');
  // The body goes into the envelope as JSON text, so a case passes through writing and reading
  // before the checks. "mac" is the device the caller expects.
  auto check = [](const connect::Message& body) {
    direct::Envelope envelope;
    envelope.body = connect::to_json(body);
    return refusal([&] { connect::message(envelope, "mac"); });
  };
  // 90 s ahead is the furthest expiry that passes; the table refuses 91.
  const connect::Message good{"mac", challenge, now + 90, std::nullopt, std::nullopt};
  EXPECT_EQ(check(good), "");
  struct Case {
    const char* name;
    connect::Message body;
    const char* message;
  };
  // Both values are refused when the session is good, so a case that combines faults shows by its
  // text which check came first.
  const auto bad_sdp = std::optional<std::string>("m=audio 9 RTP/AVP 0\r\n");
  const auto bad_servers = std::optional<std::vector<connect::IceServer>>(
      std::vector<connect::IceServer>{{{"stun:nope:1"}, "", ""}});
  // The expiry must be later than now, so an equal value is refused. The challenge must be exactly
  // 64 lower-case hex digits: 63, 65 and capitals all fail. An empty {} leaves the optional field
  // unset.
  const Case cases[] = {
      {"other device", {"mac2", challenge, now + 60, {}, {}}, "Invalid connection session"},
      {"expires now", {"mac", challenge, now, {}, {}}, "Invalid connection session"},
      {"expires in 91 s", {"mac", challenge, now + 91, {}, {}}, "Invalid connection session"},
      {"63 characters",
       {"mac", challenge.substr(1), now + 60, {}, {}},
       "Invalid connection session"},
      {"65 characters", {"mac", challenge + "f", now + 60, {}, {}}, "Invalid connection session"},
      {"capital hex",
       {"mac", std::string(64, 'F'), now + 60, {}, {}},
       "Invalid connection session"},
      {"session before description",
       {"mac2", challenge, now + 60, bad_sdp, {}},
       "Invalid connection session"},
      {"description before servers",
       {"mac", challenge, now + 60, bad_sdp, bad_servers},
       "Only encrypted data channels allowed"},
      {"servers", {"mac", challenge, now + 60, {}, bad_servers}, "Unapproved connection service"},
      {"good description", {"mac", challenge, now + 60, description({kRelay}), {}}, ""},
  };
  for (const auto& item : cases) EXPECT_EQ(check(item.body), item.message) << item.name;
}

TEST(DeviceApproval, SwitchShutdownRowAndKeyInThatOrder) {
  auth_test::Home home;
  home.exec(
      "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
      "VALUES('mac','Mac','key-1',1,1)");
  auto check = [&](const char* device, const char* key) {
    return refusal([&] { connect::approved(*home, device, key); });
  };
  // The row and key are right at this point, so the switch alone causes the refusal.
  home->config.with([](Config& config) { config.direct_enabled = false; });
  EXPECT_EQ(check("mac", "key-1"), "Remote access is disabled");
  home->config.with([](Config& config) { config.direct_enabled = true; });
  EXPECT_EQ(check("mac", "key-1"), "");
  EXPECT_EQ(check("mac", "key-2"), "Device approval revoked");
  // Only the fact of a failure is checked here. The next line pins its type, a database error and
  // not the revoked text that a wrong key gives.
  EXPECT_NE(check("gone", "key-1"), "");
  EXPECT_THROW(connect::approved(*home, "gone", "key-1"), core::db::Error);
  home->shutdown_requested = true;
  // The device has no row, yet the answer is the disabled text, so the shutdown flag is read
  // before the database. It gives the same text as the switch.
  EXPECT_EQ(check("gone", "key-1"), "Remote access is disabled");
  home->shutdown_requested = false;
}

}  // namespace
