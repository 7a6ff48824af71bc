// The owner's diagnostics report, with a stand-in for the macOS firewall tool.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "core/error.hpp"
#include "direct/diagnostics.hpp"
#include "direct/handlers.hpp"
#include "support/home.hpp"
#include "support/run.hpp"
#include "support/temp.hpp"

namespace {

// Calls the report handler directly. Without the owner's local key in the headers the handler
// throws a 403 and no response is returned, so callers that pass false must catch it.
core::http::Response answer(auth_test::Home& home, bool owner) {
  auth_test::Headers headers;
  if (owner) {
    headers.emplace_back("x-vorlin-local-key",
                         home->config.with([](Config& config) { return config.local_key; }));
  }
  auto request =
      auth_test::request(boost::beast::http::verb::get, "/api/admin/direct/diagnostics", headers);
  return test::run_task(direct::diagnostics::report(home.app(), request));
}

// For the owner's calls. A status other than 200 is recorded as a failure, but the body is still
// parsed.
nlohmann::json report(auth_test::Home& home) {
  const auto response = answer(home, true);
  EXPECT_EQ(response.status, 200u);
  return nlohmann::json::parse(response.body);
}

// Points VORLIN_FIREWALL_TOOL at a shell script for the life of the object.
class FirewallTool {
 public:
  explicit FirewallTool(const std::string& body) : path_(dir_ / "socketfilterfw") {
    // Each run first appends its shell's process id to a file, so the runs can be counted as
    // started and followed even if the body hangs or fails. The temporary stream is closed at the
    // end of the statement, so the script is complete before it can be run.
    std::ofstream(path_) << "#!/bin/sh\necho $$ >>\"" << (dir_ / "pids").string() << "\"\n" << body;
    ::chmod(path_.c_str(), 0755);
    ::setenv("VORLIN_FIREWALL_TOOL", path_.c_str(), 1);
  }
  ~FirewallTool() { ::unsetenv("VORLIN_FIREWALL_TOOL"); }

  // The script writes the file before its body starts, so one launch is enough to create it,
  // whatever the tool then answers.
  bool ran() const { return std::filesystem::exists(dir_ / "pids"); }

  // Whether every process the tool ran as has gone.
  bool all_ended() const {
    // Also true if the tool never ran, as there are then no ids to read.
    std::ifstream pids(dir_ / "pids");
    for (pid_t pid = 0; pids >> pid;) {
      // Signal 0 sends nothing and only asks whether the process exists. A killed child that was
      // not waited for still exists, so ESRCH proves both its end and its reaping; any other error
      // counts as still there.
      if (::kill(pid, 0) == 0 || errno != ESRCH) return false;
    }
    return true;
  }

 private:
  // Must stay above path_, which is built from it; members are initialised in the order of their
  // declaration.
  test::TempDir dir_;
  std::filesystem::path path_;
};

TEST(DiagnosticsReport, ShapeBeforeTheFirstPoll) {
  auth_test::Home home;
  ::unsetenv("VORLIN_FIREWALL_TOOL");
  const nlohmann::json whole = report(home);
  ASSERT_EQ(whole.size(), 1u);
  nlohmann::json body = whole["report"];
  // The time differs on every run, so it gets a lower bound and is then removed before the exact
  // comparison.
  EXPECT_GT(body["generated_unix"].get<std::uint64_t>(), 1700000000u);
  body.erase("generated_unix");
  // This build's platform; the macOS tool is absent here, so the firewall is unknown.
  const std::string expected =
      R"({"architecture":"x86_64","direct_enabled":false,)"
      R"("firewall":{"changed":false,"helper_rule":"unknown","state":"unknown"},)"
      R"("media_relay":false,"media_relay_supported":true,"notes":[)"
      R"("UDP receive counters include unverified packets; a packet count is not proof of an authenticated connection.",)"
      R"("A successful send is OS acceptance, not proof of network delivery.",)"
      R"("No return traffic does not distinguish a host, router or carrier filter.",)"
      R"("No addresses, device IDs, keys, proofs, cookies, folder paths or media names are included."],)"
      R"("os":"linux","relay_allowance":{"enabled":true,"limit_bytes":200000000000,)"
      R"("meter":"application_bytes_plus_25_percent","period":"calendar_month_utc",)"
      R"("provider_bill_cap":false,"remaining_bytes":200000000000,"reservation_bytes":1048576,)"
      R"("used_bytes":0},"retention":"latest_8_attempts_in_memory_until_quit","schema":1,)"
      R"("transport":{"attempts":[],"busy_requests":0,"last_poll_unix":null,"poll_error":null,)"
      R"("poll_state":"not_started","request_failures":0},"version":"0.8.5"})";
  // Keys are sorted in the dump, so the whole text can be compared. A field added, renamed or
  // dropped fails the test, and so does a change of the version or the platform named in the text.
  EXPECT_EQ(body.dump(), expected);
}

TEST(DiagnosticsReport, StoreAndRelayShowInTheReport) {
  auth_test::Home home;
  home->config.with([](Config& config) { config.direct_enabled = true; });
  auto& store = home->diagnostics;
  store.poll("service_unavailable", direct::diagnostics::Failure{"service_request", 500});
  store.busy();
  // The attempt is taken through route, stage and finish before the report is read, so it appears
  // in the list as ended.
  auto relayed = store.begin();
  relayed.route("webrtc", true, false);
  relayed.stage("encrypted_relay_connected");
  relayed.finish("session_ended", std::nullopt);
  // A broken allowance table reads as null; the report is still given.
  home.exec("CREATE TABLE relay_policy(id INTEGER PRIMARY KEY)");

  const nlohmann::json body = report(home)["report"];
  EXPECT_TRUE(body["direct_enabled"].get<bool>());
  // An ended relayed attempt still counts here, while the status call's flag does not.
  EXPECT_TRUE(body["media_relay"].get<bool>());
  EXPECT_FALSE(store.active_relay());
  // The table made above lacks the columns the allowance needs, so this part becomes null while
  // the rest of the report is kept.
  EXPECT_TRUE(body["relay_allowance"].is_null());
  const nlohmann::json& transport = body["transport"];
  EXPECT_EQ(transport["poll_state"], "service_unavailable");
  EXPECT_EQ(transport["poll_error"].dump(), R"({"category":"service_request","code":500})");
  EXPECT_EQ(transport["busy_requests"], 1);
  ASSERT_EQ(transport["attempts"].size(), 1u);
  EXPECT_EQ(transport["attempts"][0]["transport"], "webrtc");
  EXPECT_EQ(transport["attempts"][0]["outcome"], "session_ended");
}

TEST(DiagnosticsReport, OnlyTheOwnerRunsTheTool) {
  auth_test::Home home;
  FirewallTool tool("echo 'State = 1'\n");
  // The refused call comes first, while the tool has not run yet. Its missing id file then shows
  // that the key is checked before anything is launched, and the owner's call proves that the same
  // tool does run when allowed.
  try {
    answer(home, false);
    ADD_FAILURE() << "a caller without the owner key got a report";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.status, 403u);
  }
  EXPECT_FALSE(tool.ran());
  report(home);
  EXPECT_TRUE(tool.ran());
}

TEST(DiagnosticsReport, FirewallFieldsComeFromTheTool) {
  struct Case {
    const char* name;
    std::string script;
    const char* state;
    const char* helper_rule;
  };
  // The scripts answer by their first argument and repeat the path given as the second. A marker
  // counts only in a short, valid UTF-8 answer with exit status 0: the long one puts 3000 bytes
  // before its markers, over the limit of 2048. The hanging tool uses exec, so that the recorded
  // id is that of the sleep itself and not of a shell waiting for it.
  const Case cases[] = {
      {"enabled and permitted",
       "case \"$1\" in --getglobalstate) echo 'Firewall is enabled. (State = 1)';;\n"
       "--getappblocked) printf '%s is permitted.\\n\\n' \"$2\";; esac\n",
       "enabled", "permitted"},
      {"disabled and blocked",
       "case \"$1\" in --getglobalstate) echo 'Firewall is disabled. (State = 0)';;\n"
       "--getappblocked) echo \"$2 is blocked.  \";; esac\n",
       "disabled", "blocked"},
      {"unexpected answers", "echo 'Firewall state is unclear'\n", "unknown", "unknown"},
      {"markers but a failing status", "echo 'State = 1'; echo 'is permitted.'; exit 1\n",
       "unknown", "unknown"},
      {"an answer over 2048 bytes",
       "head -c 3000 /dev/zero | tr '\\0' 'x'; echo ' State = 1 is permitted.'\n", "unknown",
       "unknown"},
      {"no UTF-8", "printf 'State = 1 \\377 is permitted.'\n", "unknown", "unknown"},
      {"a tool that hangs", "exec sleep 30\n", "unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auth_test::Home home;
    // A new tool and directory for each case, so the ids checked at the end are from this case's
    // runs alone.
    FirewallTool tool(c.script);
    const nlohmann::json firewall = report(home)["report"]["firewall"];
    EXPECT_EQ(firewall["state"], c.state);
    EXPECT_EQ(firewall["helper_rule"], c.helper_rule);
    EXPECT_EQ(firewall["changed"], false);
    EXPECT_TRUE(tool.all_ended()) << "every run of the tool was ended and reaped";
  }
}

}  // namespace
