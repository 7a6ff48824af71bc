/*
 * Finds speakers and keeps the list of players that the other handlers look up by pid. discover()
 * takes either a typed address or the addresses that discover_ips() collects from a multicast
 * search, then asks them in turn for their players until one names some. players_of() turns that
 * answer into Player records, which replace app.heos_players as a whole. player() reads the same
 * list, so it finds nothing until a discovery has filled it.
 */
#include <charconv>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/error.hpp"
#include "core/http/extract.hpp"
#include "heos/channel.hpp"
#include "heos/handlers.hpp"
#include "heos/playback.hpp"

namespace heos {
namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// One second longer than the "MX: 2" below, which lets devices delay their answers by up to two
// seconds.
constexpr auto kSearchWindow = std::chrono::seconds(3);
constexpr std::string_view kSearch =
    "M-SEARCH * HTTP/1.1\r\n"
    "HOST: 239.255.255.250:1900\r\n"
    "MAN: \"ssdp:discover\"\r\n"
    "MX: 2\r\n"
    "ST: urn:schemas-denon-com:device:ACT-Denon:1\r\n"
    "\r\n";
constexpr std::string_view kSearchFailed =
    "The home Mac could not search the local network. Allow Tamorix (or vorlin-server) in System "
    "Settings → Privacy & Security → Local Network, then quit and reopen Tamorix. You can also try "
    "the speaker’s IPv4 address.";

// A signed 64-bit decimal: an optional sign and one or more digits, in range.
bool signed_decimal(std::string_view text) {
  // The loop rules out a second sign or stray characters; from_chars() then checks the range, so
  // "9223372036854775808" fails although it is all digits.
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  if (digits.empty()) return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  std::int64_t value = 0;
  // from_chars() accepts a leading "-" but not a "+", so a plus sign is stepped over. text has at
  // least one digit by now, which makes front() valid.
  const char* begin = text.data() + (text.front() == '+' ? 1 : 0);
  const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<std::string> pid_text(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto found = element.find("pid");
  if (found == element.end()) return std::nullopt;
  std::string text;
  if (found->is_number_integer() || found->is_number_unsigned()) {
    // A number and a string end up as the same text, so 5 and "5" are one pid. Fractions are
    // refused below.
    text = found->dump();
  } else if (found->is_string()) {
    text = found->get<std::string>();
  } else {
    return std::nullopt;
  }
  if (!signed_decimal(text)) return std::nullopt;
  return text;
}

std::string text_or(const nlohmann::json& element, std::string_view key,
                    std::string_view fallback) {
  // A value of another type also gives the fallback, but an empty string is kept as it is.
  auto found = element.find(key);
  if (found != element.end() && found->is_string()) return found->get<std::string>();
  return std::string(fallback);
}

// Receives answers until an error; every private source address counts once.
asio::awaitable<void> gather(udp::socket& socket, std::set<asio::ip::address_v4>& found) {
  try {
    std::array<char, 4096> buffer;
    while (true) {
      udp::endpoint source;
      auto [error, count] =
          co_await socket.async_receive_from(asio::buffer(buffer), source, use_tuple);
      if (error) co_return;
      if (!source.address().is_v4()) continue;
      const auto address = source.address().to_v4();
      if (private_address(address)) found.insert(address);
    }
  } catch (const std::exception&) {
    // Cancelled at the end of the window.
  }
}

}  // namespace

std::vector<Player> players_of(const nlohmann::json& payload, const std::string& host) {
  std::vector<Player> players;
  if (!payload.is_array()) return players;
  for (const auto& element : payload) {
    auto pid = pid_text(element);
    if (!pid) continue;
    bool known = false;
    // The first entry with a pid wins and later ones are dropped. pids are compared as text, so
    // "+5" and "5" would be two players.
    for (const auto& existing : players) known = known || existing.pid == *pid;
    if (known) continue;
    players.push_back(Player{*pid, text_or(element, "name", "HEOS player"),
                             text_or(element, "model", "Denon / HEOS"), host});
  }
  return players;
}

asio::awaitable<std::set<asio::ip::address_v4>> discover_ips() {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  udp::socket socket(executor);
  socket.open(udp::v4());
  // Port 0 lets the system pick a free port; answers to the search come back to it.
  socket.bind(udp::endpoint(asio::ip::address_v4::any(), 0));
  const udp::endpoint group(asio::ip::make_address_v4("239.255.255.250"), 1900);
  auto [send_error, sent] = co_await socket.async_send_to(asio::buffer(kSearch), group, use_tuple);
  if (send_error) throw core::bad(kSearchFailed);

  std::set<asio::ip::address_v4> found;
  asio::steady_timer window(executor, kSearchWindow);
  // gather() ends by itself only on an error, so normally the timer ends the search and cancels
  // it. The addresses are already in `found`, which must therefore be declared outside the race.
  co_await (gather(socket, found) || window.async_wait(use_tuple));
  co_return found;
}

// Returns a copy, so the caller can keep the player across waits while a new discovery replaces
// the list.
Player player(App& app, std::string_view pid) {
  auto found =
      app.heos_players.with([pid](const std::vector<Player>& players) -> std::optional<Player> {
        for (const auto& candidate : players) {
          if (candidate.pid == pid) return candidate;
        }
        return std::nullopt;
      });
  if (!found) throw core::bad("Find your HEOS players again.");
  return *found;
}

Reply discover(std::shared_ptr<App> app, core::http::Request& request) {
  const nlohmann::json body = core::http::json_body(request);
  const core::http::JsonFields fields(body, "struct Discover");
  std::optional<asio::ip::address_v4> typed;
  if (auto ip = fields.optional_string("ip")) {
    typed = parse_address(*ip);
    if (!typed) core::http::JsonFields::refuse("ip: invalid IPv4 address syntax");
  }
  if (!app->heos_enabled) throw core::bad("Enable HEOS on the home Mac first.");

  std::vector<asio::ip::address_v4> devices;
  if (typed) {
    if (!private_address(*typed)) throw core::bad("Enter the Denon’s local IPv4 address.");
    devices.push_back(*typed);
  } else {
    // The search runs before the turn is taken, so its three seconds do not keep the channel from
    // other requests.
    const std::set<asio::ip::address_v4> searched = co_await discover_ips();
    devices.assign(searched.begin(), searched.end());
  }

  const Turn turn = co_await take_turn(app->heos_lock);
  std::vector<Player> players;
  std::optional<core::ApiError> remembered;
  for (const auto& device : devices) {
    const std::string host = device.to_string();
    // The first device's limit began with the wait for the channel; each later
    // device has a limit of its own.
    const auto deadline = &device == &devices.front()
                              ? turn.deadline
                              : std::chrono::steady_clock::now() + kCommandLimit;
    nlohmann::json reply;
    std::string question = "player/get_players";
    try {
      reply = co_await command(host, std::move(question), deadline);
    } catch (const core::ApiError& error) {
      // One silent device must not hide the others, so the loop goes on; a later failure
      // overwrites this one.
      remembered = error;
      continue;
    }
    auto payload = reply.find("payload");
    if (payload == reply.end()) continue;
    players = players_of(*payload, host);
    if (!players.empty()) break;
  }
  // An error is shown only when no device gave a player. It leaves before the list is stored, so
  // the earlier players stay known.
  if (players.empty() && remembered) throw *remembered;
  // Replaces the list even with an empty one, which happens when the search finds nothing or the
  // devices report no players.
  app->heos_players.with([&players](std::vector<Player>& list) { list = players; });

  nlohmann::json listed = nlohmann::json::array();
  for (const auto& found : players) {
    listed.push_back(
        {{"host", found.host}, {"model", found.model}, {"name", found.name}, {"pid", found.pid}});
  }
  co_return core::http::json({{"players", std::move(listed)}});
}

}  // namespace heos
