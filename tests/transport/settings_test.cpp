// The relay settings: the rules and messages of their check, their JSON form, and
// the pure halves of the relay's children (the proxy's configuration text and
// both command lines).
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/config.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"
#include "transport/transport.hpp"

namespace {

namespace fs = std::filesystem;
using transport::Settings;

// The whole text is compared, so rewording a message in validate() breaks these tests. This one
// answers a relay with no '@' at all, the empty string included. Once there is an '@', a bad relay
// gets kBadRelay, even when the text is just "@".
constexpr const char* kNoAt = "Relay must be user@hostname.";
constexpr const char* kBadRelay =
    "Relay may contain only a username and hostname or IPv4 address, without options, spaces, "
    "or a port.";
// One message covers an empty, relative or missing path, a folder and a FIFO. A case expecting it
// therefore cannot tell which of these rules refused the file, nor which of the four files it was.
constexpr const char* kChooseFile = "Choose an existing absolute file path.";
constexpr const char* kOwnerOnly = "Private key permissions must be owner-only (chmod 600).";

// What validate() says: "" for success, else the refusal's message.
std::string check(const Settings& settings) {
  // Only transport::Error counts as a refusal. Any other exception passes through here and fails
  // the running test.
  try {
    settings.validate();
    return "";
  } catch (const transport::Error& error) {
    return error.what();
  }
}

// A folder with an owner-only key, a world-readable certificate and the odd
// files the rules must see through.
class RelayFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    file("key", 0600);
    file("cert.pem", 0644);
    file("ca.pem", 0644);
  }

  // The mode is set by chmod after the write, because chmod is not cut down by the umask and so
  // gives exactly the bits asked for. The text is no real key or certificate, so the cases that
  // pass also show that validate() does not need the contents to parse.
  fs::path file(const std::string& name, unsigned mode) {
    const fs::path path = dir_ / name;
    processes::write_text(path, "-----BEGIN NOTHING-----\n");
    ::chmod(path.c_str(), mode);
    return path;
  }

  // The fields are relay, ssh_key, tls_cert, tls_key and client_ca, in that order. Both keys name
  // the same 0600 file, so a case that spoils one of them leaves the other valid.
  Settings valid() const {
    return Settings{"me@relay.example.com", dir_ / "key", dir_ / "cert.pem", dir_ / "key", {}};
  }

  test::TempDir dir_;
};

TEST(RelaySettings, RelayText) {
  struct Case {
    std::string relay;
    const char* message;  // "" passes
  };
  // An '@' splits the two messages: "relay.example.com" has none, while "me@" has one and fails on
  // its empty host. A hyphen is fine inside a name, as in "Tester_1-x", but not at the front of
  // either half. The relay ends up as a bare argument of ssh, which reads a leading hyphen as the
  // start of an option.
  const Case cases[] = {
      {"me@relay.example.com", ""},
      {"me@203.0.113.5", ""},
      {"Tester_1-x@Host-1.lab", ""},
      {"relay.example.com", kNoAt},
      {"", kNoAt},
      {"me@relay.example.com:22", kBadRelay},
      {"me@relay example", kBadRelay},
      {"me @relay", kBadRelay},
      {"-oProxyCommand=sh@relay", kBadRelay},
      {"me@-relay", kBadRelay},
      {"@relay", kBadRelay},
      {"me@", kBadRelay},
      {"@", kBadRelay},
      {"me@relay@other", kBadRelay},
      {"me@[2001:db8::1]", kBadRelay},
      {"m\xC3\xA9@relay", kBadRelay},
      {"me@r\xC3\xA9lay", kBadRelay},
      {"me.name@relay", kBadRelay},  // a dot only in the host
      {"me@relay_1", kBadRelay},     // an underscore only in the user
      {"me@relay\n-oProxyCommand=x", kBadRelay},
  };
  // Only the relay is wrong: the file rules come after it.
  for (const auto& test : cases) {
    SCOPED_TRACE(test.relay);
    EXPECT_EQ(check(Settings{test.relay, "key", "cert", "key", {}}),
              std::string(*test.message ? test.message : kChooseFile));
  }
}

TEST(RelaySettings, EveryCharacterOutsideTheTwoSetsIsRefused) {
  // The ranges are spelled out because isalnum depends on the locale. With an unsigned char, bytes
  // from 0x80 up compare above 'z' and are not negative, so each byte of a UTF-8 letter counts as
  // refused.
  auto allowed = [](unsigned char c, const std::string& extra) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           extra.find(static_cast<char>(c)) != std::string::npos;
  };
  // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
  // never end.
  for (int value = 1; value < 256; ++value) {
    const auto c = static_cast<unsigned char>(value);
    const std::string one(1, static_cast<char>(c));
    // A second '@' is a matter of splitting the text, not of the character sets; RelayText covers
    // it with "me@relay@other".
    if (c == '@') continue;
    SCOPED_TRACE(value);
    // The probe sits between two letters because a hyphen at the front is refused by its own rule.
    // So "a-b@relay" must pass here although "-relay" as a host does not. The user and host sets
    // differ in one character each: '_' passes only in the user and '.' only in the host.
    const std::string in_user = check(Settings{"a" + one + "b@relay", "key", "cert", "key", {}});
    EXPECT_EQ(in_user, allowed(c, "-_") ? kChooseFile : kBadRelay);
    const std::string in_host = check(Settings{"me@a" + one + "b", "key", "cert", "key", {}});
    EXPECT_EQ(in_host, allowed(c, "-.") ? kChooseFile : kBadRelay);
  }
}

TEST_F(RelayFiles, FileRulesInTheirOrder) {
  const fs::path folder = dir_.path();
  // 0640 opens the key to the group alone and 0604 to others alone, so a check that looked at one
  // of the two sets of bits would let one of these files through. 0400 is stricter than 0600 and
  // must pass.
  file("key-0640", 0640);
  file("key-0400", 0400);
  file("key-0604", 0604);
  file("open-target", 0644);
  file("private-target", 0600);
  // The same kind of link passes or fails by the file it leads to: the mode that counts is the
  // target's, not the link's own.
  fs::create_symlink(folder / "open-target", folder / "link-to-open");
  fs::create_symlink(folder / "private-target", folder / "link-to-private");
  // A link can be made without its target. The link itself exists, so only a check that follows it
  // finds nothing there.
  fs::create_symlink(folder / "missing", folder / "dangling");
  // The mode is owner-only, so the refusal must come from the file type. A plain blocking open for
  // reading would wait for a writer and hang the test. The assertion matters because a FIFO that
  // was never made would count as a missing file, get the same message and let its cases pass for
  // the wrong reason.
  ASSERT_EQ(::mkfifo((folder / "fifo").c_str(), 0600), 0);
  fs::create_directory(folder / "folder");
  ::chmod((folder / "folder").c_str(), 0700);

  struct Case {
    const char* name;
    // A lambda without captures converts to this plain function pointer, which is why the folder
    // is handed in as a parameter and not captured.
    void (*change)(Settings&, const fs::path&);
    const char* message;
  };
  // The owner-only message is expected for the two keys alone. The certificate stays at 0644 in
  // the first case, and the CA is read through a link to a 0644 file, and both pass. For these two
  // the path and the file type decide.
  const Case cases[] = {
      {"all valid", [](Settings&, const fs::path&) {}, ""},
      {"keys 0400", [](Settings& s, const fs::path& f) { s.ssh_key = s.tls_key = f / "key-0400"; },
       ""},
      {"keys through links to 0600 files",
       [](Settings& s, const fs::path& f) { s.ssh_key = s.tls_key = f / "link-to-private"; }, ""},
      {"certificate and CA world-readable, CA through a link",
       [](Settings& s, const fs::path& f) { s.client_ca = f / "link-to-open"; }, ""},
      {"ssh key 0640", [](Settings& s, const fs::path& f) { s.ssh_key = f / "key-0640"; },
       kOwnerOnly},
      {"ssh key readable by others",
       [](Settings& s, const fs::path& f) { s.ssh_key = f / "key-0604"; }, kOwnerOnly},
      {"ssh key a link to a 0644 file",
       [](Settings& s, const fs::path& f) { s.ssh_key = f / "link-to-open"; }, kOwnerOnly},
      {"tls key a link to a 0644 file",
       [](Settings& s, const fs::path& f) { s.tls_key = f / "link-to-open"; }, kOwnerOnly},
      {"ssh key relative", [](Settings& s, const fs::path&) { s.ssh_key = "key"; }, kChooseFile},
      {"ssh key empty", [](Settings& s, const fs::path&) { s.ssh_key = ""; }, kChooseFile},
      {"ssh key a folder", [](Settings& s, const fs::path& f) { s.ssh_key = f / "folder"; },
       kChooseFile},
      {"ssh key missing", [](Settings& s, const fs::path& f) { s.ssh_key = f / "missing"; },
       kChooseFile},
      {"ssh key a dangling link",
       [](Settings& s, const fs::path& f) { s.ssh_key = f / "dangling"; }, kChooseFile},
      {"ssh key a FIFO", [](Settings& s, const fs::path& f) { s.ssh_key = f / "fifo"; },
       kChooseFile},
      {"tls key a FIFO", [](Settings& s, const fs::path& f) { s.tls_key = f / "fifo"; },
       kChooseFile},
      {"certificate a FIFO", [](Settings& s, const fs::path& f) { s.tls_cert = f / "fifo"; },
       kChooseFile},
      {"certificate relative", [](Settings& s, const fs::path&) { s.tls_cert = "cert.pem"; },
       kChooseFile},
      {"CA missing", [](Settings& s, const fs::path& f) { s.client_ca = f / "missing"; },
       kChooseFile},
      {"CA a folder", [](Settings& s, const fs::path& f) { s.client_ca = f / "folder"; },
       kChooseFile},
      // The first failing rule decides: ssh key, then TLS key, then certificate, then CA.
      {"ssh key open and TLS key missing",
       [](Settings& s, const fs::path& f) {
         // All rules for the SSH key run before the TLS key is looked at. Were existence checked
         // for every file first and modes afterwards, the missing TLS key would win and the
         // message would be kChooseFile.
         s.ssh_key = f / "key-0640";
         s.tls_key = f / "missing";
       },
       kOwnerOnly},
      {"TLS key open and certificate missing",
       [](Settings& s, const fs::path& f) {
         // The same order one step on: the TLS key's mode is judged before the certificate's
         // existence.
         s.tls_key = f / "key-0640";
         s.tls_cert = f / "missing";
       },
       kOwnerOnly},
      {"certificate missing and CA missing",
       [](Settings& s, const fs::path& f) {
         s.tls_cert = f / "missing";
         s.client_ca = f / "missing";
       },
       kChooseFile},
      {"a bad relay before everything",
       [](Settings& s, const fs::path& f) {
         // The FIFO alone would give kChooseFile, so kBadRelay shows that the relay is checked
         // before any file.
         s.relay = "me@relay:22";
         s.ssh_key = f / "fifo";
       },
       kBadRelay},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Each case starts from a new valid value, so what one case changes does not reach the next.
    Settings settings = valid();
    test.change(settings, folder);
    EXPECT_EQ(check(settings), test.message);
  }
}

// No relay at all is an empty optional in memory and null in JSON, in both directions. A present
// value must be an object with its four required fields.
TEST(RelaySettings, JsonForm) {
  // Other keys are ignored; "client_ca" absent or null is none.
  const auto read = read_transport(nlohmann::ordered_json::parse(
      R"({"extra":1,"tls_key":"/k2","tls_cert":"/c","ssh_key":"/k1","relay":"me@relay"})"));
  // This must stop the test, since reading through an empty optional is undefined.
  ASSERT_TRUE(read);
  EXPECT_EQ(read->relay, "me@relay");
  // The two keys have different values and come in a different order from the struct's, so reading
  // by position or swapping them would show.
  EXPECT_EQ(read->ssh_key, "/k1");
  EXPECT_EQ(read->tls_cert, "/c");
  EXPECT_EQ(read->tls_key, "/k2");
  EXPECT_FALSE(read->client_ca);
  // Comparing the dumped text fixes the order of the fields too, which a comparison of JSON values
  // need not show. A missing CA is written as null, not left out, and the unknown "extra" is not
  // carried over.
  EXPECT_EQ(write_transport(read).dump(),
            R"({"relay":"me@relay","ssh_key":"/k1","tls_cert":"/c","tls_key":"/k2",)"
            R"("client_ca":null})");
  const auto with_ca = read_transport(nlohmann::ordered_json::parse(
      R"({"relay":"a@b","ssh_key":"/k","tls_cert":"/c","tls_key":"/k","client_ca":"/ca"})"));
  ASSERT_TRUE(with_ca && with_ca->client_ca);
  EXPECT_EQ(*with_ca->client_ca, "/ca");
  EXPECT_EQ(write_transport(with_ca)["client_ca"], "/ca");
  EXPECT_FALSE(read_transport(nullptr));
  EXPECT_TRUE(write_transport(std::nullopt).is_null());

  struct Refusal {
    const char* text;
    const char* message;
  };
  // The first four texts each lack one required field. For a field of the wrong type just its name
  // is looked for, so the rest of that message may change freely. An array is refused as a whole
  // and is not read as a list of fields.
  const Refusal refusals[] = {
      {R"({"ssh_key":"/k","tls_cert":"/c","tls_key":"/k"})", "missing field `relay`"},
      {R"({"relay":"a@b","tls_cert":"/c","tls_key":"/k"})", "missing field `ssh_key`"},
      {R"({"relay":"a@b","ssh_key":"/k","tls_key":"/k"})", "missing field `tls_cert`"},
      {R"({"relay":"a@b","ssh_key":"/k","tls_cert":"/c"})", "missing field `tls_key`"},
      {R"({"relay":1,"ssh_key":"/k","tls_cert":"/c","tls_key":"/k"})", "`relay`"},
      {R"({"relay":"a@b","ssh_key":"/k","tls_cert":"/c","tls_key":"/k","client_ca":[]})",
       "`client_ca`"},
      {R"(["a@b"])", "expected struct Settings"},
  };
  for (const auto& refusal : refusals) {
    SCOPED_TRACE(refusal.text);
    try {
      read_transport(nlohmann::ordered_json::parse(refusal.text));
      // This records a failure without leaving the test, so the remaining texts are still tried.
      // The JSON library's own exceptions do not derive from std::runtime_error, so a raw type
      // error for "relay":1 would escape the catch below and fail the test.
      ADD_FAILURE() << "accepted";
    } catch (const std::runtime_error& error) {
      EXPECT_NE(std::string(error.what()).find(refusal.message), std::string::npos) << error.what();
    }
  }
}

// The proxy's configuration, line by line: indent, text, and whether the line
// belongs to the client-certificate block only.
TEST(RelayChildren, ProxyConfigurationTexts) {
  struct Line {
    int indent;
    const char* text;
    bool client_ca_only;
  };
  // Caddy fills each {$NAME} from its process environment when it loads the text, so these names
  // must match the variables that proxy_command sets. The port and loopback address of the site
  // are also the target of the -R forward in tunnel_command; changing one side alone cuts the path
  // from the relay to the proxy.
  const Line lines[] = {
      {0, "# Run this on the HOME Mac. HTTPS terminates here, after the opaque TCP relay.", false},
      {0, "# Supply VORLIN_DOMAIN, VORLIN_TLS_CERT, and VORLIN_TLS_KEY in the process environment.",
       false},
      {0, "{", false},
      {4, "admin off", false},
      {4, "auto_https off", false},
      {4, "servers {", false},
      {8, "protocols h1 h2", false},
      {4, "}", false},
      {0, "}", false},
      {0, "https://{$VORLIN_DOMAIN}:19475 {", false},
      {4, "bind 127.0.0.1", false},
      {4, "tls {$VORLIN_TLS_CERT} {$VORLIN_TLS_KEY} {", false},
      {8, "protocols tls1.2 tls1.3", false},
      {8, "client_auth {", true},
      {12, "mode require_and_verify", true},
      {12, "trust_pool file {$VORLIN_CLIENT_CA}", true},
      {8, "}", true},
      {4, "}", false},
      {4, "header {", false},
      {8, "Strict-Transport-Security \"max-age=31536000\"", false},
      {8, "Referrer-Policy \"no-referrer\"", false},
      {8, "-Server", false},
      {4, "}", false},
      {4, "reverse_proxy 127.0.0.1:19476 {", false},
      {8, "header_up Host {$VORLIN_DOMAIN}", false},
      {8, "header_up X-Forwarded-Proto https", false},
      {8, "header_up -X-Vorlin-Local-Key", false},
      {4, "}", false},
      {0, "}", false},
  };
  // One pass builds both expected texts: every line goes into the text with client certificates,
  // and the four marked lines are left out of the other.
  std::string server_only;
  std::string client_certificates;
  for (const auto& line : lines) {
    const std::string text = std::string(line.indent, ' ') + line.text + "\n";
    client_certificates += text;
    if (!line.client_ca_only) server_only += text;
  }
  EXPECT_EQ(transport::caddyfile(false), server_only);
  EXPECT_EQ(transport::caddyfile(true), client_certificates);
  // The sizes differ by the four marked lines with their indents and line ends: 22 + 36 + 48 + 10
  // = 116, and 675 + 116 = 791. A changed line needs these totals changed as well.
  EXPECT_EQ(transport::caddyfile(false).size(), 675u);
  EXPECT_EQ(transport::caddyfile(true).size(), 791u);
}

TEST(RelayChildren, CommandLines) {
  // The three paths differ, so a key or certificate passed in the wrong place is noticed.
  Settings settings{"me@relay.example.com", "/keys/ssh", "/keys/cert.pem", "/keys/tls", {}};
  const auto proxy = transport::proxy_command("/usr/bin/caddy", "/state/Caddyfile.home",
                                              "music.example.com", settings);
  EXPECT_EQ(proxy.program, "/usr/bin/caddy");
  EXPECT_EQ(proxy.arguments,
            (std::vector<std::string>{"run", "--config", "/state/Caddyfile.home"}));
  using Environment = std::vector<std::pair<std::string, std::string>>;
  // The whole list is compared, so without a CA there must be no fourth variable, not even an
  // empty one.
  EXPECT_EQ(proxy.environment, (Environment{{"VORLIN_DOMAIN", "music.example.com"},
                                            {"VORLIN_TLS_CERT", "/keys/cert.pem"},
                                            {"VORLIN_TLS_KEY", "/keys/tls"}}));
  settings.client_ca = "/keys/ca.pem";
  // The CA variable is added after the other three, and back() relies on that.
  EXPECT_EQ(transport::proxy_command("/c", "/f", "d", settings).environment.back(),
            (std::pair<std::string, std::string>{"VORLIN_CLIENT_CA", "/keys/ca.pem"}));

  const auto tunnel = transport::tunnel_command("/usr/bin/ssh", settings);
  EXPECT_EQ(tunnel.program, "/usr/bin/ssh");
  // Nobody is there to answer a prompt, so BatchMode makes ssh fail instead of asking, and the
  // relay's host key must already be known. ExitOnForwardFailure ends ssh when the relay cannot
  // open the port; otherwise it would stay connected and carry nothing. With 20 seconds between
  // probes and 3 unanswered ones allowed, a dead connection is dropped after about 60 seconds. The
  // relay comes last with no "--" before it, which is why validate() must refuse a leading hyphen.
  EXPECT_EQ(tunnel.arguments, (std::vector<std::string>{"-N",
                                                        "-T",
                                                        "-i",
                                                        "/keys/ssh",
                                                        "-o",
                                                        "BatchMode=yes",
                                                        "-o",
                                                        "IdentitiesOnly=yes",
                                                        "-o",
                                                        "StrictHostKeyChecking=yes",
                                                        "-o",
                                                        "ExitOnForwardFailure=yes",
                                                        "-o",
                                                        "ServerAliveInterval=20",
                                                        "-o",
                                                        "ServerAliveCountMax=3",
                                                        "-o",
                                                        "ConnectTimeout=15",
                                                        "-o",
                                                        "ForwardAgent=no",
                                                        "-R",
                                                        "127.0.0.1:19475:127.0.0.1:19475",
                                                        "me@relay.example.com"}));
  EXPECT_TRUE(tunnel.environment.empty());
}

TEST(RelayChildren, OriginAddress) {
  struct Case {
    const char* origin;
    const char* host;
    unsigned port;
  };
  // An origin without a port gets 443, the default of https. The host comes back without scheme or
  // port, and a punycode name stays as written.
  const Case cases[] = {
      {"https://relay.lab.test", "relay.lab.test", 443},
      {"https://relay.lab.test:8443", "relay.lab.test", 8443},
      {"https://studio.local:19477", "studio.local", 19477},
      {"https://xn--bcher-kva.example", "xn--bcher-kva.example", 443},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.origin);
    const auto address = transport::origin_address(test.origin);
    EXPECT_EQ(address.host, test.host);
    EXPECT_EQ(address.port, test.port);
  }
}

}  // namespace
