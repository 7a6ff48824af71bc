// The remote-access benchmark for bench/remote.sh, inside the test lab: the home
// with its polling loop and encrypted listener, `vorlin --direct-client` as a
// paired computer, coturn. For a direct and a relay-only session: the time from
// the connect-request to "ready" without the poll interval (from the poll that
// fetched the request), and a download through the client's proxy against the
// same download straight from the listener.
// Usage: bench_remote [MiB]
#include <chrono>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "direct/allowance.hpp"
#include "support/lab.hpp"
#include "support/remote.hpp"

namespace {

using Clock = std::chrono::steady_clock;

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
  return 0;
}
