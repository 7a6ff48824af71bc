#include "app/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kKey(64, 'a');
const std::string kMinimal = R"({"password":"p","local_key":"k","roots":["/music"]})";

std::string message_of(const std::string& text) {
  try {
    Config::parse(text);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(Config, FreshRecordHasRandomSecretsAndDefaults) {
  const Config config = Config::fresh();
  EXPECT_TRUE(std::regex_match(config.password, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(config.local_key, std::regex("[0-9a-f]{64}")));
  EXPECT_NE(config.password, config.local_key);
  EXPECT_TRUE(std::regex_match(
      config.owner_id,
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(config.owner_id, Config::fresh().owner_id);
  EXPECT_TRUE(config.roots.empty() && config.video_roots.empty() && config.photo_roots.empty() &&
              config.file_roots.empty());
  EXPECT_FALSE(config.public_origin || config.transport || config.artwork.tmdb_token);
  EXPECT_FALSE(config.artwork.music || config.artwork.movies || config.direct_enabled);
}

TEST(Config, WritesElevenKeysInOrderWithTwoSpaceIndent) {
  Config config;
  config.password = "p";
  config.local_key = "k";
  config.roots = {"/music/a", "/music/b"};
  config.owner_id = "0b6c3f1e-3d1c-4d7e-9a55-0f3c2a1b4c5d";
  config.transport =
      transport::Settings{"me@relay.example", "/keys/ssh", "/keys/cert.pem", "/keys/key.pem", {}};
  EXPECT_EQ(config.serialize(), R"({
  "password": "p",
  "local_key": "k",
  "roots": [
    "/music/a",
    "/music/b"
  ],
  "video_roots": [],
  "photo_roots": [],
  "file_roots": [],
  "public_origin": null,
  "transport": {
    "relay": "me@relay.example",
    "ssh_key": "/keys/ssh",
    "tls_cert": "/keys/cert.pem",
    "tls_key": "/keys/key.pem",
    "client_ca": null
  },
  "owner_id": "0b6c3f1e-3d1c-4d7e-9a55-0f3c2a1b4c5d",
  "artwork": {
    "music": false,
    "movies": false,
    "contact": "",
    "tmdb_token": null
  },
  "direct_enabled": false
})");
  // What is written reads back to the same text.
  EXPECT_EQ(Config::parse(config.serialize()).serialize(), config.serialize());
}

TEST(Config, ReaderDefaultsAndNormalForms) {
  const Config minimal = Config::parse(kMinimal);
  EXPECT_EQ(minimal.password, "p");
  EXPECT_EQ(minimal.roots, std::vector<fs::path>{"/music"});
  EXPECT_TRUE(std::regex_match(minimal.owner_id, std::regex("[0-9a-f-]{36}")));
  EXPECT_FALSE(minimal.transport);

  const Config full = Config::parse(
      R"({"password":"p","local_key":"k","roots":[],"transport":null,"public_origin":null,)"
      R"("owner_id":"{0B6C3F1E-3D1C-4D7E-9A55-0F3C2A1B4C5D}","unknown":{"a":1,"a":2},)"
      R"("unknown":3,"artwork":{"music":true,"extra":0},"direct_enabled":true})");
  EXPECT_FALSE(full.transport);
  EXPECT_FALSE(full.public_origin);
  EXPECT_EQ(full.owner_id, "0b6c3f1e-3d1c-4d7e-9a55-0f3c2a1b4c5d");
  EXPECT_TRUE(full.artwork.music);
  EXPECT_FALSE(full.artwork.movies);
  EXPECT_TRUE(full.direct_enabled);
  EXPECT_EQ(full.serialize().find("unknown"), std::string::npos);
  EXPECT_EQ(Config::parse(R"({"password":"p","local_key":"k","roots":[],)"
                          R"("owner_id":"0b6c3f1e3d1c4d7e9a550f3c2a1b4c5d"})")
                .owner_id,
            "0b6c3f1e-3d1c-4d7e-9a55-0f3c2a1b4c5d");
}

TEST(Config, ReaderRefusals) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // a part of the error text
  };
  const Case cases[] = {
      {"missing roots", R"({"password":"p","local_key":"k"})", "missing field `roots`"},
      {"missing password", R"({"local_key":"k","roots":[]})", "missing field `password`"},
      {"duplicate key", R"({"password":"p","password":"q","local_key":"k","roots":[]})",
       "duplicate field `password`"},
      {"duplicate artwork key",
       R"({"password":"p","local_key":"k","roots":[],"artwork":{"music":true,"music":false}})",
       "duplicate field `music`"},
      {"roots not a list", R"({"password":"p","local_key":"k","roots":"/music"})", "roots"},
      {"path not a string", R"({"password":"p","local_key":"k","roots":[1]})", "roots"},
      {"flag not a boolean", R"({"password":"p","local_key":"k","roots":[],"direct_enabled":1})",
       "direct_enabled"},
      {"owner not a UUID", R"({"password":"p","local_key":"k","roots":[],"owner_id":"me"})",
       "owner_id"},
      {"transport not an object", R"({"password":"p","local_key":"k","roots":[],"transport":3})",
       "transport"},
      {"transport without relay",
       R"({"password":"p","local_key":"k","roots":[],"transport":{"ssh_key":"/k","tls_cert":"/c",)"
       R"("tls_key":"/k"}})",
       "missing field `relay`"},
      {"transport path not a string",
       R"({"password":"p","local_key":"k","roots":[],"transport":{"relay":"a@b","ssh_key":1,)"
       R"("tls_cert":"/c","tls_key":"/k"}})",
       "ssh_key"},
      {"duplicate transport key",
       R"({"password":"p","local_key":"k","roots":[],"transport":{"relay":"a@b","relay":"c@d",)"
       R"("ssh_key":"/k","tls_cert":"/c","tls_key":"/k"}})",
       "duplicate field `relay`"},
      {"not an object", "[]", "expected struct Config"},
      {"bad syntax", R"({"password":"p",)", "parse error"},
      {"text after the object", kMinimal + " x", "parse error"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_NE(message_of(test.text).find(test.message), std::string::npos) << message_of(test.text);
  }
}

TEST(Config, SaveCreatesAFreshPrivateFileAndNeverFollowsALink) {
  test::TempDir scratch;
  const fs::path state = scratch / "state";
  fs::create_directory(state);
  // A wider leftover temporary file, and then a link planted in its place.
  processes::write_text(state / "config.tmp", "old");
  ::chmod((state / "config.tmp").c_str(), 0666);
  Config config = Config::parse(kMinimal);
  save_config(state, config);
  EXPECT_EQ(processes::mode_of(state / "config.json"), 0600u);
  EXPECT_FALSE(fs::exists(state / "config.tmp"));

  processes::write_text(scratch / "outside", "untouched");
  fs::create_symlink(scratch / "outside", state / "config.tmp");
  config.direct_enabled = true;
  save_config(state, config);
  EXPECT_EQ(processes::read_text(scratch / "outside"), "untouched");
  EXPECT_EQ(processes::read_text(state / "config.json"), config.serialize());
  EXPECT_EQ(processes::mode_of(state / "config.json"), 0600u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(state / "config.tmp")));
}

TEST(Config, FailedSaveKeepsThePreviousFile) {
  test::TempDir scratch;
  Config config = Config::parse(kMinimal);
  save_config(scratch.path(), config);
  const std::string before = processes::read_text(scratch / "config.json");
  config.roots.push_back(std::string("/music/\xff"));  // not UTF-8: cannot be written
  EXPECT_ANY_THROW(save_config(scratch.path(), config));
  EXPECT_EQ(processes::read_text(scratch / "config.json"), before);
}

}  // namespace
