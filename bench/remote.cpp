// The remote-access benchmark for bench/remote.sh, inside the test lab: the home
// with its polling loop and encrypted listener, `vorlin --direct-client` as a
// paired computer, coturn. For a direct and a relay-only session: the time from
// the connect-request to "ready" without the poll interval (from the poll that
// fetched the request), and a download through the client's proxy against the
// same download straight from the listener. Then a browser session played by our
// own link: songs (whole-file ranges) streamed per second over one browser
// channel against the same ranges fetched straight from the listener on
// loopback, and the p99 of GET /api/tracks through the bridge.
// Usage: bench_remote [MiB]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/allowance.hpp"
#include "direct/direct.hpp"
#include "direct/link/link.hpp"
#include "direct/signal/coord.hpp"
#include "support/lab.hpp"
#include "support/remote.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace connect = direct::connect;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSongs = 16;
constexpr int kTrackCalls = 300;
// Credits the page keeps outstanding per response.
constexpr int kCreditWindow = 16;

double seconds(Clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

// Bytes per second of one download, or 0 when it failed.
double download(const test::RemoteHome& home, std::optional<std::uint16_t> port,
                std::size_t bytes) {
  const auto outcome =
      home.curl(port, "/blob", {"-o", "/dev/null", "-w", "%{size_download} %{time_total}"});
  std::istringstream fields(outcome.out);
  double size = 0;
  double time = 0;
  fields >> size >> time;
  if (outcome.status != 0 || size != static_cast<double>(bytes) || time <= 0) {
    std::cerr << "download failed: " << outcome.err << "\n";
    return 0;
  }
  return size / time;
}

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// One call over a browser channel (v2) with a window of credits: the payload
// bytes received, or nothing when no end message came within 30 s.
asio::awaitable<std::optional<std::size_t>> call(connect::DataChannel& channel,
                                                 std::vector<std::pair<bool, std::string>>& inbox,
                                                 const std::string& path,
                                                 std::optional<std::string> range) {
  const std::string request = core::new_uuid();
  json asked = {{"method", "GET"}, {"path", path}, {"request", request}};
  if (range) asked["range"] = *range;
  inbox.clear();
  channel.send(false, bytes_of(asked.dump()));
  const std::string credit = json{{"request", request}, {"op", "next"}}.dump();
  for (int i = 0; i < kCreditWindow; ++i) channel.send(false, bytes_of(credit));
  std::size_t seen = 0;
  std::size_t payload = 0;
  const auto deadline = Clock::now() + 30s;
  while (Clock::now() < deadline) {
    for (; seen < inbox.size(); ++seen) {
      const auto& [binary, data] = inbox[seen];
      if (binary) {
        payload += data.size() - 20;
        channel.send(false, bytes_of(credit));
      } else if (data.find(R"("end":true)") != std::string::npos) {
        co_return payload;
      }
    }
    co_await core::sleep_for(0ms);
  }
  co_return std::nullopt;
}

// A browser session over our own link: songs per second through the bridge
// against straight from the listener, and GET /api/tracks latencies.
void browser_figures(test::RemoteHome& home) {
  const test::RemoteHome::Computer computer = home.pair_computer();
  const std::string session = core::new_uuid();
  const std::string challenge = core::hex(core::crypto::random_bytes(32));
  const std::string range = "bytes=0-" + std::to_string(test::RemoteHome::kSong - 1);
  double bridge_rate = 0;
  std::vector<double> latencies;
  test::run_task([&]() -> asio::awaitable<void> {
    test::BrowserLink opened = co_await test::open_browser_link(computer, session, challenge);
    auto& link = opened.link;
    auto channel = link.peer->create_channel("tamorix-browser-v2-" + core::new_uuid());
    std::vector<std::pair<bool, std::string>> inbox;
    channel->on_message = [&inbox](bool binary, std::vector<std::uint8_t> data) {
      inbox.emplace_back(binary, std::string(data.begin(), data.end()));
    };
    for (int i = 0; i < 500 && !channel->is_open(); ++i) co_await core::sleep_for(10ms);

    const auto started = Clock::now();
    for (int song = 0; song < kSongs; ++song) {
      const auto got = co_await call(*channel, inbox, "/api/stream/" + std::to_string(song), range);
      if (got != test::RemoteHome::kSong) throw std::runtime_error("a song came short");
    }
    bridge_rate = kSongs / std::chrono::duration<double>(Clock::now() - started).count();
    for (int i = 0; i < kTrackCalls; ++i) {
      const auto before = Clock::now();
      if (!co_await call(*channel, inbox, "/api/tracks", std::nullopt)) {
        throw std::runtime_error("GET /api/tracks did not end");
      }
      latencies.push_back(std::chrono::duration<double>(Clock::now() - before).count() * 1000);
    }
    channel->on_message = nullptr;
    link.peer->close();
  }());

  const auto started = Clock::now();
  for (int song = 0; song < kSongs; ++song) {
    const auto outcome = home.curl(std::nullopt, "/api/stream/" + std::to_string(song),
                                   {"-o", "/dev/null", "-H", "Range: " + range});
    if (outcome.status != 0) throw std::runtime_error("straight song failed: " + outcome.err);
  }
  const double straight_rate =
      kSongs / std::chrono::duration<double>(Clock::now() - started).count();
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double share) {
    return latencies[std::min(latencies.size() - 1,
                              static_cast<std::size_t>(share * latencies.size()))];
  };
  std::printf("browser  %d songs of %zu MiB: bridge %.2f/s, straight %.2f/s, ratio %.2fx\n", kSongs,
              test::RemoteHome::kSong >> 20, bridge_rate, straight_rate,
              straight_rate > 0 ? bridge_rate / straight_rate : 0);
  std::printf("browser  GET /api/tracks through the bridge: p50 %.1f ms, p99 %.1f ms (%d calls)\n",
              at(0.5), at(0.99), kTrackCalls);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 64;
  const std::size_t bytes = mib << 20;
  test::lab::Lab lab({"home"});
  test::lab::Inside inside(lab.host("home"));
  test::RemoteHome home(lab, bytes);
  direct::allowance::set_policy(home.app(), true, std::uint64_t{1} << 40);

  std::printf("remote access in the lab, %zu MiB downloads\n", mib);
  for (const bool relay_only : {false, true}) {
    const char* name = relay_only ? "relayed" : "direct";
    const auto computer = home.pair_computer();
    auto child = home.start_client();
    const auto lines = home.drive_until_ready(*child, computer, relay_only);
    const auto ready_at = Clock::now();
    if (lines.empty() || lines.back()["event"] != "ready") {
      std::cerr << name << ": no ready line\n" << child->finish(std::chrono::seconds(5)).err;
      return 1;
    }
    const auto port = lines.back()["port"].get<std::uint16_t>();
    const auto request_at = home.service().received("connect-request").back().at;
    auto fetched_at = request_at;
    for (const auto& poll : home.service().received("poll")) {
      if (poll.at >= request_at) {
        fetched_at = poll.at;
        break;
      }
    }
    const auto offered_at = home.service().received("connect-offer").back().at;
    const auto answered_at = home.service().received("connect-answer").back().at;
    const double straight = download(home, std::nullopt, bytes);
    const double proxied = download(home, port, bytes);
    std::printf("%-8s request to ready %.0f ms (%.0f ms with the poll wait)\n", name,
                seconds(ready_at - fetched_at) * 1000, seconds(ready_at - request_at) * 1000);
    std::printf("%-8s   offer after %.0f ms, answer %.0f ms later, ready %.0f ms later\n", name,
                seconds(offered_at - fetched_at) * 1000, seconds(answered_at - offered_at) * 1000,
                seconds(ready_at - answered_at) * 1000);
    std::printf("%-8s listener %.1f MiB/s, through the proxy %.1f MiB/s, ratio %.2fx\n", name,
                straight / (1 << 20), proxied / (1 << 20), straight > 0 ? proxied / straight : 0);
    home.app().db.lock()->exec("DELETE FROM native_devices WHERE id='" + computer.device + "'");
    child->finish(std::chrono::seconds(20));
  }
  browser_figures(home);
  return 0;
}
