// Envelope checks per second, in-process on the calling thread: the home's own
// envelopes (role "host") and a paired computer's (role "device"), each checked
// in full by direct::verify_envelope as a route session checks a request. The
// envelopes are made and signed outside the clock.
// Usage: bench_signal_verify [iterations]
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "lan/lan.hpp"
#include "support/app.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double per_second(const std::vector<direct::Envelope>& envelopes, const std::string& fingerprint,
                  const char* role, int iterations) {
  const auto start = Clock::now();
  for (int i = 0; i < iterations; ++i) {
    direct::verify_envelope(envelopes[i % envelopes.size()], fingerprint, role);
  }
  const std::chrono::duration<double> spent = Clock::now() - start;
  return iterations / spent.count();
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 5000;
  char folder[] = "/tmp/bench-signal-XXXXXX";
  if (::mkdtemp(folder) == nullptr) return 1;
  const std::filesystem::path state(folder);
  {
    auto app = test::make_app(state, Config::fresh(), "https://bench.local:19477");
    const auto identity = lan::prepare(state, "bench.local");
    const auto home_key = core::crypto::private_key_from_pem(identity.key);
    const std::string fingerprint = core::digest(
        core::crypto::certificate_der(core::crypto::certificate_from_pem(identity.certificate)));
    const auto device_key = core::crypto::generate_p256();
    const std::string device = "6f1b3c9e-2f4a-4c1e-9a53-0d7c2e1f5b8a";

    // As a poll round or a session has them: one grant, several envelopes.
    std::vector<direct::Envelope> host;
    std::vector<direct::Envelope> client;
    const auto host_grant = direct::issue(*app, std::nullopt);
    const auto device_grant = direct::issue(
        *app, std::make_pair(device, core::hex(core::crypto::public_key_der(device_key))));
    for (int i = 0; i < 16; ++i) {
      auto offer = direct::draft(host_grant, "connect-offer", device, R"({"sdp":"v=0"})");
      direct::seal(offer, home_key);
      host.push_back(offer);
      auto request = direct::draft(device_grant, "connect-request", device, "{}");
      direct::seal(request, device_key);
      client.push_back(request);
    }
    std::printf("host_envelope_verify_per_s %.0f\n",
                per_second(host, fingerprint, "host", iterations));
    std::printf("device_envelope_verify_per_s %.0f\n",
                per_second(client, fingerprint, "device", iterations));
  }
  std::filesystem::remove_all(state);
  return 0;
}
