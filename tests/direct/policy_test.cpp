// The relay policy call and the allowance in the status call, on the real server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/server.hpp"

namespace {

using test::Headers;

// All rows run against one server, so an accepted policy stays in force for later requests. The
// order of the rows matters: the status check at the end expects the values of the last one.
TEST(RelayPolicy, BodyIsCheckedBeforeTheOwnerThenTheLimit) {
  test::ServerProcess server;
  const std::string cookie = *server.login();
  const Headers json = {{"Cookie", cookie}, {"Content-Type", "application/json"}};
  // The owner set is the JSON set plus the local key, so a row using it differs from the others
  // only in passing the owner check.
  Headers owner = json;
  owner.emplace_back("x-vorlin-local-key", server.local_key());
  struct Case {
    const char* name;
    const Headers* headers;
    std::string body;
    unsigned status;
    const char* answer;  // a part of the body
  };
  const Headers plain = {{"Cookie", cookie}};
  // The limit is inclusive and decimal: 200000000000 is accepted and one byte more gets 400. The
  // largest u64 must also reach that check instead of failing as a malformed number with 422. The
  // last row sends its members in the other order and matches the whole answer, where
  // remaining_bytes is 5000 - 0 used, even while switched off.
  const Case cases[] = {
      // Refused by the body's shape before the missing owner key is looked at.
      {"without JSON content type", &plain, R"({"enabled":true,"limit_bytes":1})", 415,
       "Content-Type"},
      {"malformed JSON", &json, R"({"enabled":)", 400, "Failed to parse"},
      {"limit missing", &json, R"({"enabled":true})", 422, "missing field `limit_bytes`"},
      {"an extra member", &json, R"({"enabled":true,"limit_bytes":1,"note":1})", 422,
       "unknown field `note`"},
      {"a negative limit", &json, R"({"enabled":true,"limit_bytes":-1})", 422, "limit_bytes"},
      {"a fractional limit", &json, R"({"enabled":true,"limit_bytes":1.5})", 422, "limit_bytes"},
      {"enabled as text", &json, R"({"enabled":"yes","limit_bytes":1})", 422, "enabled"},
      // A well-formed body meets the owner check.
      {"no owner key", &json, R"({"enabled":true,"limit_bytes":1})", 403, "Library menu"},
      {"above 200 GB", &owner, R"({"enabled":true,"limit_bytes":200000000001})", 400,
       R"({"error":"This release allows a maximum of 200 GB of relayed playback per month."})"},
      {"far above, still a u64", &owner, R"({"enabled":true,"limit_bytes":18446744073709551615})",
       400, "maximum of 200 GB"},
      {"200 GB itself", &owner, R"({"enabled":true,"limit_bytes":200000000000})", 200,
       R"("limit_bytes":200000000000)"},
      {"switched off and lowered", &owner, R"({"limit_bytes":5000,"enabled":false})", 200,
       R"({"enabled":false,"limit_bytes":5000,"meter":"application_bytes_plus_25_percent",)"
       R"("period":"calendar_month_utc","provider_bill_cap":false,"remaining_bytes":5000,)"
       R"("reservation_bytes":1048576,"used_bytes":0})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto response = server.request("POST", "/api/admin/relay-policy", *c.headers, c.body);
    EXPECT_EQ(response.status, c.status) << response.body;
    // This is a substring match, so error rows pin only the telling part of the message.
    EXPECT_NE(response.body.find(c.answer), std::string::npos) << response.body;
  }

  // The session cookie is enough to read the allowance; the owner key is not sent here.
  const auto status = server.request("GET", "/api/status", plain);
  // Stops the test before the parse, which would throw on a body that is not JSON.
  ASSERT_EQ(status.status, 200u);
  const auto answer = nlohmann::json::parse(status.body);
  EXPECT_EQ(answer["relay_allowance"]["enabled"], false);
  EXPECT_EQ(answer["relay_allowance"]["limit_bytes"], 5000);
  EXPECT_EQ(answer["media_relay"], false);
}

}  // namespace
