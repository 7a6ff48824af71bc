// The client modes over the host line protocol, with the stand-in service and a
// host application played by the test: the saved approval, the signing exchange,
// the progress lines and the final report on every failure path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "lan/lan.hpp"
#include "support/coordination.hpp"
#include "support/home.hpp"
#include "support/process.hpp"

namespace {

using nlohmann::json;
using test::Coordination;
using namespace std::chrono_literals;

constexpr const char* kOrigin = "https://t.local:19477";

// Digests the DER form of the certificate rather than its PEM text. The host name is the one in
// kOrigin, and the result is the pin a computer saves for this home.
std::string fingerprint_of(App& app) {
  const auto identity = lan::prepare(app.state_dir, "t.local");
  return core::digest(
      core::crypto::certificate_der(core::crypto::certificate_from_pem(identity.certificate)));
}

json grant_json(const direct::Grant& grant) {
  return {{"certificate", grant.certificate},
          {"payload", grant.payload},
          {"signature", grant.signature}};
}

// A paired computer: its key, its device id and the saved approval the host
// application would compose for it.
struct Computer {
  // The key and device id are ready before the body runs, because the grant is issued for that
  // pair: the id and the public key as hex of its DER form.
  explicit Computer(App& home) : key(core::crypto::generate_p256()), device(core::new_uuid()) {
    pin = fingerprint_of(home);
    grant =
        direct::issue(home, std::make_pair(device, core::hex(core::crypto::public_key_der(key))));
  }
  // Builds a fresh object on each call, so a test can change one field of its copy and leave the
  // others valid.
  json approval() const {
    return {{"access", {{"origin", kOrigin}, {"grant", grant_json(grant)}}}, {"pin", pin}};
  }
  std::string signature(const std::string& message) const {
    return core::hex(core::crypto::sign_sha256(key, message));
  }

  core::crypto::Key key;
  std::string device;
  std::string pin;
  direct::Grant grant;
};

// An envelope of the home, signed with its identity.
json home_envelope(App& app, const std::string& op, const std::string& session,
                   const std::string& body) {
  // The grant is issued without a device, which makes the envelope the home's own. It must
  // therefore be sealed with the home's identity key and not with a computer's.
  direct::Envelope envelope = direct::draft(direct::issue(app, std::nullopt), op, session, body);
  const auto identity = lan::prepare(app.state_dir, "t.local");
  direct::seal(envelope, core::crypto::private_key_from_pem(identity.key));
  return json::parse(direct::to_json(envelope));
}

// The parsed lines are kept in the order they came, while outcome also holds the raw output, the
// error text and the exit status.
struct ModeRun {
  std::vector<json> lines;
  processes::Outcome outcome;
};

// Plays the host application: answers every sign request with `answer` (the
// computer's signature when it gives nothing) until the mode ends.
ModeRun drive(processes::Child& child, const Computer& computer,
              const std::function<std::optional<std::string>(const std::string&)>& answer = {}) {
  ModeRun run;
  // Waits up to 30 s for a line, which is longer than the 10 s the mode itself waits for an
  // approval, so that deadline can be observed here.
  while (auto line = child.next_line(30s)) {
    run.lines.push_back(json::parse(*line));
    const json& event = run.lines.back();
    // Every event is recorded, but only a sign event is answered. Replying to another one would
    // leave a stray line for the next signing exchange to read.
    if (event["event"] != "sign") continue;
    const std::string message = event["message"];
    // A callback may return nothing just to watch the messages, and the genuine signature is then
    // sent. An empty string is a reply of its own and goes out as an empty line.
    std::optional<std::string> reply = answer ? answer(message) : std::nullopt;
    if (!reply) reply = json{{"signature", computer.signature(message)}}.dump();
    child.write_input(*reply + "\n");
  }
  run.outcome = child.finish(10s);
  return run;
}

// Flattens a run to a list of names, with the stage added to progress events, so one comparison
// checks both which events came and their order.
std::vector<std::string> events(const ModeRun& run) {
  std::vector<std::string> names;
  for (const auto& line : run.lines) {
    names.push_back(line["event"] == "progress" ? "progress " + line["stage"].get<std::string>()
                                                : line["event"].get<std::string>());
  }
  return names;
}

class ClientModeSignalling : public ::testing::Test {
 protected:
  processes::Launch launch(const char* mode) {
    processes::Launch launch{{mode}, service_.environment(), {}, {}, true};
    return launch;
  }

  // The order of these members matters: the computer's constructor has the home issue a grant, so
  // the home must exist first.
  auth_test::Home home_{kOrigin};
  Computer computer_{*home_};
  Coordination service_;
};

void expect_failure(const ModeRun& run, bool probe, const std::string& error) {
  ASSERT_GE(run.lines.size(), probe ? 2u : 1u);
  // A probe prints ice-result as its last line, which puts the diagnostics second to last. The
  // native mode ends with the diagnostics. The size check above keeps this index in range.
  const json& diagnostics = run.lines[run.lines.size() - (probe ? 2 : 1)];
  EXPECT_EQ(diagnostics["event"], "diagnostics");
  EXPECT_EQ(diagnostics["media_relay"], false);
  EXPECT_EQ(diagnostics["report"]["outcome"], "failed");
  EXPECT_TRUE(diagnostics["report"]["ended_unix"].is_number());
  if (probe) {
    EXPECT_EQ(run.lines.back(),
              json({{"event", "ice-result"}, {"media_relay", false}, {"success", false}}));
  }
  EXPECT_EQ(run.outcome.status, 1);
  // Compares the whole error output, so extra text on standard error fails the test as well.
  EXPECT_EQ(run.outcome.err, "Error: " + error + "\n");
}

TEST_F(ClientModeSignalling, NativeClientSignsEachEnvelopeAndChecksTheHomeOffer) {
  processes::Child child(launch("--direct-client"));
  child.write_input(computer_.approval().dump() + "\n");
  std::string session;
  // The first poll finds nothing, the second the home's offer.
  int polls = 0;
  // Installing this after the child has started is in time: the mode needs a signature for its
  // first request, and nobody answers sign events until drive runs below.
  service_.fault([&](const Coordination::Received& received) -> std::optional<Coordination::Reply> {
    if (received.op != "connect-offer-poll") return std::nullopt;
    if (++polls == 1) return Coordination::messages(json::array());
    // Device and expiry are right and the envelope is properly signed, so the challenge is the
    // only thing left to object to.
    const json body = {{"challenge", std::string(64, 'c')},
                       {"device", computer_.device},
                       {"expires", direct::now() + 60}};
    return Coordination::messages(
        json::array({home_envelope(*home_, "connect-offer", *received.session, body.dump())}));
  });
  std::vector<std::string> signed_texts;
  const ModeRun run = drive(child, computer_, [&](const std::string& message) {
    signed_texts.push_back(message);
    return std::nullopt;
  });
  // The three sign events belong to the connect-request and the two polls. The second poll brings
  // the offer that ends the mode.
  EXPECT_EQ(events(run),
            std::vector<std::string>({"progress coordination", "sign", "progress waiting", "sign",
                                      "sign", "diagnostics"}));
  // An offer for another challenge ends the mode before any link is built.
  expect_failure(run, false, "Home connection challenge mismatch");
  EXPECT_EQ(run.lines.back()["report"]["stage"], "waiting_for_home");
  // Each output line is compact with sorted keys.
  EXPECT_EQ(run.outcome.out.substr(0, run.outcome.out.find('\n')),
            R"({"event":"progress","stage":"coordination"})");

  const auto requests = service_.received("connect-request");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].refusal, std::nullopt);
  EXPECT_EQ(requests[0].role, "device");
  const json body = json::parse(requests[0].body);
  EXPECT_EQ(body["device"], computer_.device);
  EXPECT_EQ(body["challenge"].get<std::string>().size(), 64u);
  // Keys are written in sorted order, so challenge comes before device at the very start of the
  // body.
  EXPECT_EQ(requests[0].body.find(R"({"challenge":")"), 0u);
  for (const auto& poll : service_.received("connect-offer-poll")) {
    EXPECT_EQ(poll.refusal, std::nullopt);
    // The polls must name the session of the request, or the home's offer could not be matched to
    // it.
    EXPECT_EQ(poll.session, requests[0].session);
    EXPECT_EQ(poll.body, "{}");
  }
  // The signed text: nine lines, no line feed at its end, the device on line 4.
  ASSERT_EQ(signed_texts.size(), 3u);
  // Nine lines without a final line feed have eight separators.
  EXPECT_EQ(std::count(signed_texts[0].begin(), signed_texts[0].end(), '\n'), 8);
  EXPECT_NE(signed_texts[0].back(), '\n');
  // Role, device id, operation and session stand on consecutive lines of the signed text, so a
  // signature made for one operation or session does not fit another.
  EXPECT_NE(signed_texts[0].find("\ndevice\n" + computer_.device + "\nconnect-request\n" +
                                 *requests[0].session + "\n"),
            std::string::npos);
}

TEST_F(ClientModeSignalling, AnOfferOfAnotherSessionOrSignerEndsTheMode) {
  struct Case {
    const char* name;
    std::function<json(const std::string& session)> offer;
    std::string error;
  };
  // An empty error means that only the category of the failure is checked and the wording is left
  // open.
  const Case cases[] = {
      {"another op",
       [&](const std::string& session) {
         return home_envelope(*home_, "browser-connect-offer", session, "{}");
       },
       "Home connection session mismatch"},
      {"another session",
       [&](const std::string&) {
         return home_envelope(*home_, "connect-offer", core::new_uuid(), "{}");
       },
       "Home connection session mismatch"},
      {"not an envelope",
       [](const std::string&) {
         return json{{"op", "connect-offer"}};
       },
       ""},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    service_.fault([&](const Coordination::Received& received)
                       -> std::optional<Coordination::Reply> {
      if (received.op != "connect-offer-poll") return std::nullopt;
      // The empty object is a second message behind the offer. The expected errors are those of
      // the first message, so the second must not decide the result.
      return Coordination::messages(json::array({test.offer(*received.session), json::object()}));
    });
    processes::Child child(launch("--direct-client"));
    child.write_input(computer_.approval().dump() + "\n");
    const ModeRun run = drive(child, computer_);
    if (test.error.empty()) {
      ASSERT_FALSE(run.lines.empty());
      EXPECT_EQ(run.lines.back()["report"]["outcome"], "failed");
      EXPECT_EQ(run.lines.back()["report"]["error"]["category"], "protocol_or_setup");
    } else {
      expect_failure(run, false, test.error);
    }
  }
  // The installed callback refers to the case table, which ends with this function, while the
  // service lives on in the fixture. It has to be removed first.
  service_.fault({});
}

TEST_F(ClientModeSignalling, SavedApprovalIsCheckedBeforeAnythingIsSent) {
  json port_443 = computer_.approval();
  port_443["access"]["origin"] = "https://t.local";
  json host_grant = computer_.approval();
  // A grant issued without a device is genuine, but it does not belong to a computer, so it cannot
  // serve as a saved approval.
  host_grant["access"]["grant"] = grant_json(direct::issue(*home_, std::nullopt));
  json extra = computer_.approval();
  extra["note"] = 1;
  json other_pin = computer_.approval();
  other_pin["pin"] = std::string(64, '0');
  // Exactly 16384 bytes, padded with white space inside the object.
  const std::string compact = computer_.approval().dump();
  // The opening brace, the padding and the rest of the object add up to the limit: for a compact
  // text of 1000 bytes that is 1 + 15384 + 999 = 16384.
  const std::string exact = "{" + std::string(16384 - compact.size(), ' ') + compact.substr(1);
  ASSERT_EQ(exact.size(), 16384u);
  struct Case {
    const char* name;
    std::string input;  // written, then standard input is closed
    std::string native;
    std::string probe;
  };
  // Both modes refuse the same inputs but word some refusals differently, hence two columns. An
  // empty message leaves the wording open.
  const Case cases[] = {
      {"nothing", "", "No saved approval", "No saved approval"},
      {"port 443", port_443.dump() + "\n", "Invalid saved library", "Invalid home identity"},
      {"host grant", host_grant.dump() + "\n", "Invalid saved library", "Invalid home identity"},
      {"another home", other_pin.dump() + "\n", "Library identity mismatch",
       "Library identity mismatch"},
      {"one byte over", std::string(16385, ' ') + "\n", "Invalid bootstrap", "Oversized bootstrap"},
      {"extra key", extra.dump() + "\n", "", ""},
      {"closed mid-line", "{\"access\":", "", ""},
  };
  for (const bool probe : {false, true}) {
    for (const auto& test : cases) {
      SCOPED_TRACE(std::string(test.name) + (probe ? " (probe)" : " (native)"));
      processes::Child child(launch(probe ? "--ice-probe" : "--direct-client"));
      child.write_input(test.input);
      // End of input makes the empty and the half-written approval fail at once. With the input
      // left open the mode would wait out its 10 s limit.
      child.close_input();
      const ModeRun run = drive(child, computer_);
      const std::string& error = probe ? test.probe : test.native;
      if (error.empty()) {
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.size(), probe ? 2u : 1u);
        EXPECT_EQ(run.outcome.status, 1);
      } else {
        // Nothing but the closing lines may appear. A progress line here would mean that the mode
        // had gone on past the approval checks.
        EXPECT_EQ(events(run).size(), probe ? 2u : 1u);
        expect_failure(run, probe, error);
      }
    }
  }
  // The largest approval passes its checks: the native mode goes on to the
  // service, the probe to its discovery.
  service_.fault(Coordination::always(Coordination::declined()));
  processes::Child child(launch("--direct-client"));
  child.write_input(exact + "\n");
  const ModeRun run = drive(child, computer_);
  EXPECT_EQ(events(run),
            std::vector<std::string>({"progress coordination", "sign", "diagnostics"}));
  expect_failure(run, false, "Address exchange declined");
  // The service is shared with all the cases above, so a single request in total also proves that
  // none of them reached it.
  EXPECT_TRUE(service_.received().size() == 1u && !service_.received()[0].refusal);

  // A STUN server on loopback: no public endpoint for either family.
  auto probe_launch = launch("--ice-probe");
  probe_launch.environment["VORLIN_STUN_HOST"] = "127.0.0.1";
  processes::Child probe(probe_launch);
  probe.write_input(computer_.approval().dump() + "\n");
  const ModeRun probe_run = drive(probe, computer_);
  EXPECT_EQ(events(probe_run),
            std::vector<std::string>({"progress discovery", "diagnostics", "ice-result"}));
  expect_failure(probe_run, true, "ICE discovery unavailable");
  // Each address family reports its own discovery error, so a failure in one does not hide the
  // other.
  EXPECT_TRUE(probe_run.lines[1]["report"]["ipv4"]["discovery_error"].is_object());
  EXPECT_TRUE(probe_run.lines[1]["report"]["ipv6"]["discovery_error"].is_object());
}

TEST_F(ClientModeSignalling, EndlessOrSilentInputEndsTheMode) {
  {
    // A line that never ends is refused once it passes the limit; the mode does
    // not read the rest.
    processes::Child child(launch("--ice-probe"));
    // At 64 KiB a chunk, the cap of 64 MiB is reached after 1024 writes. A mode that kept reading
    // would get that far and fail the check below; one that refuses the line makes a write fail
    // early.
    const std::string chunk(65536, 'x');
    std::size_t written = 0;
    while (written < (64u << 20) && child.write_input(chunk)) written += chunk.size();
    EXPECT_LT(written, 64u << 20);
    const ModeRun run = drive(child, computer_);
    expect_failure(run, true, "Oversized bootstrap");
  }
  {
    // No saved approval within 10 s.
    processes::Child child(launch("--direct-client"));
    const auto began = std::chrono::steady_clock::now();
    // The input stays open and empty, so only the mode's own deadline can end this run.
    const ModeRun run = drive(child, computer_);
    EXPECT_GE(std::chrono::steady_clock::now() - began, 10s);
    ASSERT_EQ(run.lines.size(), 1u);
    EXPECT_EQ(run.lines[0]["report"]["error"]["category"], "deadline");
    EXPECT_EQ(run.outcome.status, 1);
  }
}

TEST_F(ClientModeSignalling, SigningRepliesAreBoundedAndChecked) {
  struct Case {
    const char* name;
    std::function<std::optional<std::string>(const Computer&, const std::string&)> reply;
    std::string error;  // empty: a reader's error
  };
  const auto fixed = [](std::string text) {
    // The text is captured by value because the returned function outlives the parameter.
    return [text](const Computer&, const std::string&) { return std::optional<std::string>(text); };
  };
  // In the long reply, the 14 bytes before the value and the 2 after it make the 16 that are
  // subtracted, so the line is exactly 1025 bytes.
  const Case cases[] = {
      {"null", fixed(R"({"signature":null})"), "Signature unavailable"},
      {"array", fixed("[]"), "Signature unavailable"},
      {"other key", fixed(R"({"sig":"ab"})"), "Signature unavailable"},
      {"number", fixed(R"({"signature":5})"), "Signature unavailable"},
      {"1025 bytes", fixed(R"({"signature":")" + std::string(1025 - 16, 'a') + "\"}"),
       "Invalid signing reply"},
      {"empty line", fixed(""), ""},
      {"sent unchanged", fixed(R"({"signature":"ab","note":1})"),
       "Address exchange is unavailable (403 Forbidden)"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    processes::Child child(launch("--direct-client"));
    child.write_input(computer_.approval().dump() + "\n");
    const ModeRun run = drive(child, computer_, [&](const std::string& message) {
      return test.reply(computer_, message);
    });
    // Every run stops after one sign event: a bad reply is not asked for again.
    EXPECT_EQ(events(run),
              std::vector<std::string>({"progress coordination", "sign", "diagnostics"}));
    if (test.error.empty()) {
      EXPECT_EQ(run.outcome.status, 1);
      EXPECT_EQ(run.lines.back()["report"]["error"]["category"], "protocol_or_setup");
    } else {
      expect_failure(run, false, test.error);
    }
  }
  // Of all the cases only the well-formed reply reaches the service. The client passes the
  // signature on as it got it and leaves the refusal to the service.
  const auto sent = service_.received("connect-request");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].envelope["signature"], "ab");

  // A reply of exactly 1024 bytes is read; closing the channel ends the mode.
  processes::Child child(launch("--direct-client"));
  child.write_input(computer_.approval().dump() + "\n");
  int signatures = 0;
  ModeRun run =
      drive(child, computer_, [&](const std::string& message) -> std::optional<std::string> {
        // The first signature covers the connect-request and the second the first poll. Closing
        // the input at that point means drive's next write no longer reaches the mode, which finds
        // the channel ended.
        if (++signatures == 2) {
          child.close_input();
          return "";
        }
        std::string reply = json{{"signature", computer_.signature(message)}}.dump();
        // The padding goes in before the closing brace. Its key and quotes take 9 bytes, so a
        // reply of 160 bytes gets 855 letters: 160 + 9 + 855 = 1024.
        reply.insert(reply.size() - 1,
                     ",\"pad\":\"" + std::string(1024 - reply.size() - 9, 'p') + "\"");
        EXPECT_EQ(reply.size(), 1024u);
        return reply;
      });
  // One request came from the case that was sent unchanged, the other from this run.
  EXPECT_EQ(service_.received("connect-request").size(), 2u);
  expect_failure(run, false, "Signing channel closed");
}

}  // namespace
