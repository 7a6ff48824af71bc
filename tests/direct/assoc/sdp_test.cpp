// Our data-channel descriptions: written, read back, and refused when unusable.
#include <gtest/gtest.h>

#include "direct/assoc/sdp.hpp"

namespace {

namespace assoc = direct::assoc;

// These tests write a data-channel description to text, read it back, and check the exact message
// for each text the reader must refuse. One valid description feeds the writer, and the tests
// derive other inputs from the written text by replacing or appending lines, so a refused text
// usually differs from an accepted one in a single respect. A browser-style answer is spelled out
// by hand because it orders its lines differently. The last test covers how the two setup values
// decide which side is the DTLS client.
assoc::Description sample() {
  assoc::Description description;
  description.session_id = 4611686018427387903ULL;
  description.ice_ufrag = "Ufra";
  description.ice_pwd = "a-password-of-22-chars";
  for (std::size_t i = 0; i < description.fingerprint.size(); ++i) {
    // Gives 32 different bytes, from 0x01 at index 0 to 31 * 8 + 1 = 249 = 0xF9 at index 31, so a
    // swapped or dropped byte shows up in the comparison.
    description.fingerprint[i] = static_cast<std::uint8_t>(i * 8 + 1);
  }
  description.candidates = {"a=candidate:1 1 UDP 2013266431 192.88.99.10 50000 typ host",
                            "a=candidate:2 1 UDP 1006632959 192.88.99.20 50001 typ relay raddr "
                            "0.0.0.0 rport 0"};
  return description;
}

// Turns the result into a string the case table can compare: empty means the text was accepted.
// Only assoc::Error is caught, so another exception type escapes and fails the test.
std::string refusal(std::string_view text) {
  try {
    assoc::read_description(text);
    return "";
  } catch (const assoc::Error& error) {
    return error.what();
  }
}

// The written description with every "from" replaced by "to".
std::string edited(std::string text, const std::string& from, const std::string& to) {
  // The search resumes behind the inserted text. Some callers pass a replacement that contains the
  // searched text, such as new candidate lines followed by a=end-of-candidates, and searching from
  // the same place again would never end.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

TEST(Description, WritesTheOneNonTrickleSection) {
  const std::string text = assoc::write_description(sample());
  EXPECT_EQ(text,
            "v=0\r\n"
            "o=- 4611686018427387903 2 IN IP4 127.0.0.1\r\n"
            "s=-\r\n"
            "t=0 0\r\n"
            "a=group:BUNDLE 0\r\n"
            "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
            "c=IN IP4 0.0.0.0\r\n"
            "a=ice-ufrag:Ufra\r\n"
            "a=ice-pwd:a-password-of-22-chars\r\n"
            "a=fingerprint:sha-256 01:09:11:19:21:29:31:39:41:49:51:59:61:69:71:79:81:89:91:99:"
            "A1:A9:B1:B9:C1:C9:D1:D9:E1:E9:F1:F9\r\n"
            "a=setup:actpass\r\n"
            "a=mid:0\r\n"
            "a=sctp-port:5000\r\n"
            "a=max-message-size:262144\r\n"
            "a=candidate:1 1 UDP 2013266431 192.88.99.10 50000 typ host\r\n"
            "a=candidate:2 1 UDP 1006632959 192.88.99.20 50001 typ relay raddr 0.0.0.0 rport 0\r\n"
            "a=end-of-candidates\r\n");
  EXPECT_EQ(text.find("trickle"), std::string::npos);
}

TEST(Description, ReadsBackWhatItWritesWhateverTheLineBreaks) {
  const assoc::Description written = sample();
  const std::string text = assoc::write_description(written);
  // CR LF, bare LF, and a mix of both with no final break.
  std::string mixed = edited(text, "\r\n", "\n");
  // Here n counts line feeds, and those with an even n get a CR put back, so breaks alternate
  // between CR LF and bare LF. The increment inside insert moves to the shifted line feed, and the
  // one in the loop header steps past it.
  for (std::size_t at = 0, n = 0; (at = mixed.find('\n', at)) != std::string::npos; ++at, ++n) {
    if (n % 2 == 0) mixed.insert(at++, "\r");
  }
  // Drops only the last line feed. The sample has 17 lines, so the last one has n = 16 and was
  // given a CR, which stays at the end of the text.
  mixed.pop_back();
  for (const std::string& form : {text, edited(text, "\r\n", "\n"), mixed}) {
    const auto read = assoc::read_description(form);
    EXPECT_EQ(read.session_id, written.session_id);
    EXPECT_EQ(read.ice_ufrag, written.ice_ufrag);
    EXPECT_EQ(read.ice_pwd, written.ice_pwd);
    EXPECT_EQ(read.fingerprint, written.fingerprint);
    EXPECT_EQ(read.setup, assoc::Setup::kActpass);
    EXPECT_EQ(read.mid, "0");
    EXPECT_EQ(read.sctp_port, 5000);
    EXPECT_EQ(read.max_message_size, 262144u);
    EXPECT_EQ(read.candidates, written.candidates);
  }
}

TEST(Description, ReadsABrowserAnswer) {
  // Session-level fingerprint, lower-case hex, no max-message-size.
  const std::string text =
      "v=0\r\no=- 81726354 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
      "a=fingerprint:sha-256 "
      "0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:e8:f9:0a:1b:2c:3d:4e:5f:60:71:82:93:a4:b5:c6:d7:"
      "e8:f9\r\n"
      "a=group:BUNDLE 0\r\na=extmap-allow-mixed\r\na=msid-semantic: WMS\r\n"
      "m=application 50000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 192.88.99.30\r\n"
      "a=candidate:3 1 udp 2122260223 192.88.99.30 50000 typ host generation 0 network-id 1\r\n"
      "a=ice-ufrag:xYz1\r\na=ice-pwd:0123456789abcdefghijkl\r\na=ice-options:trickle\r\n"
      "a=setup:active\r\na=mid:0\r\na=sctp-port:5000\r\n";
  const auto read = assoc::read_description(text);
  EXPECT_EQ(read.fingerprint[0], 0x0a);
  EXPECT_EQ(read.fingerprint[31], 0xf9);
  EXPECT_EQ(read.setup, assoc::Setup::kActive);
  // The text has no a=max-message-size line, so this is the value the reader supplies itself.
  EXPECT_EQ(read.max_message_size, 65536u);
  ASSERT_EQ(read.candidates.size(), 1u);
  EXPECT_TRUE(read.candidates[0].ends_with("network-id 1"));
  EXPECT_TRUE(assoc::dtls_client(assoc::Setup::kActive, assoc::Setup::kActpass));
  // The first argument is our own setup and the second the peer's. A peer that answers active is
  // the DTLS client, so we are not.
  EXPECT_FALSE(assoc::dtls_client(assoc::Setup::kActpass, read.setup));
}

TEST(Description, RefusesUnusableInput) {
  const std::string text = assoc::write_description(sample());
  std::string candidates;
  for (int i = 0; i < 14; ++i) {  // and the sample's two
    candidates +=
        "a=candidate:9 1 udp 1 192.88.99.10 " + std::to_string(40000 + i) + " typ host\r\n";
  }
  const std::string sixteen =
      edited(text, "a=end-of-candidates", candidates + "a=end-of-candidates");
  // The fixed parts "a=x:" and CR LF take 6 bytes, so text and filler together are exactly 16384
  // bytes. The next case adds one more byte to cross the limit.
  const std::string filler = "a=x:" + std::string(16384 - text.size() - 6, 'z') + "\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* message;
  };
  // An empty message marks a text that must be accepted. These cases sit right at a limit, 16384
  // bytes or 16 candidates, next to a case one past it.
  const Case cases[] = {
      {"16384 bytes", text + filler, ""},
      {"16385 bytes", text + filler + "z", "Description too long"},
      {"two sections", text + "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "Description has more than one section"},
      {"no section", edited(text, "m=application", "x=application"),
       "Description has no data-channel section"},
      {"audio",
       edited(text, "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "m=audio 9 RTP/AVP 0"),
       "Description has a section other than data channels"},
      {"no fingerprint", edited(text, "a=fingerprint:sha-256", "a=fingerprint:sha-1"),
       "Description has no SHA-256 fingerprint"},
      {"short fingerprint", edited(text, ":F9\r\n", "\r\n"),
       "Description has an invalid fingerprint"},
      {"second, different fingerprint",
       text + "a=fingerprint:sha-256 " +
           "00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:"
           "00:00:00:00\r\n",
       "Description has two fingerprints"},
      {"16 candidates", sixteen, ""},
      {"17 candidates",
       edited(sixteen, "a=end-of-candidates",
              "a=candidate:9 1 udp 1 192.88.99.10 39999 typ host\r\na=end-of-candidates"),
       "Description has more than 16 candidates"},
      {"no ICE password", edited(text, "a=ice-pwd:", "a=ice-pw:"),
       "Description has no ICE credentials"},
      {"no role", edited(text, "a=setup:actpass\r\n", ""), "Description has no DTLS role"},
      {"unknown role", edited(text, "a=setup:actpass", "a=setup:holdconn"),
       "Description has an unknown DTLS role"},
      {"SCTP port 0", edited(text, "a=sctp-port:5000", "a=sctp-port:0"),
       "Description has an invalid SCTP port"},
      {"SCTP port 70000", edited(text, "a=sctp-port:5000", "a=sctp-port:70000"),
       "Description has an invalid SCTP port"},
      {"empty", "", "Description has no data-channel section"},
      {"garbage", std::string(3000, '\0'), "Description has no data-channel section"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the name tells
  // which one failed.
  for (const auto& item : cases) EXPECT_EQ(refusal(item.text), item.message) << item.name;
}

TEST(Description, RoleFromBothSetups) {
  using assoc::Setup;
  EXPECT_FALSE(assoc::dtls_client(Setup::kActpass, Setup::kActive));
  EXPECT_TRUE(assoc::dtls_client(Setup::kActpass, Setup::kPassive));
  EXPECT_TRUE(assoc::dtls_client(Setup::kActive, Setup::kActpass));
  EXPECT_FALSE(assoc::dtls_client(Setup::kPassive, Setup::kActpass));
  // With actpass on both sides nobody has chosen, and with active on both sides each wants to be
  // the client. Neither pair yields a role, so both must throw.
  EXPECT_THROW(assoc::dtls_client(Setup::kActpass, Setup::kActpass), assoc::Error);
  EXPECT_THROW(assoc::dtls_client(Setup::kActive, Setup::kActive), assoc::Error);
}

}  // namespace
