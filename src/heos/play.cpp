/*
 * Turns a play request into a stream on one speaker. play() checks the request against the
 * library, builds a queue record, puts it in place of the player's earlier queue and calls
 * start_stream(), which issues a grant and sends the speaker a link carrying the grant's token.
 * The monitor starts only after the speaker has taken the command. The maps of queues and grants
 * and the queue records are shared, each behind its own mutex, and where two are held at once the
 * map's is taken first.
 */
#include <cmath>
#include <limits>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "heos/channel.hpp"
#include "heos/handlers.hpp"
#include "heos/playback.hpp"
#include "music/music.hpp"
#include "platform/platform.hpp"

namespace heos {
namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;
// kBadQueue spells this limit out, so the two must change together.
constexpr std::size_t kQueueLimit = 10000;
constexpr auto kGrantLife = std::chrono::hours(6);
constexpr unsigned short kListenerPort = 19474;
constexpr std::string_view kBadQueue = "Choose a valid queue of up to 10,000 songs.";

// Both letter cases pass and the text is not normalised, so two spellings of one id count as
// different ids.
bool hex_track_id(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The extension part of the stream link: the file's own extension as written,
// "mp3" when it has none or it is not UTF-8, "aac" for a resumed stream.
std::string link_extension(const std::filesystem::path& file, bool resumed) {
  if (resumed) return "aac";
  std::string extension = file.extension().string();
  if (!extension.empty()) extension.erase(0, 1);
  if (extension.empty() || !core::valid_utf8(extension)) return "mp3";
  return extension;
}

// The address this host uses to reach the speaker: a UDP socket connected to
// it (nothing is sent) learns the route's source address.
std::string local_address(const std::string& host) {
  // The context is never run, because all calls on the socket are synchronous. The host must be
  // dotted IPv4, since make_address_v4 throws for other text.
  asio::io_context scratch;
  asio::ip::udp::socket socket(scratch);
  socket.open(asio::ip::udp::v4());
  socket.bind(asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
  socket.connect(asio::ip::udp::endpoint(asio::ip::make_address_v4(host), kCommandPort));
  return socket.local_endpoint().address().to_string();
}

PlayRequest parse_play(const core::http::Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "struct Play");
  PlayRequest play;
  play.pid = fields.string("pid");
  play.track = fields.string("track");
  // The default copies `track`, so that field has to be read first.
  play.tracks = fields.optional_strings("tracks").value_or(std::vector<std::string>{play.track});
  // The range stops at the signed maximum and starts at 0, so the cast cannot change the value.
  play.index = static_cast<std::uint64_t>(
      fields.optional_integer("index", 0, std::numeric_limits<std::int64_t>::max()).value_or(0));
  play.repeat = fields.optional_string("repeat").value_or("off");
  // An explicit null counts as absent and leaves the position at 0.
  if (const nlohmann::json* position = fields.find("position"); position && !position->is_null()) {
    if (!position->is_number())
      core::http::JsonFields::refuse("position: invalid type, expected f64");
    play.position = position->get<double>();
  }
  return play;
}

// How many of the distinct ids the library holds.
std::size_t known_tracks(App& app, const std::set<std::string>& ids) {
  return tracks::count_known(app, ids);
}

}  // namespace

bool valid_queue(const PlayRequest& play) {
  if (play.tracks.empty() || play.tracks.size() > kQueueLimit) return false;
  // The range test must stay in front of the lookup, which is unchecked.
  if (play.index >= play.tracks.size() || play.tracks[play.index] != play.track) return false;
  if (play.repeat != "off" && play.repeat != "one" && play.repeat != "all") return false;
  for (const auto& id : play.tracks) {
    if (!hex_track_id(id)) return false;
  }
  return true;
}

std::string new_version() {
  return core::new_uuid();
}

std::optional<std::string> parse_version(std::string_view text) {
  return core::uuid_text(text);
}

// A database error, a missing length and a NaN, infinite or non-positive one all give 0, the value
// for unknown. Other lengths are cut to whole milliseconds: 215.4567 seconds gives 215456.
std::uint64_t duration(App& app, std::string_view track) {
  double seconds = 0;
  try {
    seconds = tracks::stored_duration(app, track).value_or(0);
  } catch (const core::db::Error&) {
    return 0;
  }
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  const double milliseconds = std::floor(seconds * 1000.0);
  // As a double this literal is 2 to the power 64. Converting a value that large to 64 bits is
  // undefined, so it is clamped first.
  if (milliseconds >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(milliseconds);
}

asio::awaitable<void> start_stream(std::shared_ptr<App> app, Player player, std::string track,
                                   SharedQueue queue) {
  // The turn is held until the coroutine ends, so it covers the command below, which also uses its
  // deadline.
  const Turn turn = co_await take_turn(app->heos_lock);
  // The queue may have been replaced or cancelled while this call waited for its turn, so the test
  // belongs after the wait.
  if (!current_queue(*app, player.pid, queue)) throw core::bad("This queue was replaced.");

  auto find_file = [app, track] { return tracks::track_path(*app, track); };
  const std::filesystem::path file = co_await core::blocking(find_file);
  const std::string address = local_address(player.host);
  const std::uint64_t offset = queue->with([](PlaybackQueue& record) { return record.offset; });

  const std::string token = core::random();
  // The map is keyed by the digest, while the token itself goes only into the link.
  const std::string key = core::digest(token);
  const auto now = Clock::now();
  Grant grant{track, now + kGrantLife, queue, std::nullopt};
  // A zero offset means the track plays from its beginning and needs no resume data. Otherwise the
  // grant notes where the stream begins and the time it was issued.
  if (offset != 0) grant.resume = Resume{now, offset, queue};
  // Read now because the grant is moved into the map below.
  const bool resumed = grant.resume.has_value();
  app->heos_grants.with([&](std::map<std::string, Grant>& grants) {
    // Each start also clears out grants that have expired or whose queue is cancelled. A grant
    // without a queue stays until it expires.
    std::erase_if(grants, [now](const auto& entry) {
      const Grant& existing = entry.second;
      if (existing.expires <= now) return true;
      return existing.queue &&
             existing.queue->with([](PlaybackQueue& record) { return record.cancelled; });
    });
    grants.insert_or_assign(key, std::move(grant));
  });

  const std::string link = "http://" + address + ":" + std::to_string(kListenerPort) + "/cast/" +
                           token + "/audio." + link_extension(file, resumed);
  auto read_length = [app, track] { return duration(*app, track); };
  const std::uint64_t length = co_await core::blocking(read_length);
  // The clock restarts at the stream's offset. In the "loading" state position() returns the
  // stored value unchanged, so progress does not run ahead of the speaker. Clearing `played` keeps
  // a stop from counting as the end of this track before it has played.
  queue->with([&](PlaybackQueue& record) {
    record.duration = length;
    record.stored_position = record.offset;
    record.stream_ready = false;
    record.position_at = Clock::now();
    record.state = "loading";
    record.played = false;
  });

  // The link is a parameter value inside the command, so it is escaped to keep its own characters
  // apart from the command's syntax.
  std::string play_command = "browse/play_stream?pid=" + player.pid + "&url=" + escaped(link);
  try {
    co_await command(player.host, std::move(play_command), turn.deadline);
  } catch (const core::ApiError&) {
    // The speaker did not accept the link, so its grant is withdrawn at once instead of lasting
    // until it expires.
    app->heos_grants.with([&key](std::map<std::string, Grant>& grants) { grants.erase(key); });
    throw;
  }
}

Reply play(std::shared_ptr<App> app, core::http::Request& request) {
  PlayRequest wanted = parse_play(request);
  if (!app->heos_enabled) throw core::bad("HEOS is not enabled.");
  const Player chosen = player(*app, wanted.pid);
  if (!valid_queue(wanted)) throw core::bad(kBadQueue);

  // A queue may repeat a song, so distinct ids are compared with distinct ids: A, A, B must give 2
  // known tracks, not 3.
  std::set<std::string> distinct(wanted.tracks.begin(), wanted.tracks.end());
  auto count_known = [app, distinct] { return known_tracks(*app, distinct); };
  const std::size_t known = co_await core::blocking(count_known);
  if (known != distinct.size()) {
    throw core::bad("A queued song is no longer in this library. Refresh your collection.");
  }

  auto read_length = [app, track = wanted.track] { return duration(*app, track); };
  const std::uint64_t length = co_await core::blocking(read_length);
  const double position = wanted.position;
  // The position must lie strictly before the end: with a length of 180000, 179.9 seconds passes
  // and 180 is refused. When the length is unknown only the cap of 86400 seconds, one day,
  // applies.
  const bool within_song = std::isfinite(position) && position >= 0 && position <= 86400.0 &&
                           (length == 0 || 1000.0 * position < static_cast<double>(length));
  if (!within_song) throw core::bad("Choose a position within this song.");
  // Only a resumed stream needs ffmpeg, so a start from the beginning works without it.
  if (position > 0) {
    auto find_ffmpeg = [] { return platform::tool("ffmpeg"); };
    const auto ffmpeg = co_await core::blocking(find_ffmpeg);
    if (!ffmpeg) throw core::bad("Update the home computer to resume on this speaker.");
  }

  PlaybackQueue record;
  record.version = new_version();
  // The tracks are moved out here, so later code may use wanted.track but not wanted.tracks.
  record.tracks = std::move(wanted.tracks);
  record.index = static_cast<std::size_t>(wanted.index);
  record.repeat = wanted.repeat;
  record.state = "loading";
  // The fraction of a millisecond is dropped: 12.3456 seconds becomes 12345.
  record.stored_position = static_cast<std::uint64_t>(1000.0 * position);
  record.offset = record.stored_position;
  record.duration = length;
  record.position_at = Clock::now();
  record.stream_ready = position == 0;
  auto queue = std::make_shared<core::Guarded<PlaybackQueue>>(std::move(record));

  // The old queue is cancelled and replaced under one lock of the map, so two plays for the same
  // player cannot both leave a live queue. The slot is null on the player's first play.
  app->heos_queues.with([&](std::map<std::string, SharedQueue>& queues) {
    SharedQueue& slot = queues[chosen.pid];
    if (slot) slot->with([](PlaybackQueue& old) { old.cancelled = true; });
    slot = queue;
  });

  try {
    co_await start_stream(app, chosen, wanted.track, queue);
  } catch (...) {
    // The failed queue stays in the map, but the flag makes current_queue() reject it and lets the
    // next start_stream() drop grants tied to it.
    queue->with([](PlaybackQueue& record_now) { record_now.cancelled = true; });
    throw;
  }
  // Taken before the monitor starts, so the reply shows the queue before the monitor can change
  // it.
  nlohmann::json snapshot = queue->with([](PlaybackQueue& current) { return current.snapshot(); });
  auto executor = co_await asio::this_coro::executor;
  start_monitor(executor, app, chosen, queue);
  co_return core::http::json(
      {{"ok", true}, {"player", chosen.name}, {"queue", std::move(snapshot)}});
}

}  // namespace heos
