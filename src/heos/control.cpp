/*
 * Answers the status and control requests for one speaker. Both look the player up by its pid, and
 * both talk to the speaker only while holding a Turn on app->heos_lock, with that turn's deadline
 * for the single command they send. They work on the same PlaybackQueue record as the player's
 * monitor: status() prefers its snapshot, while control() changes its repeat, cancelled and state
 * fields. parse_control() checks the request body before any of this starts.
 */
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "heos/channel.hpp"
#include "heos/handlers.hpp"
#include "heos/playback.hpp"

namespace heos {
namespace {

constexpr std::string_view kInvalidState = "The HEOS receiver sent an invalid playback state.";

// The play state in a get_play_state message: the first piece that starts with
// "state=" decides.
std::string play_state(const nlohmann::json& reply) {
  std::string_view message;
  if (reply.is_object()) {
    if (auto heos = reply.find("heos"); heos != reply.end() && heos->is_object()) {
      if (auto text = heos->find("message"); text != heos->end() && text->is_string()) {
        message = text->get_ref<const std::string&>();
      }
    }
  }
  // For "pid=5&state=play" the first round sees "pid=5" and drops six characters with the "&"; the
  // second finds "play". A message without such a piece, the empty one included, ends in the error
  // below.
  while (true) {
    const auto amp = message.find('&');
    const std::string_view piece = message.substr(0, amp);
    if (piece.size() >= 6 && piece.starts_with("state=")) {
      const std::string_view value = piece.substr(6);
      if (value == "play" || value == "pause" || value == "stop") return std::string(value);
      // A speaker that cannot name its state is reported as loading; other unlisted values are an
      // error.
      if (value == "unknown") return "loading";
      throw core::bad(kInvalidState);
    }
    if (amp == std::string_view::npos) break;
    message.remove_prefix(amp + 1);
  }
  throw core::bad(kInvalidState);
}

// A parsed control body. level matters only to "volume" and repeat only to "repeat"; version, when
// present, ties the request to one particular queue.
struct ControlRequest {
  std::string pid;
  std::string action;
  std::optional<std::int64_t> level;
  std::optional<std::string> repeat;
  std::optional<std::string> version;
};

ControlRequest parse_control(const core::http::Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "struct Control");
  ControlRequest control;
  control.pid = fields.string("pid");
  control.action = fields.string("action");
  // Values from 101 to 255 pass here and are refused in control() with the volume sentence.
  control.level = fields.optional_integer("level", 0, 255);
  control.repeat = fields.optional_string("repeat");
  if (auto version = fields.optional_string("version")) {
    control.version = parse_version(*version);
    // Refused and not dropped: without a version, control() would skip its check and act on
    // whatever queue is there.
    if (!control.version) core::http::JsonFields::refuse("version: UUID parsing failed");
  }
  return control;
}

// The snapshot of the player's queue, or null when it has none.
nlohmann::json queue_snapshot(App& app, const std::string& pid) {
  // The map is entered first and the record inside it, the same order as in control(). The
  // explicit return type turns nullptr into a JSON null, which status() tells apart with
  // is_object().
  return app.heos_queues.with([&](std::map<std::string, SharedQueue>& queues) -> nlohmann::json {
    auto found = queues.find(pid);
    if (found == queues.end()) return nullptr;
    return found->second->with([](PlaybackQueue& record) { return record.snapshot(); });
  });
}

}  // namespace

Reply status(std::shared_ptr<App> app, core::http::Request& request) {
  const std::string pid = core::http::Query(request).string("pid");
  const Player chosen = player(*app, pid);
  // While the player's queue is current, its monitor follows the speaker's play
  // state: the answer comes from the queue, without waiting for the channel
  // behind other speakers' commands.
  nlohmann::json snapshot = queue_snapshot(*app, chosen.pid);
  if (snapshot.is_object() && !snapshot["cancelled"].get<bool>()) {
    // Copied out before the snapshot is moved into the reply, after which it could no longer be
    // read.
    std::string state = snapshot["state"];
    co_return core::http::json(
        {{"player", chosen.name}, {"queue", std::move(snapshot)}, {"state", std::move(state)}});
  }

  // turn stays in scope to the end of the function, so the permit is held while the command runs.
  const Turn turn = co_await take_turn(app->heos_lock);
  std::string question = "player/get_play_state?pid=" + chosen.pid;
  const nlohmann::json reply = co_await command(chosen.host, std::move(question), turn.deadline);
  const std::string state = play_state(reply);
  // Taken again, because the queue may have changed during the waits for the channel and the
  // speaker.
  snapshot = queue_snapshot(*app, chosen.pid);
  co_return core::http::json(
      {{"player", chosen.name}, {"queue", std::move(snapshot)}, {"state", state}});
}

Reply control(std::shared_ptr<App> app, core::http::Request& request) {
  const ControlRequest wanted = parse_control(request);
  const Player chosen = player(*app, wanted.pid);
  const Turn turn = co_await take_turn(app->heos_lock);

  // Checked once the channel is held, so a queue replaced while this request was waiting is
  // noticed. A missing queue counts as replaced too, and nothing is sent to the speaker.
  if (wanted.version) {
    const bool current = app->heos_queues.with([&](std::map<std::string, SharedQueue>& queues) {
      auto found = queues.find(chosen.pid);
      if (found == queues.end()) return false;
      return found->second->with(
          [&](PlaybackQueue& record) { return record.version == *wanted.version; });
    });
    if (!current) co_return core::http::json({{"ok", true}, {"replaced", true}});
  }

  const std::string& action = wanted.action;
  if (action == "repeat") {
    const std::string mode = wanted.repeat.value_or("");
    if (mode != "off" && mode != "one" && mode != "all") {
      throw core::bad("Choose Off, Repeat one or Repeat all.");
    }
    // Only the record changes; no command is sent, and a player without a queue still gets "ok".
    app->heos_queues.with([&](std::map<std::string, SharedQueue>& queues) {
      auto found = queues.find(chosen.pid);
      if (found != queues.end())
        found->second->with([&](PlaybackQueue& record) { record.repeat = mode; });
    });
  } else if (action == "volume") {
    if (!wanted.level) throw core::bad("Volume required.");
    if (*wanted.level > 100) throw core::bad("Volume must be 0–100.");
    std::string order =
        "player/set_volume?pid=" + chosen.pid + "&level=" + std::to_string(*wanted.level);
    co_await command(chosen.host, std::move(order), turn.deadline);
  } else if (action == "stop") {
    // The record is marked before the speaker is asked, so the queue stays cancelled even when the
    // command fails.
    app->heos_queues.with([&](std::map<std::string, SharedQueue>& queues) {
      auto found = queues.find(chosen.pid);
      if (found == queues.end()) return;
      found->second->with([](PlaybackQueue& record) {
        record.cancelled = true;
        record.state = "stop";
      });
    });
    std::string order = "player/set_play_state?pid=" + chosen.pid + "&state=stop";
    co_await command(chosen.host, std::move(order), turn.deadline);
  } else if (action == "play" || action == "pause") {
    // action can only be one of two fixed words here, so it goes into the command unescaped.
    std::string order = "player/set_play_state?pid=" + chosen.pid + "&state=" + action;
    co_await command(chosen.host, std::move(order), turn.deadline);
  } else {
    throw core::bad("Unsupported HEOS control.");
  }
  co_return core::http::json({{"ok", true}});
}

}  // namespace heos
