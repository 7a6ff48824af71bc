// Pure rules used by start-up: the public-origin check, the local host-name
// rule and the path helpers.
#include <gtest/gtest.h>
#include <unistd.h>

#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "lan/lan.hpp"
#include "platform/platform.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kNotAnOrigin =
    "Use an HTTPS origin, such as https://music.example.com, with no path or credentials.";
constexpr const char* kAddress = "Use a DNS hostname for passkeys.";

std::string validate(const std::string& text) {
  try {
    return "ok " + auth::validate_origin(text);
  } catch (const std::invalid_argument& error) {
    return error.what();
  }
}

TEST(ValidateOrigin, AcceptsAndReducesHttpsOrigins) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://music.example.com", "https://music.example.com"},
      {"https://music.example.com/", "https://music.example.com"},
      {"https://music.example.com:443/", "https://music.example.com"},
      {"https://music.example.com:8443", "https://music.example.com:8443"},
      {"HTTPS://Music.EXAMPLE.com", "https://music.example.com"},
      {"  https://music.example.com/\n", "https://music.example.com"},
      {"https://host.local:19477", "https://host.local:19477"},
      {"https://bücher.example", "https://xn--bcher-kva.example"},
      {"https://music.example.com/.", "https://music.example.com"},
      {"https://:@music.example.com", "https://music.example.com"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(validate(input), std::string("ok ") + expected);
  }
}

TEST(ValidateOrigin, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://music.example.com", kNotAnOrigin},
      {"wss://music.example.com", kNotAnOrigin},
      {"mailto:me@example.com", kNotAnOrigin},
      {"https://music.example.com/library", kNotAnOrigin},
      {"https://music.example.com//", kNotAnOrigin},
      {"https://music.example.com/?", kNotAnOrigin},
      {"https://music.example.com/?a=1", kNotAnOrigin},
      {"https://music.example.com#top", kNotAnOrigin},
      {"https://user@music.example.com", kNotAnOrigin},
      {"https://user:secret@music.example.com", kNotAnOrigin},
      {"https://192.168.1.5", kAddress},
      {"https://127.1/", kAddress},
      {"https://0x7f000001", kAddress},
      {"https://[::1]:8443", kAddress},
      {"https://[::ffff:127.0.0.1]", kAddress},
      {"music.example.com", "relative URL without a base"},
      {"https://", "empty host"},
      {"https://music.example.com:99999", "invalid port number"},
      {"https://music.example.com:4a", "invalid port number"},
      {"https://1.2.3.4.5", "invalid IPv4 address"},
      {"https://[::1", "invalid IPv6 address"},
      {"https://exa mple.com", "invalid domain character"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(validate(input), expected);
  }
}

TEST(LanHost, HostRule) {
  const std::string long_label(63, 'a');
  const std::pair<std::string, bool> cases[] = {
      {"a.local", true},
      {"studio-mac.local", true},
      {"Studio-Mac.local", true},
      {"my.home.local", true},
      {long_label + ".local", true},
      {long_label + "a.local", false},
      {".local", false},
      {"local", false},
      {"host.LOCAL", false},
      {"host.Local", false},
      {"a..local", false},
      {".a.local", false},
      {"-host.local", false},
      {"host-.local", false},
      {"ho_st.local", false},
      {"host.local.", false},
      {"host.example", false},
      {std::string(250, 'a') + ".local", false},
  };
  for (const auto& [host, valid] : cases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(lan::valid_host(host), valid);
  }
}

TEST(Platform, PathComparisons) {
  EXPECT_TRUE(platform::same_path("/a/b/", "/a/b"));
  EXPECT_TRUE(platform::same_path("/a/./b", "/a/b"));
  EXPECT_FALSE(platform::same_path("/a/b/..", "/a"));
  EXPECT_FALSE(platform::same_path("/a/bc", "/a/b"));
  EXPECT_TRUE(platform::is_within("/a/b/c", "/a/b"));
  EXPECT_TRUE(platform::is_within("/a/b", "/a/b/"));
  EXPECT_FALSE(platform::is_within("/a/bc", "/a/b"));
  EXPECT_FALSE(platform::is_within("/a", "/a/b"));
}

TEST(Platform, ContentDirectoryRefusesMovedFolders) {
  test::TempDir scratch;
  fs::create_directory(scratch / "music");
  fs::create_directory_symlink(scratch / "music", scratch / "link");

  const int descriptor = platform::content_directory((scratch / "music").string() + "/");
  EXPECT_GE(descriptor, 0);
  ::close(descriptor);
  try {
    platform::content_directory(scratch / "link");
    ADD_FAILURE() << "a folder reached through a link was opened";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::permission_denied);
    EXPECT_NE(std::string(error.what()).find("Selected folder moved or became a symlink"),
              std::string::npos);
  }
  try {
    platform::recheck_folder(scratch / "gone");
    ADD_FAILURE() << "a missing folder passed";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), std::errc::no_such_file_or_directory);
  }
}

}  // namespace
