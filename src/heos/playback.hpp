#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <nlohmann/json_fwd.hpp>

#include "heos/state.hpp"

struct App;

// The speaker work behind the routes: players, queues, stream starts and the
// queue monitors. Speaker commands run under App::heos_lock.
namespace heos {

// The body of a play call with its defaults filled in.
struct PlayRequest {
  std::string pid;
  std::string track;
  std::vector<std::string> tracks;  // default: the one `track`
  std::uint64_t index = 0;
  std::string repeat = "off";
  double position = 0;  // seconds into `track`
};

// Whether the queue is 1 to 10,000 ids of 64 hex digits with `track` at
// `index` and a known repeat mode.
bool valid_queue(const PlayRequest& play);

// The players of one get_players reply: whole-number or decimal-text pids within
// signed 64 bits, the first of each pid, default name and model.
std::vector<Player> players_of(const nlohmann::json& payload, const std::string& host);

// The SSDP search: the private addresses that answered within 3 seconds.
boost::asio::awaitable<std::set<boost::asio::ip::address_v4>> discover_ips();

// A copy of the listed player with exactly this pid; 400 "Find your HEOS players again.".
Player player(App& app, std::string_view pid);

// Whether `queue` is still the player's queue and not cancelled.
bool current_queue(App& app, const std::string& pid, const SharedQueue& queue);

// The track's length in milliseconds from the library; 0 when unknown. Blocking.
std::uint64_t duration(App& app, std::string_view track);

// A random version 4 UUID, lower-case and hyphenated.
std::string new_version();
// The canonical form of a UUID written hyphenated or as 32 hex digits; nothing
// for any other text.
std::optional<std::string> parse_version(std::string_view text);

// The ffmpeg arguments of a resumed stream: AAC in ADTS on standard output from
// `seek_ms` on, reading `input`.
std::vector<std::string> resume_arguments(std::uint64_t seek_ms, const std::string& input);

// Grants `track` of `queue` to the speaker and tells it to play the link.
boost::asio::awaitable<void> start_stream(std::shared_ptr<App> app, Player player,
                                          std::string track, SharedQueue queue);

// Starts monitor_queue as a member of the long tasks, which shutdown cancels.
void start_monitor(const boost::asio::any_io_executor& executor, std::shared_ptr<App> app,
                   Player player, SharedQueue queue);

// Follows the speaker's events for `queue` until it is replaced, stopped or the
// connection fails; starts the next track when one ends by itself.
boost::asio::awaitable<void> monitor_queue(std::shared_ptr<App> app, Player player,
                                           SharedQueue queue);

}  // namespace heos
