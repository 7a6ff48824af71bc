// Signing in at home against the real server: cookies, the password limit under
// concurrency, owner checks, devices and the public origin.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/db.hpp"
#include "main/database.hpp"
#include "main/routes.hpp"
#include "support/server.hpp"

namespace {

namespace fs = std::filesystem;
using test::Headers;
using test::HttpResponse;
using test::ServerProcess;

// Sent with JSON bodies; the owner-call test below gets 415 for a body that fits but lacks this
// header.
const Headers kJson = {{"Content-Type", "application/json"}};
constexpr const char* kOwner =
    "{\"error\":\"Use the home Mac\u2019s Library menu to manage access.\"}";

// Builds the body through nlohmann::json so that a password with quotes or backslashes is still
// escaped properly. It returns the whole response whatever the status, so refusals can be
// inspected too. Successful calls count towards the limit of ten a minute as well, so a test can
// make only ten before it meets 429.
HttpResponse login(const ServerProcess& server, const std::string& password) {
  return server.request("POST", "/api/login", kJson, nlohmann::json{{"password", password}}.dump());
}

// Keeps the text before the first semicolon, since a Cookie request header carries only
// name=value: "vorlin_session=ab; HttpOnly" becomes "vorlin_session=ab". Without a semicolon, find
// gives npos and the whole header is returned.
std::string cookie_pair(const HttpResponse& response) {
  const std::string cookie = response.header("set-cookie");
  return cookie.substr(0, cookie.find(';'));
}

// Binary mode keeps database bytes unchanged, and the string may hold NUL bytes. A file that
// cannot be opened gives an empty string, not an exception.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Follows one session from a refused password through sign-in and use to logout, then replays the
// cookie. The order matters: the final search for secrets needs a token that the server has
// already issued and ended.
TEST(SignInServer, PasswordLoginAndLogout) {
  ServerProcess server;
  const HttpResponse wrong = login(server, "not the password");
  EXPECT_EQ(wrong.status, 401u);
  EXPECT_EQ(wrong.body, R"({"error":"Incorrect library password."})");
  EXPECT_FALSE(wrong.has_header("set-cookie"));

  const HttpResponse right = login(server, server.password());
  ASSERT_EQ(right.status, 200u);
  EXPECT_EQ(right.body, R"({"ok":true})");
  ASSERT_EQ(right.all("set-cookie").size(), 1u);
  // regex_match must cover the entire header, so an extra or missing attribute fails. The token is
  // 64 hex digits, that is 32 bytes, and 43200 seconds are 12 hours.
  EXPECT_TRUE(std::regex_match(
      right.header("set-cookie"),
      std::regex("vorlin_session=[0-9a-f]{64}; HttpOnly; SameSite=Strict; Path=/; Max-Age=43200")))
      << right.header("set-cookie");
  const std::string cookie = cookie_pair(right);
  EXPECT_EQ(server.request("GET", "/api/security/devices", {{"Cookie", cookie}}).status, 200u);

  const HttpResponse out = server.request("POST", "/api/logout", {{"Cookie", cookie}});
  EXPECT_EQ(out.status, 200u);
  EXPECT_EQ(out.body, R"({"ok":true})");
  // Logout clears both cookie names, whichever one the caller sent, and Max-Age=0 makes the
  // browser drop them. The second line needs Secure and Path=/ because browsers reject a __Host-
  // cookie without them. The comparison is between vectors, so the order of the two headers
  // counts.
  const std::vector<std::string> expected = {
      "vorlin_session=; HttpOnly; SameSite=Strict; Path=/; Max-Age=0",
      "__Host-vorlin_session=; HttpOnly; Secure; SameSite=Strict; Path=/; Max-Age=0"};
  EXPECT_EQ(out.all("set-cookie"), expected);
  // Sending the old cookie again shows that the session ended on the server and not merely in the
  // browser. A second logout is refused for the same reason: it needs a live session.
  EXPECT_EQ(server.request("GET", "/api/security/devices", {{"Cookie", cookie}}).status, 401u);
  EXPECT_EQ(server.request("POST", "/api/logout", {{"Cookie", cookie}}).status, 401u);

  // Nothing secret reaches the log or the database files.
  const std::string token = cookie.substr(cookie.find('=') + 1);
  // The token is searched for without its cookie name, so it would be found in whatever context it
  // was written.
  const std::string secrets[] = {server.password(), server.local_key(), token};
  for (const auto& entry : fs::directory_iterator(server.state())) {
    // The iterator does not descend into subdirectories, so the search covers the regular files
    // directly in the state directory, apart from config.json.
    if (entry.path().filename() == "config.json" || !entry.is_regular_file()) continue;
    const std::string bytes = read_file(entry.path());
    for (const auto& secret : secrets)
      EXPECT_EQ(bytes.find(secret), std::string::npos) << entry.path();
  }
  for (const auto& secret : secrets)
    EXPECT_EQ(server.stderr_text().find(secret), std::string::npos);
}

// Sends one valid token in differing Cookie headers to pin down how the server picks the session
// out of them. All cases share a single sign-in, so no refusal may disturb the session for the
// cases after it.
TEST(SignInServer, SessionCookieVariants) {
  ServerProcess server;
  const std::string cookie = *server.login();
  const std::string token = cookie.substr(cookie.find('=') + 1);
  // An absent header means that no Cookie header is sent at all, which is different from a cookie
  // with an empty value.
  struct Case {
    const char* name;
    std::optional<std::string> header;
    unsigned status;
  };
  // The first cookie with the session name decides: "vorlin_session=bad" before the right pair
  // gives 401, after it 200. Names must match in full, so "vorlin_sessions" is not accepted. A
  // byte outside ASCII spoils the whole header, even when it sits in an unrelated cookie and the
  // session pair is right.
  const Case cases[] = {
      {"no cookie", std::nullopt, 401},
      {"password cookie", cookie, 200},
      {"device cookie name carries it too", "__Host-vorlin_session=" + token, 200},
      {"among other cookies", "theme=dark; " + cookie + "; lang=en", 200},
      {"wrong token", "vorlin_session=" + std::string(64, '0'), 401},
      {"empty token", std::string("vorlin_session="), 401},
      {"other name", "vorlin_sessions=" + token, 401},
      {"duplicate, wrong one first", "vorlin_session=bad; " + cookie, 401},
      {"duplicate, right one first", cookie + "; vorlin_session=bad", 200},
      {"byte outside visible ASCII", cookie + "; x=\xc3\xa9", 401},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    Headers headers;
    if (item.header) headers.emplace_back("Cookie", *item.header);
    const HttpResponse response = server.request("GET", "/api/security/devices", headers);
    EXPECT_EQ(response.status, item.status);
    // Each refusal has the same body, so the answer does not reveal whether the cookie was
    // missing, malformed or unknown.
    if (item.status == 401) {
      EXPECT_EQ(response.body, R"({"error":"Sign in to your library."})");
    }
  }
  // Refusals of unknown tokens remove nothing: the right cookie still works.
  EXPECT_EQ(server.request("GET", "/api/security/devices", {{"Cookie", cookie}}).status, 200u);
}

// Successful sign-ins use up the allowance as well: calls 0 to 9 pass and the next is refused
// although its password is right. All eleven must fall within the same minute for the count to
// hold.
TEST(SignInServer, EleventhLoginInAMinuteIsRefusedEvenAfterSuccesses) {
  ServerProcess server;
  for (int i = 0; i < 10; ++i) ASSERT_EQ(login(server, server.password()).status, 200u) << i;
  const HttpResponse refused = login(server, server.password());
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"error":"Try again in one minute."})");
}

// Checks that testing the limit and counting the attempt happen as one step. If they were
// separate, several requests could see the last free place together and more than ten would reach
// the password check.
TEST(SignInServer, ConcurrentWrongLoginsHitTheLimitExactly) {
  ServerProcess server;
  std::vector<std::future<unsigned>> answers;
  for (int i = 0; i < 200; ++i) {
    // launch::async gives each request its own thread; the default policy could defer the calls
    // and run them one by one in get(). The futures are stored because the destructor of a
    // discarded one waits for its call, which would also put them in sequence.
    answers.push_back(
        std::async(std::launch::async, [&server] { return login(server, "guess").status; }));
  }
  std::map<unsigned, int> statuses;
  for (auto& answer : answers) ++statuses[answer.get()];
  // Of 200 requests 10 are judged and 190 turned away. Comparing the whole map also catches any
  // other status, such as a 500 under load.
  const std::map<unsigned, int> expected = {{401u, 10}, {429u, 190}};
  EXPECT_EQ(statuses, expected);
  // The allowance is spent, so even the right password gets 429.
  EXPECT_EQ(login(server, server.password()).status, 429u);
  EXPECT_EQ(server.request("GET", "/api/auth/mode").status, 200u) << "the server keeps answering";
}

// The session cookie is valid in each case, so the key header alone decides between 200 and 403.
TEST(SignInServer, OwnerKeyMustMatchExactly) {
  ServerProcess server;
  const std::string cookie = *server.login();
  const std::string key = server.local_key();
  // Catches a comparison that ignores case. The cast to unsigned char is needed because toupper is
  // undefined for negative values other than EOF.
  std::string upper = key;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string changed = key;
  // Replaces the last character with a different one, 'a' with 'b' and anything else with 'a'. The
  // length stays the same, so only a comparison that reaches the end notices.
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    std::optional<std::string> key;
    unsigned status;
  };
  const Case cases[] = {
      {"missing", std::nullopt, 403},
      {"right", key, 200},
      {"one character wrong", changed, 403},
      {"upper case", upper, 403},
      {"tab inside", key.substr(0, 10) + "\t" + key.substr(10), 403},
      {"byte outside visible ASCII", key + "\xc3\xa9", 403},
      {"empty", std::string(), 403},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    Headers headers = {{"Cookie", cookie}};
    if (item.key) headers.emplace_back("x-vorlin-local-key", *item.key);
    // Revoking an unknown device still answers 200, so the case with the right key can succeed
    // without any device being set up.
    const HttpResponse response =
        server.request("POST", "/api/admin/devices/nobody/revoke", headers);
    EXPECT_EQ(response.status, item.status);
    if (item.status == 403) {
      EXPECT_EQ(response.body,
                "{\"error\":\"Use the home Mac\u2019s Library menu to manage access.\"}");
    }
  }
  EXPECT_EQ(server.stderr_text().find(key), std::string::npos);
}

// Every owner call reads its path and body before the owner check: without the
// key, input that does not fit gets the framework's plain-text refusal, and
// input that fits gets the 403 of the owner check, whether the route's
// subsystem is built or not (never the 501 of a feature still to come). The
// cases cover every owner row of the route table.
TEST(SignInServer, OwnerCallsReadTheirInputBeforeTheOwnerCheck) {
  // A row spoils either its path, through bad_target, or its body, through bad. A bad_status of 0
  // marks a call that has no input to spoil, and the refusal differs from kOwner only where a row
  // gives its own text.
  struct Case {
    const char* method;
    const char* pattern;  // the route table's path
    std::string target;
    std::string good;  // a body that fits ("" for a call without one)
    std::string bad_target;
    std::string bad;  // input that does not fit, and its refusal's status
    unsigned bad_status;
    std::string refusal = kOwner;
  };
  // Text that is not JSON, such as "{" or "nul", gives 400. Valid JSON of the wrong shape gives
  // 422: a missing field, a wrong type, an unexpected field or a repeated key. In the revoke row
  // %FF decodes to a byte that is not valid UTF-8, hence 400 for the path.
  const Case cases[] = {
      {"POST", "/api/admin/direct", "/api/admin/direct", R"({"enabled":true})", "", "{", 400},
      {"POST", "/api/admin/relay-policy", "/api/admin/relay-policy",
       R"({"enabled":false,"limit_bytes":0})", "", "[1,", 400},
      {"GET", "/api/admin/direct/diagnostics", "/api/admin/direct/diagnostics", "", "", "", 0},
      {"POST", "/api/admin/artwork/settings", "/api/admin/artwork/settings", "", "", "", 0},
      {"POST", "/api/admin/artwork/configure", "/api/admin/artwork/configure",
       R"({"music":true,"movies":false,"contact":"me@example.com"})", "", R"({"music":true})", 422},
      {"POST", "/api/archive/{kind}/roots", "/api/archive/photos/roots", R"({"path":"/tmp"})", "",
       R"({"path":7})", 422},
      {"POST", "/api/admin/archive/permissions", "/api/admin/archive/permissions",
       R"({"device":"phone","photos":true,"files":false})", "", R"({"device":"phone"})", 422},
      {"POST", "/api/admin/archive/folders", "/api/admin/archive/folders", "", "", "", 0},
      {"POST", "/api/admin/archive/remove", "/api/admin/archive/remove",
       R"({"kind":"photos","path":"/tmp"})", "", R"({"kind":"photos"})", 422},
      {"POST", "/api/admin/library/folders/change", "/api/admin/library/folders/change",
       R"({"kind":"music","path":"/tmp"})", "", R"({"kind":"music","path":"/tmp","kind":"x"})",
       422},
      {"POST", "/api/video/roots", "/api/video/roots", R"({"path":"/tmp"})", "", "{}", 422},
      {"POST", "/api/roots", "/api/roots", R"({"path":"/tmp"})", "", "{}", 422,
       R"({"error":"Add music folders from the home Mac app."})"},
      {"POST", "/api/admin/enrollment", "/api/admin/enrollment", "", "", "", 0},
      {"POST", "/api/admin/account/enrollment", "/api/admin/account/enrollment",
       R"({"user_id":"owner","nonce":"n"})", "", R"({"user_id":"owner","nonce":"n","extra":"x"})",
       422},
      {"POST", "/api/admin/account/device", "/api/admin/account/device",
       R"({"device":"d","public_key":"k","label":"l"})", "",
       R"({"device":"d","public_key":"k","label":"l","extra":"x"})", 422},
      {"POST", "/api/admin/pairing/invitation", "/api/admin/pairing/invitation", "", "", "", 0},
      {"POST", "/api/admin/pairing/pending", "/api/admin/pairing/pending", "", "", "", 0},
      {"POST", "/api/admin/pairing/approve", "/api/admin/pairing/approve",
       R"({"id":"r","confirmation":"123456","approve":true})", "", R"({"id":"r"})", 422},
      {"POST", "/api/admin/transport", "/api/admin/transport", R"({"settings":null})", "", "nul",
       400},
      {"POST", "/api/admin/devices/{id}/revoke", "/api/admin/devices/someone/revoke", "",
       "/api/admin/devices/%FF/revoke", "", 400},
      {"POST", "/api/admin/public-origin", "/api/admin/public-origin",
       R"({"origin":"https://music.example.com"})", "", R"({"origin":null})", 422},
      {"POST", "/api/admin/shutdown", "/api/admin/shutdown", "", "", "", 0},
  };
  // Collects method and path of the owner rows from the route table itself. Comparing the two sets
  // works in both directions: a new owner route without a case fails, and so does a case whose
  // route is gone or no longer owner-only.
  std::set<std::pair<std::string, std::string>> owner_rows;
  for (const auto& row : api_routes()) {
    if (row.access != core::http::Access::kOwner) continue;
    const auto verb = boost::beast::http::to_string(row.method);
    owner_rows.emplace(std::string(verb.data(), verb.size()), row.path);
  }
  std::set<std::pair<std::string, std::string>> covered;
  // Uses the pattern, not the target, because the target has its placeholders filled in:
  // "/api/archive/photos/roots" stands for "/api/archive/{kind}/roots".
  for (const auto& item : cases) covered.emplace(item.method, item.pattern);
  EXPECT_EQ(covered, owner_rows) << "every owner route has its case here";

  ServerProcess server;
  const std::string cookie = *server.login();
  // Signed in but without x-vorlin-local-key, so input that fits must stop at the owner check.
  const Headers json = {{"Cookie", cookie}, {"Content-Type", "application/json"}};
  for (const auto& item : cases) {
    SCOPED_TRACE(item.target);
    const HttpResponse good = server.request(item.method, item.target, json, item.good);
    EXPECT_EQ(good.status, 403u);
    EXPECT_EQ(good.body, item.refusal);
    if (item.bad_status == 0) continue;
    // Only one part is spoiled at a time. The revoke row sends its bad path with the good body;
    // the other rows send the bad body to the good path.
    const std::string target = item.bad_target.empty() ? item.target : item.bad_target;
    const std::string body = item.bad_target.empty() ? item.bad : item.good;
    const HttpResponse bad = server.request(item.method, target, json, body);
    EXPECT_EQ(bad.status, item.bad_status) << bad.body;
    // The plain-text type tells the framework's refusal apart from the JSON errors of the
    // handlers.
    EXPECT_EQ(bad.header("content-type"), "text/plain; charset=utf-8") << "not an ApiError";
    // Rows without a body have no content type to check. For the others the 415 also comes ahead
    // of the owner check, or it would be a 403.
    if (!item.good.empty()) {
      const HttpResponse untyped =
          server.request(item.method, item.target, {{"Cookie", cookie}}, item.good);
      EXPECT_EQ(untyped.status, 415u) << "a JSON body without its content type";
    }
  }
  EXPECT_TRUE(server.running()) << "the shutdown call without the key changed nothing";
}

// A state directory whose database already holds a passkey and a computer.
fs::path paired_state(const test::TempDir& dir) {
  const fs::path state = dir.path() / "state";
  // The directory must exist before the database file can be created in it.
  fs::create_directories(state);
  // Goes through open_db because the inserts below need the tables to be there. The connection is
  // local and ends on return, before the caller starts a server on this state.
  auto db = open_db(state / "library.sqlite");
  // The four times all differ, so a mixed-up column shows in the device list. Only the laptop has
  // a grant, which leaves the phone with an empty personal_access.
  db.exec(
      "INSERT INTO devices(id,credential_id,label,passkey,created,last_seen) "
      "VALUES('phone','cred','Phone','{}',100,150);"
      "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
      "VALUES('laptop','Laptop','3059',200,250);"
      "INSERT INTO archive_grants VALUES('laptop','photos');");
  return state;
}

// Opens its own connection to the database of the running server and reads the first column of the
// first row. The query must therefore yield a row with an integer, as count(*) does even when
// nothing matches.
std::int64_t count(const fs::path& state, const std::string& sql) {
  auto db = core::db::Connection::open((state / "library.sqlite").string());
  auto statement = db.prepare(sql);
  statement.step();
  return statement.integer(0);
}

// Starts from a database that already holds both kinds of device, then compares the server's
// answers with the rows it leaves behind.
TEST(SignInServer, DeviceListAndRevocation) {
  test::TempDir dir;
  ServerProcess::Options options;
  options.state = paired_state(dir);
  ServerProcess server(options);
  const std::string cookie = *server.login();
  const Headers owner = {{"Cookie", cookie}, {"x-vorlin-local-key", server.local_key()}};

  const HttpResponse list = server.request("GET", "/api/security/devices", {{"Cookie", cookie}});
  // Two tables are merged into one list, the laptop created at 200 ahead of the phone created at
  // 100. The comparison is textual, so the alphabetical order of the keys counts too.
  EXPECT_EQ(
      list.body,
      R"({"devices":[{"created":200,"id":"laptop","kind":"computer","label":"Laptop","last_seen":250,)"
      R"("personal_access":["photos"]},{"created":100,"id":"phone","kind":"passkey","label":"Phone",)"
      R"("last_seen":150,"personal_access":[]}]})");

  const HttpResponse revoked = server.request("POST", "/api/admin/devices/laptop/revoke", owner);
  EXPECT_EQ(revoked.status, 200u);
  EXPECT_EQ(revoked.body, R"({"ok":true})");
  // Revoking the laptop must take its archive grants along and leave the phone's row alone.
  EXPECT_EQ(count(server.state(), "SELECT count(*) FROM native_devices"), 0);
  EXPECT_EQ(count(server.state(), "SELECT count(*) FROM archive_grants"), 0);
  EXPECT_EQ(count(server.state(), "SELECT count(*) FROM devices"), 1);
  EXPECT_EQ(server.request("POST", "/api/admin/devices/nobody/revoke", owner).body,
            R"({"ok":true})");
  // Both calls are recorded, the one for the unknown id included, which makes two. The event is
  // named passkey_revoked even though the laptop is a computer.
  EXPECT_EQ(
      count(server.state(),
            "SELECT count(*) FROM security_events WHERE event='passkey_revoked' AND device IN "
            "('laptop','nobody')"),
      2);
  // The password session is not a device's: it survives.
  EXPECT_EQ(server.request("GET", "/api/security/devices", {{"Cookie", cookie}}).status, 200u);
}

// Started without --public-origin, so the origin is null. The body is compared whole, version
// included, so a new version number has to be entered here as well.
TEST(SignInServer, ModeAtHome) {
  ServerProcess server;
  const HttpResponse mode = server.request("GET", "/api/auth/mode");
  EXPECT_EQ(mode.status, 200u);
  EXPECT_EQ(mode.body, R"({"origin":null,"passkeys":false,"remote":false,"version":"0.3.0"})");
}

// Changes the stored origin with and without a paired device. The process keeps running
// throughout, so what is saved and what is in force drift apart, and both are checked.
TEST(SignInServer, PublicOriginChangesOnlyWithoutDevices) {
  test::TempDir dir;
  ServerProcess::Options options;
  options.state = dir.path() / "state";
  options.args = {"--public-origin", "https://music.example.com"};
  // The optional lets the constructor run inside the try block while the server outlives it.
  std::optional<ServerProcess> server;
  try {
    server.emplace(options);
  } catch (const std::exception& error) {
    // The backend's port is fixed; another test's server may hold it right now.
    if (std::string(error.what()).find("19476") == std::string::npos) throw;
    // Only an error that mentions the port skips the test; other failures to start are rethrown
    // above and fail it.
    GTEST_SKIP() << error.what();
  }
  const std::string cookie = *server->login();
  const Headers owner = {{"Cookie", cookie},
                         {"x-vorlin-local-key", server->local_key()},
                         {"Content-Type", "application/json"}};
  auto configure = [&](const std::string& origin) {
    return server->request("POST", "/api/admin/public-origin", owner,
                           nlohmann::json{{"origin", origin}}.dump());
  };
  // Reads the file afresh on each call, so it shows what was saved and not what the process holds
  // in memory.
  auto stored = [&] {
    return nlohmann::json::parse(read_file(server->state() / "config.json")).at("public_origin");
  };
  const std::string ok = R"({"ok":true,"restart_required":true})";

  // The current origin in another spelling is no change, even with a device paired.
  {
    auto db = core::db::Connection::open((server->state() / "library.sqlite").string());
    db.exec(
        "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
        "VALUES('laptop','L','k',1,1)");
  }
  // Host case, a trailing slash and the default https port 443 are dropped before comparing, so
  // all three spellings equal the current origin.
  for (const char* spelling : {"https://MUSIC.example.com", "https://music.example.com/",
                               "https://music.example.com:443"}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(configure(spelling).body, ok);
  }
  // A different host is refused while the laptop is paired, and the saved origin must stay as it
  // was.
  const HttpResponse refused = configure("https://films.example.com");
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.body,
            R"({"error":"Revoke existing passkeys before changing the public hostname."})");
  EXPECT_EQ(stored(), "https://music.example.com");

  EXPECT_EQ(server->request("POST", "/api/admin/devices/laptop/revoke", owner).status, 200u);
  // With the laptop gone the change is accepted. The host is saved in lower case without the
  // slash, but port 8443 stays because it is not the default.
  EXPECT_EQ(configure("https://Films.example.com:8443/").body, ok);
  EXPECT_EQ(stored(), "https://films.example.com:8443");
  // Plain http is refused even with no device paired, so the scheme has its own check.
  EXPECT_EQ(configure("http://films.example.com").status, 400u);
  EXPECT_EQ(server
                ->request("POST", "/api/admin/public-origin",
                          {{"Cookie", cookie}, {"Content-Type", "application/json"}},
                          R"({"origin":"https://other.example.com"})")
                .status,
            403u);
  // The running process keeps the origin it started with.
  EXPECT_EQ(nlohmann::json::parse(server->request("GET", "/api/auth/mode").body).at("origin"),
            "https://music.example.com");

  // The private remote backend serves the boundary.
  const HttpResponse remote =
      test::http(19476, "GET", "/api/auth/mode",
                 {{"Host", "music.example.com"}, {"X-Forwarded-Proto", "https"}});
  // The Host header names the origin the process started with; the saved films origin would apply
  // only after a restart.
  EXPECT_EQ(nlohmann::json::parse(remote.body).at("remote"), true);
  // Addressing the backend by its loopback address is refused with an empty body, although the
  // mode route itself needs no sign-in.
  const HttpResponse forged =
      test::http(19476, "GET", "/api/auth/mode",
                 {{"Host", "127.0.0.1:19476"}, {"X-Forwarded-Proto", "https"}});
  EXPECT_EQ(forged.status, 403u);
  EXPECT_TRUE(forged.body.empty());
  // The password works only at home: through the remote backend even the right one gets 403.
  EXPECT_EQ(test::http(19476, "POST", "/api/login",
                       {{"Host", "music.example.com"},
                        {"X-Forwarded-Proto", "https"},
                        {"Content-Type", "application/json"}},
                       nlohmann::json{{"password", server->password()}}.dump())
                .status,
            403u);
}

}  // namespace
