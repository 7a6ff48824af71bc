// The command line and start-up, checked from outside by running the real
// executable against temporary state directories.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/db.hpp"
#include "support/process.hpp"
#include "support/temp.hpp"

namespace {

namespace fs = std::filesystem;
using processes::Launch;
using processes::Outcome;

constexpr const char* kLoopback =
    "Error: The management listener must stay on loopback. Use the private remote backend behind "
    "home TLS.";
// A listen address that parses but is refused after the configuration was saved
// and the database opened, so that a run stops right after the state is written.
constexpr const char* kOutside = "0.0.0.0:1";

bool holds(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<std::string> keys_of(const fs::path& config) {
  std::vector<std::string> keys;
  const auto parsed = nlohmann::ordered_json::parse(processes::read_text(config));
  for (const auto& item : parsed.items()) {
    keys.push_back(item.key());
  }
  return keys;
}

nlohmann::json json_of(const fs::path& config) {
  return nlohmann::json::parse(processes::read_text(config));
}

// Runs the server against `state` with the listen address refused, so that it
// writes its state and stops.
Launch refused_listen(const fs::path& state, std::vector<std::string> extra = {}) {
  Launch launch;
  launch.args = {"--state", state.string(), "--listen", kOutside};
  launch.args.insert(launch.args.end(), extra.begin(), extra.end());
  return launch;
}

Outcome start_once(const fs::path& state, std::vector<std::string> extra = {}) {
  return processes::run(refused_listen(state, std::move(extra)));
}

TEST(CommandLine, HelpAndRefusals) {
  const Outcome help = processes::run({{"--help"}});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(holds(help.out, "Usage: vorlin [OPTIONS]"));
  EXPECT_TRUE(holds(help.out, "--listen <LISTEN>"));
  EXPECT_TRUE(holds(help.out, "[default: 127.0.0.1:19473]"));
  EXPECT_TRUE(holds(help.out, "--file-root <FILE_ROOT>"));
  // Every option line carries a description after its label.
  std::istringstream lines(help.out);
  int described = 0;
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("      --")) continue;
    // Labels end before column 40, where the description starts.
    EXPECT_GT(line.size(), 60u) << line;
    ++described;
  }
  EXPECT_EQ(described, 12);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(processes::run({{"--root", "x", "-h"}}).status, 0);

  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"host name as listen address", {"--listen", "localhost:1"}},
      {"listen address without port", {"--listen", "127.0.0.1"}},
      {"IPv6 listen address without brackets", {"--listen", "::1:80"}},
      {"port out of range", {"--listen=127.0.0.1:65536"}},
      {"state twice", {"--state", "a", "--state", "b"}},
      {"empty root", {"--root", ""}},
      {"empty attached root", {"--root="}},
      {"flag with a value", {"--enable-heos=yes"}},
      {"flag twice", {"--local-only", "--local-only"}},
      {"positional argument", {"music"}},
      {"unknown option", {"--roots", "a"}},
      {"missing value", {"--state"}},
      {"option where a value belongs", {"--state", "--root", "a"}},
      {"short option", {"-s", "a"}},
      {"text that is not UTF-8", {"--lan-host", "h\xff.local"}},
  };
  // Each case runs in its own empty directory that is also its HOME.
  std::vector<std::unique_ptr<test::TempDir>> homes;
  std::vector<Launch> launches;
  for (const auto& test : cases) {
    homes.push_back(std::make_unique<test::TempDir>());
    launches.push_back(
        {test.args, {{"HOME", homes.back()->path().string()}}, homes.back()->path()});
  }
  const auto outcomes = processes::run_all(launches);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& test = cases[i];
    const Outcome& outcome = outcomes[i];
    const test::TempDir& home = *homes[i];
    SCOPED_TRACE(test.name);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(holds(outcome.err, "error: ")) << outcome.err;
    EXPECT_TRUE(holds(outcome.err, "Usage: vorlin [OPTIONS]")) << outcome.err;
    EXPECT_TRUE(fs::is_empty(home.path())) << "the refused command line created something";
  }
}

TEST(Startup, HomeIsRequiredWithoutState) {
  test::TempDir scratch;
  const Outcome outcome = processes::run({{}, {{"HOME", std::nullopt}}, scratch.path()});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.err, "Error: HOME is required\n");
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// `vorlin` runs the client modes itself and starts the server beside it for
// every other mode: a lone copy still runs a client mode, and says so when the
// server is missing instead of doing anything else.
TEST(Startup, ServerComesFromBesideTheExecutable) {
  test::TempDir scratch;
  const fs::path lone = scratch.path() / "vorlin";
  fs::copy_file(processes::binary(), lone);
  Launch server;
  server.args = {"--state", (scratch.path() / "state").string()};
  server.program = lone.string();
  const Outcome missing = processes::run(server);
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "Error: cannot start " + (scratch.path() / "vorlin-server").string() +
                             ": No such file or directory\n");
  EXPECT_FALSE(fs::exists(scratch.path() / "state"));

  Launch probe;
  probe.args = {"--ice-probe"};
  probe.program = lone.string();
  const Outcome probed = processes::run(probe);
  EXPECT_EQ(probed.status, 1);
  EXPECT_TRUE(holds(probed.out, R"({"event":"ice-result","media_relay":false,"success":false})"))
      << probed.out;
  EXPECT_EQ(probed.err, "Error: No saved approval\n");
}

TEST(Startup, FirstStartWritesPrivateStateAndSecondStartReusesIt) {
  test::TempDir scratch;
  const fs::path state = scratch / "nested/state";
  fs::create_directories(state);
  ::chmod(state.c_str(), 0755);  // someone else's wider mode is narrowed

  // The attached form of every valued option parses as well.
  Launch launch;
  launch.args = {"--state=" + state.string(), std::string("--listen=") + kOutside};
  const Outcome first = processes::run(launch);
  EXPECT_EQ(first.status, 1);
  EXPECT_EQ(first.err, std::string(kLoopback) + "\n");
  EXPECT_EQ(first.out, "");

  EXPECT_EQ(processes::mode_of(state), 0700u);
  const fs::path config = state / "config.json";
  EXPECT_EQ(processes::mode_of(config), 0600u);
  const std::vector<std::string> expected_keys = {
      "password",      "local_key", "roots",    "video_roots", "photo_roots",   "file_roots",
      "public_origin", "transport", "owner_id", "artwork",     "direct_enabled"};
  EXPECT_EQ(keys_of(config), expected_keys);
  const std::string text = processes::read_text(config);
  EXPECT_TRUE(text.starts_with("{\n  \"password\": \""));
  EXPECT_TRUE(holds(text, "\n  \"roots\": [],\n"));
  EXPECT_TRUE(holds(text, "\n  \"artwork\": {\n    \"music\": false,\n"));
  EXPECT_TRUE(text.ends_with("\n}"));
  EXPECT_FALSE(fs::exists(state / "config.tmp"));

  {
    auto db = core::db::Connection::open((state / "library.sqlite").string());
    auto mode = db.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(mode.step());
    EXPECT_EQ(mode.text(0), "wal");
    auto names = db.prepare(
        "SELECT group_concat(name, ' ') FROM (SELECT name FROM sqlite_master "
        "WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid)");
    ASSERT_TRUE(names.step());
    EXPECT_EQ(
        names.text(0),
        "tracks tracks_sort tracks_order tracks_hidden devices native_devices security_events "
        "tracks_art "
        "videos videos_title videos_by_title videos_by_title_desc videos_by_modified "
        "videos_by_modified_desc videos_by_duration videos_by_duration_desc track_moods "
        "archive archive_grants archive_id archive_listing cover_cache");
  }

  const Outcome second = start_once(state);
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(processes::read_text(config), text) << "the second start changed config.json";
}

TEST(Startup, UnreadableConfigurationStopsAndStaysAsItWas) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"duplicate key", R"({"password":"a","local_key":"b","roots":[],"local_key":"c"})",
       "duplicate field `local_key`"},
      {"missing key", R"({"password":"a","local_key":"b"})", "missing field `roots`"},
      {"bad syntax", "{\"password\":", "parse error"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    test::TempDir state;
    processes::write_text(state / "config.json", test.text);
    const Outcome outcome = start_once(state.path());
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
    EXPECT_TRUE(holds(outcome.err, test.message)) << outcome.err;
    EXPECT_EQ(processes::read_text(state / "config.json"), test.text);
    EXPECT_FALSE(fs::exists(state / "library.sqlite"));
  }
}

TEST(Startup, CommandLineFoldersAreCanonicalAndAddedOnce) {
  test::TempDir scratch;
  const fs::path state = scratch / "state";
  const fs::path music = scratch / "music";
  fs::create_directories(music / "sub");
  fs::create_directory(scratch / "movies");
  fs::create_directory(scratch / "photos");
  fs::create_directory_symlink(music, scratch / "link");

  const Outcome first = start_once(
      state, {"--root", music.string(), "--root", (scratch / "link").string(), "--root",
              (music / "sub/..").string(), "--root", (music / "sub").string(), "--video-root",
              (scratch / "movies/").string(), "--photo-root", (scratch / "photos").string()});
  EXPECT_EQ(first.err, std::string(kLoopback) + "\n");
  // A folder already configured adds nothing on a later start either.
  const Outcome again = start_once(state, {"--root", (scratch / "link/").string()});
  EXPECT_EQ(again.status, 1);
  const auto config = json_of(state / "config.json");
  EXPECT_EQ(config["roots"], nlohmann::json({music.string(), (music / "sub").string()}));
  EXPECT_EQ(config["video_roots"], nlohmann::json({(scratch / "movies").string()}));
  EXPECT_EQ(config["photo_roots"], nlohmann::json({(scratch / "photos").string()}));
  EXPECT_EQ(config["file_roots"], nlohmann::json::array());
}

TEST(Startup, FolderRefusals) {
  test::TempDir scratch;
  const fs::path state = scratch / "home/state";
  fs::create_directories(state / "inside");
  processes::write_text(scratch / "plain", "x");
  const std::string kPrivate = "Error: Personal folders must exclude Tamorix private data\n";
  const std::string kContent = "Error: Select a content folder\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;  // the start of standard error
  };
  const Case cases[] = {
      {"missing music folder",
       {"--root", (scratch / "gone").string()},
       "Error: Music folder unavailable\n\nCaused by:\n    No such file or directory"},
      {"missing movie folder",
       {"--video-root", (scratch / "gone").string()},
       "Error: Movie folder unavailable\n"},
      {"missing photo folder",
       {"--photo-root", (scratch / "gone").string()},
       "Error: Personal folder unavailable\n"},
      {"the state directory", {"--photo-root", state.string()}, kPrivate},
      {"inside the state directory", {"--file-root", (state / "inside").string()}, kPrivate},
      {"a parent of the state directory", {"--photo-root", (scratch / "home").string()}, kPrivate},
      {"the file-system root", {"--file-root", "/"}, kContent},
      {"a plain file", {"--photo-root", (scratch / "plain").string()}, kContent},
  };
  const std::string before = [&] {
    start_once(state);
    return processes::read_text(state / "config.json");
  }();
  // Every refusal comes before anything is written, so the runs can share the
  // state directory.
  std::vector<Launch> launches;
  for (const auto& test : cases) launches.push_back(refused_listen(state, test.args));
  const auto outcomes = processes::run_all(launches);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i].status, 1);
    EXPECT_TRUE(outcomes[i].err.starts_with(cases[i].error)) << outcomes[i].err;
  }
  EXPECT_EQ(processes::read_text(state / "config.json"), before);
}

TEST(Startup, PublicOriginAndLocalHost) {
  const std::string kChange =
      "Error: Change the public hostname through local access settings after revoking existing "
      "passkeys.\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string error;      // after the first run, which stores the origin
    nlohmann::json origin;  // public_origin afterwards
  };
  const Case cases[] = {
      {"trailing slash and default port are the same origin",
       {"--public-origin", "https://Music.Example.com:443/"},
       kLoopback,
       "https://music.example.com"},
      {"another host",
       {"--public-origin", "https://other.example.com"},
       kChange,
       "https://music.example.com"},
      {"another port",
       {"--public-origin", "https://music.example.com:8443"},
       kChange,
       "https://music.example.com"},
      {"not an origin",
       {"--public-origin", "https://music.example.com/x"},
       "Error: Use an HTTPS origin",
       "https://music.example.com"},
      {"address host",
       {"--public-origin", "https://10.0.0.1"},
       "Error: Use a DNS hostname for passkeys.",
       "https://music.example.com"},
      {"invalid local host",
       {"--lan-host", "studio.lan"},
       "Error: Invalid local hostname",
       "https://music.example.com"},
      {"local host beside another origin",
       {"--lan-host", "Studio.local"},
       kLoopback,
       "https://music.example.com"},
      {"local-only ignores the host",
       {"--local-only", "--lan-host=-bad-"},
       kLoopback,
       "https://music.example.com"},
  };
  std::vector<std::unique_ptr<test::TempDir>> states;
  std::vector<Launch> stored;
  std::vector<Launch> launches;
  for (const auto& test : cases) {
    states.push_back(std::make_unique<test::TempDir>());
    stored.push_back(
        refused_listen(states.back()->path(), {"--public-origin", "https://music.example.com"}));
    launches.push_back(refused_listen(states.back()->path(), test.args));
  }
  for (const auto& outcome : processes::run_all(stored)) {
    ASSERT_EQ(outcome.err, std::string(kLoopback) + "\n");
  }
  const auto outcomes = processes::run_all(launches);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(outcomes[i].status, 1);
    EXPECT_TRUE(outcomes[i].err.starts_with(cases[i].error)) << outcomes[i].err;
    EXPECT_EQ(json_of(*states[i] / "config.json")["public_origin"], cases[i].origin);
  }

  // Without a stored origin the local-network origin of the lower-cased host
  // becomes the public origin.
  test::TempDir state;
  EXPECT_EQ(start_once(state.path(), {"--lan-host", "Studio-Mac.local"}).err,
            std::string(kLoopback) + "\n");
  EXPECT_EQ(json_of(state / "config.json")["public_origin"], "https://studio-mac.local:19477");
}

TEST(Startup, ListenAddressesOffLoopbackAreRefused) {
  const std::vector<std::string> addresses = {"0.0.0.0:19473", "192.168.1.5:19473",
                                              "[::ffff:127.0.0.1]:19473", "[::]:19473"};
  std::vector<std::unique_ptr<test::TempDir>> states;
  std::vector<Launch> launches;
  for (const auto& address : addresses) {
    states.push_back(std::make_unique<test::TempDir>());
    launches.push_back({{"--state", states.back()->path().string(), "--listen", address}});
  }
  const auto outcomes = processes::run_all(launches);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    SCOPED_TRACE(addresses[i]);
    EXPECT_EQ(outcomes[i].status, 1);
    EXPECT_EQ(outcomes[i].err, std::string(kLoopback) + "\n");
    // The rule applies after the state was written.
    EXPECT_TRUE(fs::exists(*states[i] / "library.sqlite"));
  }
}

TEST(ClientModes, CloseWithDiagnosticsAndTouchNoState) {
  struct Case {
    std::vector<std::string> args;
    bool probe;
  };
  const Case cases[] = {
      {{"--direct-client"}, false},
      {{"--ice-probe"}, true},
      {{"--direct-client", "--ice-probe"}, true},
  };
  struct Run {
    const Case* test;
    bool with_home;
    std::unique_ptr<test::TempDir> home;
  };
  std::vector<Run> runs;
  std::vector<Launch> launches;
  for (const auto& test : cases) {
    for (const bool with_home : {true, false}) {
      runs.push_back({&test, with_home, std::make_unique<test::TempDir>()});
      const auto& home = runs.back().home->path();
      Launch launch{test.args, {{"HOME", std::nullopt}}, home};
      if (with_home) launch.environment["HOME"] = home.string();
      launches.push_back(launch);
    }
  }
  const auto outcomes = processes::run_all(launches);
  for (std::size_t i = 0; i < runs.size(); ++i) {
    const Case& test = *runs[i].test;
    const Outcome& outcome = outcomes[i];
    SCOPED_TRACE(test.args.size() == 2 ? "both" : test.args[0]);
    SCOPED_TRACE(runs[i].with_home ? "with HOME" : "without HOME");
    EXPECT_EQ(outcome.status, 1);
    EXPECT_TRUE(fs::is_empty(runs[i].home->path()));

    std::vector<nlohmann::json> lines;
    std::istringstream stream(outcome.out);
    for (std::string line; std::getline(stream, line);)
      lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), test.probe ? 2u : 1u) << outcome.out;
    // The keys stand in ascending order, compactly, on one line.
    EXPECT_TRUE(outcome.out.starts_with(R"({"event":"diagnostics","media_relay":false,"report":{)"))
        << outcome.out;
    EXPECT_EQ(lines[0]["report"]["outcome"], "failed");
    if (test.probe) {
      EXPECT_TRUE(outcome.out.ends_with(
          "\n{\"event\":\"ice-result\",\"media_relay\":false,\"success\":false}\n"));
    }
    EXPECT_TRUE(outcome.err.starts_with("Error: ")) << outcome.err;
    // Standard input is empty: there is no saved approval.
    EXPECT_EQ(outcome.err, "Error: No saved approval\n");
  }
}

TEST(Serving, StartupLineAtOnceAndCleanExitOnSignals) {
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number == SIGTERM ? "SIGTERM" : "SIGINT");
    test::TempDir state;
    // Port 0 lets the system choose; the line shows the address as configured.
    processes::Child child({{"--state", state.path().string(), "--listen", "127.0.0.1:0"}});
    ASSERT_TRUE(child.wait_for_output("Tamorix listening at http://127.0.0.1:0\n",
                                      std::chrono::seconds(60)))
        << child.out();
    child.signal(signal_number);
    const Outcome outcome = child.finish(std::chrono::seconds(60));
    EXPECT_EQ(outcome.status, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Tamorix listening at http://127.0.0.1:0\n");
  }
}

}  // namespace
