// GET /api/admin/direct/diagnostics: the owner's report on remote access.
#include <array>
#include <chrono>
#include <cstdlib>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "app/app.hpp"
#include "app/version.hpp"
#include "auth/auth.hpp"
#include "core/db.hpp"
#include "core/process.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "direct/allowance.hpp"
#include "direct/diagnostics.hpp"
#include "direct/handlers.hpp"
#include "direct/signal/signal.hpp"
#include "platform/platform.hpp"

namespace direct::diagnostics {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

// Used when VORLIN_FIREWALL_TOOL is unset or empty.
constexpr const char* kFirewallTool = "/usr/libexec/ApplicationFirewall/socketfilterfw";
constexpr auto kToolLimit = std::chrono::seconds(2);
// Counted in bytes. collect compares after each append, so exactly 2048 bytes are accepted, and
// the buffer can reach 3072 before it gives up.
constexpr std::size_t kToolOutputLimit = 2048;

// Both views point at string literals, so the struct can be copied and returned freely. A member
// keeps "unknown" unless firewall() recognises the tool's text.
struct Firewall {
  std::string_view state = "unknown";
  std::string_view helper_rule = "unknown";
};

// A variable that is set but empty counts as unset; otherwise an empty path would be started as
// the tool.
std::filesystem::path firewall_tool() {
  const char* configured = std::getenv("VORLIN_FIREWALL_TOOL");
  return configured != nullptr && *configured != '\0' ? configured : kFirewallTool;
}

// The child's whole standard output once it has exited with status 0; nothing
// when it failed or wrote more than the limit.
asio::awaitable<std::optional<std::string>> collect(core::process::OutputPipe& child) {
  std::string output;
  std::array<char, 1024> buffer;
  try {
    for (;;) {
      // A count of zero is the end of the child's output; only then is the exit status awaited.
      // Reading first keeps a child with much output from blocking on a full pipe while its exit
      // is awaited.
      const std::size_t count = co_await child.read_some(asio::buffer(buffer));
      if (count == 0) break;
      output.append(buffer.data(), count);
      if (output.size() > kToolOutputLimit) co_return std::nullopt;
    }
    const int status = co_await child.wait();
    if (status != 0) co_return std::nullopt;
  } catch (const std::exception&) {
    // A read error, or the wait cancelled when the time ran out.
    co_return std::nullopt;
  }
  // Output that is not valid UTF-8 counts as no answer, like a non-zero exit status.
  if (!core::valid_utf8(output)) co_return std::nullopt;
  co_return output;
}

// Runs the tool for at most two seconds; a child still running then is killed
// and reaped before the answer.
asio::awaitable<std::optional<std::string>> run_tool(std::filesystem::path tool,
                                                     std::vector<std::string> arguments) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  std::unique_ptr<core::process::OutputPipe> child =
      core::process::OutputPipe::start(executor, tool, arguments);
  if (!child) co_return std::nullopt;
  asio::steady_timer limit(executor, kToolLimit);
  // The operator cancels whichever side is still running and waits for it to finish, so collect no
  // longer uses the child afterwards. Index 0 means collect ended first, with or without a text;
  // index 1 means the two seconds ran out.
  std::variant<std::optional<std::string>, std::monostate> raced =
      co_await (collect(*child) || limit.async_wait(asio::use_awaitable));
  if (raced.index() == 0 && std::get<0>(raced)) co_return std::get<0>(raced);
  // Reached after a time-out and also when collect gave up early. A child that wrote too much may
  // still be running then, so it is stopped here too.
  if (!child->poll()) co_await child->stop();
  co_return std::nullopt;
}

// The answer is a view into the caller's text and must not outlive it. Text that is all white
// space gives an empty view.
std::string_view trimmed_end(std::string_view text) {
  while (!text.empty() &&
         std::string_view(" \t\n\r\v\f").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

// The firewall's global state and this program's rule, read with the macOS
// application firewall tool; "unknown" wherever the tool does not answer.
asio::awaitable<Firewall> firewall() {
  Firewall answer;
  const std::filesystem::path tool = firewall_tool();
  // Named argument lists: GCC 12 mishandles a braced list inside a co_await.
  std::vector<std::string> global_arguments{"--getglobalstate"};
  // The two tool runs follow one another, each with its own limit of two seconds, so a tool that
  // hangs can hold the report up for about four seconds.
  const auto global = co_await run_tool(tool, std::move(global_arguments));
  // The marker may stand anywhere in the output. Text with neither marker, such as "State = 2",
  // leaves the state "unknown".
  if (global && global->find("State = 1") != std::string::npos) {
    answer.state = "enabled";
  } else if (global && global->find("State = 0") != std::string::npos) {
    answer.state = "disabled";
  }
  // Without a path for this program there is nothing to ask about, and the rule stays "unknown".
  if (const auto self = platform::executable()) {
    std::vector<std::string> rule_arguments{"--getappblocked", self->string()};
    const auto rule = co_await run_tool(tool, std::move(rule_arguments));
    if (rule) {
      // The tool's line end has to go first: "is blocked.\n" would not match the suffix below. The
      // view stays valid because rule lives to the end of this block.
      const std::string_view text = trimmed_end(*rule);
      if (text.ends_with("is permitted.")) answer.helper_rule = "permitted";
      if (text.ends_with("is blocked.")) answer.helper_rule = "blocked";
    }
  }
  co_return answer;
}

// Works on a snapshot, so it needs no lock. A last poll that never happened becomes null, and an
// empty poll state becomes "not_started".
Json transport_of(const Diagnostics::Transport& store) {
  Json transport = Json::object();
  Json attempts = Json::array();
  for (const Record& record : store.attempts) attempts.push_back(to_json(record));
  transport["attempts"] = std::move(attempts);
  transport["busy_requests"] = store.busy_requests;
  transport["last_poll_unix"] = store.last_poll_unix ? Json(*store.last_poll_unix) : Json(nullptr);
  transport["poll_error"] = to_json(store.poll_error);
  transport["poll_state"] = store.poll_state.empty() ? "not_started" : store.poll_state;
  transport["request_failures"] = store.request_failures;
  return transport;
}

}  // namespace

// Gathers the parts first and builds the JSON last: settings and the transport snapshot at once,
// the allowance through core::blocking, then the firewall tool. A database error or a silent tool
// only blanks its own part of the report.
Reply report(std::shared_ptr<App> app, core::http::Request& request) {
  // Nothing is read and no tool is run for a caller that is not the owner.
  auth::admin(*app, request);
  const bool enabled = app->config.with([](const Config& config) { return config.direct_enabled; });
  // One snapshot serves both the transport section and media_relay below, so the two agree even if
  // new attempts are recorded while the tool runs.
  const Json transport = transport_of(app->diagnostics.snapshot());
  // The lambda holds its own reference to the App while it runs away from this coroutine. Only
  // database errors become null; other exceptions still end the request.
  auto read_allowance = [app]() -> Json {
    try {
      return allowance::snapshot(*app);
    } catch (const core::db::Error&) {
      return nullptr;  // the report is still given
    }
  };
  Json relay_allowance = co_await core::blocking(read_allowance);
  bool media_relay = false;
  // True when at least one retained attempt has this stage. The const operator[] cannot insert a
  // missing key, so to_json for a Record has to write "stage".
  for (const Json& attempt : transport["attempts"]) {
    if (attempt["stage"] == "encrypted_relay_connected") media_relay = true;
  }
  const Firewall wall = co_await firewall();

  Json report = Json::object();
  report["architecture"] = platform::kArchitecture;
  report["direct_enabled"] = enabled;
  // A braced list whose items are all pairs starting with a string becomes a JSON object; the
  // plain strings of "notes" become an array.
  report["firewall"] = {
      {"changed", false}, {"helper_rule", wall.helper_rule}, {"state", wall.state}};
  report["generated_unix"] = now();
  report["media_relay"] = media_relay;
  report["media_relay_supported"] = true;
  report["notes"] = {
      "UDP receive counters include unverified packets; a packet count is not proof of an "
      "authenticated connection.",
      "A successful send is OS acceptance, not proof of network delivery.",
      "No return traffic does not distinguish a host, router or carrier filter.",
      "No addresses, device IDs, keys, proofs, cookies, folder paths or media names are "
      "included."};
  report["os"] = platform::kOperatingSystem;
  report["relay_allowance"] = std::move(relay_allowance);
  report["retention"] = "latest_8_attempts_in_memory_until_quit";
  report["schema"] = 1;
  report["transport"] = transport;
  report["version"] = kProgramVersion;
  co_return core::http::json(Json{{"report", std::move(report)}});
}

}  // namespace direct::diagnostics
