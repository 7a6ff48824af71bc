// The ICE probe in the test lab: the home's handler and `vorlin --ice-probe`
// (run under /usr/bin/time) on one lab host, the coordination stand-in
// between them, coturn as STUN. Prints per round, on one line: seconds from
// the home's "ice-offer" to the client's result, the client's CPU seconds
// (user + system) and its peak RSS in KiB.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <future>
#include <iostream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "lan/lan.hpp"
#include "support/coordination.hpp"
#include "support/home.hpp"
#include "support/lab.hpp"
#include "support/process.hpp"
#include "support/run.hpp"

using nlohmann::json;
using namespace std::chrono_literals;

// Sets up one home, one coordination service and one paired key, then reuses them for every round.
// In a round the home's handler runs on its own thread while this thread feeds the client and
// answers its signing requests. The first failed round ends the run with status 1.
int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
  test::lab::Lab lab({"home"});
  auth_test::Home home("https://t.local:19477");
  home->config.lock()->direct_enabled = true;
  const lan::Identity identity = lan::prepare(home->state_dir, "t.local");
  const std::string pin = core::digest(
      core::crypto::certificate_der(core::crypto::certificate_from_pem(identity.certificate)));
  ::setenv("VORLIN_STUN_HOST", lab.turn().domain().c_str(), 1);
  // Optional, so that construction can wait until the lab host is entered below while the object
  // outlives that block.
  std::optional<test::Coordination> service;
  {
    test::lab::Inside inside(lab.host("home"));
    service.emplace();
    service->install();
  }
  const auto key = core::crypto::generate_p256();
  const std::string device = core::new_uuid();
  const std::string key_hex = core::hex(core::crypto::public_key_der(key));
  // The device row and the grant carry the same id and public key, and the signatures sent to the
  // client's requests come from the matching private key.
  home.exec("INSERT INTO native_devices(id,label,public_key,created,last_seen) VALUES('" + device +
            "','Laptop','" + key_hex + "',1,1)");
  const direct::Grant grant = direct::issue(*home, std::make_pair(device, key_hex));
  const json approval = {{"access",
                          {{"origin", "https://t.local:19477"},
                           {"grant",
                            {{"certificate", grant.certificate},
                             {"payload", grant.payload},
                             {"signature", grant.signature}}}}},
                         {"pin", pin}};

  for (int round = 0; round < rounds; ++round) {
    std::future<std::string> home_side;
    {
      test::lab::Inside inside(lab.host("home"));
      auto app = home.app();
      home_side = std::async(std::launch::async, [&service, app, round] {
        // Messages accumulate over the rounds, so round 2 waits for the third request and reads
        // index 2.
        if (!service->wait_for("ice-request", round + 1, 30s)) return std::string("no request");
        const auto envelope =
            direct::read_envelope(service->received("ice-request").at(round).envelope);
        try {
          test::run_task(direct::handle_probe(app, envelope));
          return std::string();
        } catch (const std::exception& error) {
          // An empty string means success; the text travels back through the future and is checked
          // after the client ends.
          return std::string(error.what());
        }
      });
    }
    processes::Launch launch{{"-f", "%U %S %M", processes::binary().string(), "--ice-probe"},
                             service->environment(),
                             {},
                             "/usr/bin/time",
                             true};
    launch.environment["VORLIN_STUN_HOST"] = lab.turn().domain();
    processes::Child child(lab.host("home").launch(launch));
    child.write_input(approval.dump() + "\n");
    bool success = false;
    std::chrono::steady_clock::time_point ended;
    // The 60 s limit applies to each line, not to the whole round.
    while (auto line = child.next_line(60s)) {
      const json event = json::parse(*line);
      if (event["event"] == "sign") {
        const std::string message = event["message"];
        child.write_input(
            json{{"signature", core::hex(core::crypto::sign_sha256(key, message))}}.dump() + "\n");
      } else if (event["event"] == "ice-result") {
        // Taken when the result line arrives, so the client's exit is not counted.
        ended = std::chrono::steady_clock::now();
        success = event["success"] == true;
      }
    }
    const auto outcome = child.finish(10s);
    // Waits for the home's thread, so its work is over before the offers are counted.
    const std::string home_error = home_side.get();
    const auto offers = service->received("ice-offer");
    // Exactly one new offer per round is required, since the time below starts at the last one.
    if (!success || !home_error.empty() || offers.size() != static_cast<std::size_t>(round + 1)) {
      std::cerr << "round " << round << " failed: " << home_error << "\n" << outcome.err;
      return 1;
    }
    const double seconds = std::chrono::duration<double>(ended - offers.back().at).count();
    // /usr/bin/time writes its line last.
    std::istringstream timing(
        outcome.err.substr(outcome.err.rfind('\n', outcome.err.size() - 2) + 1));
    double user = 0;
    double system = 0;
    long rss = 0;
    // The search for the last newline starts two characters from the end, to step over the final
    // one. With "a\n0.1 0.2 900\n" (14 characters) it finds index 1, and the parsed text starts at
    // 2, giving 0.1, 0.2 and 900. With no earlier newline the whole text is parsed.
    timing >> user >> system >> rss;
    std::cout << seconds << " " << user + system << " " << rss << std::endl;
  }
  ::unsetenv("VORLIN_STUN_HOST");
  return 0;
}
