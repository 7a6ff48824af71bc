#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "covers/covers.hpp"
#include "covers/handlers.hpp"
#include "support/covers.hpp"

namespace {

using artwork_test::TestApp;

struct Answer {
  unsigned status = 0;
  std::string body;  // the JSON answer, or the error's message
};

class ArtworkSettings : public ::testing::Test {
 protected:
  core::http::Request request(const std::string& body, bool owner = true) {
    core::http::Request request;
    request.method = boost::beast::http::verb::post;
    request.headers.set("content-type", "application/json");
    if (owner) request.headers.set("x-vorlin-local-key", home.app->config.lock()->local_key);
    request.body = body;
    return request;
  }

  Answer call(AppHandler handler, const std::string& body, bool owner = true) {
    const artwork_test::Answer answer = artwork_test::call(handler, home.app, request(body, owner));
    return {answer.status, answer.body};
  }

  Answer configure(const nlohmann::json& body, bool owner = true) {
    return call(covers::configure, body.dump(), owner);
  }
  nlohmann::json settings() {
    const Answer answer = call(covers::settings, "");
    EXPECT_EQ(answer.status, 200u);
    return nlohmann::json::parse(answer.body);
  }
  covers::Settings stored() { return home.app->config.lock()->artwork; }

  TestApp home;
};

constexpr const char* kContactInvalid = "Use a valid contact email or project URL for MusicBrainz.";
constexpr const char* kContactMissing =
    "MusicBrainz requires a contact email or project URL in its application identification.";
constexpr const char* kTokenInvalid = "Use the TMDB API Read Access Token.";
constexpr const char* kTokenMissing = "Movie lookup needs your TMDB API Read Access Token.";

TEST_F(ArtworkSettings, Validation) {
  struct Case {
    const char* name;
    nlohmann::json body;
    unsigned status;
    const char* message;
  };
  const auto body = [](bool music, bool movies, const std::string& contact) {
    return nlohmann::json{{"music", music}, {"movies", movies}, {"contact", contact}};
  };
  auto with_token = [&](nlohmann::json value, nlohmann::json token) {
    value["tmdb_token"] = token;
    return value;
  };
  const Case cases[] = {
      {"music with an e-mail contact", body(true, false, "me@example.com"), 200, nullptr},
      {"music with a project URL", body(true, false, "https://example.com/p"), 200, nullptr},
      {"music off with an empty contact", body(false, false, ""), 200, nullptr},
      {"music with an empty contact", body(true, false, ""), 400, kContactMissing},
      {"music with a plain http URL", body(true, false, "http://example.com"), 400,
       kContactMissing},
      {"music with HTTPS in capitals", body(true, false, "HTTPS://example.com"), 400,
       kContactMissing},
      {"contact of 200 bytes", body(false, false, std::string(200, 'a')), 200, nullptr},
      {"contact of 201 bytes", body(false, false, std::string(201, 'a')), 400, kContactInvalid},
      {"contact with a line break", body(false, false, "me@example.com\n"), 400, kContactInvalid},
      {"contact with a C1 control", body(false, false, "me\xC2\x85@example.com"), 400,
       kContactInvalid},
      {"movies without a token", body(false, true, ""), 400, kTokenMissing},
      {"movies with a token", with_token(body(false, true, ""), "abc.def-123"), 200, nullptr},
      {"token with an inner space", with_token(body(false, true, ""), "abc def"), 400,
       kTokenInvalid},
      {"token with a trailing line break", with_token(body(false, false, ""), "abc\n"), 400,
       kTokenInvalid},
      {"token with a no-break space", with_token(body(false, false, ""), "abc\xC2\xA0"), 400,
       kTokenInvalid},
      {"token of 4097 bytes", with_token(body(false, false, ""), std::string(4097, 't')), 400,
       kTokenInvalid},
      {"token of 4096 bytes", with_token(body(false, false, ""), std::string(4096, 't')), 200,
       nullptr},
      {"missing contact", nlohmann::json{{"music", false}, {"movies", false}}, 422, nullptr},
      {"token of the wrong type", with_token(body(false, false, ""), 5), 422, nullptr},
  };
  for (const Case& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    // Every case starts from the defaults.
    home.app->config.lock()->artwork = covers::Settings{};
    const Answer answer = configure(test_case.body);
    EXPECT_EQ(answer.status, test_case.status);
    if (test_case.message) {
      EXPECT_EQ(answer.body, test_case.message);
    }
    if (test_case.status == 200) {
      EXPECT_EQ(answer.body, "{\"ok\":true}");
    } else {
      EXPECT_EQ(stored().contact, "");  // a refusal changes nothing
    }
  }
}

TEST_F(ArtworkSettings, TokenIsKeptClearedAndNeverShown) {
  ASSERT_EQ(configure({{"music", true},
                       {"movies", true},
                       {"contact", "me@example.com"},
                       {"tmdb_token", "secret-token"}})
                .status,
            200u);
  EXPECT_EQ(settings(), (nlohmann::json{{"contact", "me@example.com"},
                                        {"movies", true},
                                        {"music", true},
                                        {"tmdb_configured", true}}));
  EXPECT_EQ(call(covers::settings, "").body.find("secret-token"), std::string::npos);
  EXPECT_EQ(
      call(covers::settings, "").body,
      "{\"contact\":\"me@example.com\",\"movies\":true,\"music\":true,\"tmdb_configured\":true}");

  // Null, absent and blank tokens keep the stored one.
  for (const nlohmann::json& token : {nlohmann::json(nullptr), nlohmann::json("   ")}) {
    ASSERT_EQ(
        configure({{"music", false}, {"movies", true}, {"contact", ""}, {"tmdb_token", token}})
            .status,
        200u);
    EXPECT_EQ(stored().tmdb_token, "secret-token");
  }
  ASSERT_EQ(configure({{"music", false}, {"movies", true}, {"contact", ""}}).status, 200u);
  EXPECT_EQ(stored().tmdb_token, "secret-token");

  // Clearing wins over a new token; with movies on that is refused and nothing changes.
  const Answer refused = configure({{"music", false},
                                    {"movies", true},
                                    {"contact", ""},
                                    {"tmdb_token", "new"},
                                    {"clear_token", true}});
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body, kTokenMissing);
  EXPECT_EQ(stored().tmdb_token, "secret-token");
  ASSERT_EQ(configure({{"music", false},
                       {"movies", false},
                       {"contact", ""},
                       {"tmdb_token", "new"},
                       {"clear_token", true}})
                .status,
            200u);
  EXPECT_FALSE(stored().tmdb_token.has_value());
  EXPECT_EQ(settings()["tmdb_configured"], false);

  // Saved to config.json, token as null when there is none.
  std::ifstream file(home.state.path() / "config.json");
  const auto saved = nlohmann::json::parse(file);
  EXPECT_EQ(saved["artwork"],
            (nlohmann::json{
                {"music", false}, {"movies", false}, {"contact", ""}, {"tmdb_token", nullptr}}));
}

TEST_F(ArtworkSettings, OwnerOnly) {
  const Answer answer = configure({{"music", false}, {"movies", false}, {"contact", "x"}}, false);
  EXPECT_EQ(answer.status, 403u);
  EXPECT_EQ(stored().contact, "");
  EXPECT_EQ(call(covers::settings, "", false).status, 403u);
}

TEST_F(ArtworkSettings, FailedSaveLeavesTheRunningSettingsAsTheyWere) {
  ASSERT_EQ(configure({{"music", true}, {"movies", false}, {"contact", "old@example.com"}}).status,
            200u);
  // config.tmp as a directory makes the save fail.
  std::filesystem::create_directory(home.state.path() / "config.tmp");
  const Answer answer =
      configure({{"music", true}, {"movies", false}, {"contact", "new@example.com"}});
  EXPECT_EQ(answer.status, 500u);
  EXPECT_EQ(answer.body, "Operation failed; see the server log.");
  EXPECT_EQ(stored().contact, "old@example.com");
  std::ifstream file(home.state.path() / "config.json");
  EXPECT_EQ(nlohmann::json::parse(file)["artwork"]["contact"], "old@example.com");
}

}  // namespace
