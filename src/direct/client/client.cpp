// The client modes' runner: the native client's signalling, its link and its
// local proxy, and the ICE probe.
#include <unistd.h>

#include <iostream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "app/config.hpp"
#include "auth/auth.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "direct/client/lines.hpp"
#include "direct/client/proxy.hpp"
#include "direct/direct.hpp"
#include "direct/ice/probe.hpp"
#include "direct/signal/coord.hpp"
#include "direct/state.hpp"
#include "lan/lan.hpp"

namespace direct {
namespace {

namespace asio = boost::asio;

constexpr std::size_t kBootstrapLimit = 16384;
constexpr auto kBootstrapWait = std::chrono::seconds(10);
constexpr auto kOfferWait = std::chrono::seconds(65);
constexpr auto kOfferPollPause = std::chrono::milliseconds(700);
constexpr std::uint64_t kMessageLifetime = 90;
// The saved origin must name this port, and the proxy's authority is built with it.
constexpr std::uint16_t kLanPort = 19477;
constexpr auto kProbeAnswerWait = std::chrono::seconds(35);
constexpr auto kMappingRefresh = std::chrono::seconds(5);

// In accept_approval the mode changes just the wording of errors; the checks are the same for
// both.
enum class Mode { kNative, kProbe };

// What accept_approval hands on: the bootstrap as read, and the device named by its verified
// grant.
struct Approval {
  Bootstrap bootstrap;
  std::string device;
};

void progress(const char* stage) {
  emit({{"event", "progress"}, {"stage", stage}});
}

// The saved approval on the first input line, checked before anything is sent.
asio::awaitable<Approval> accept_approval(LineReader& reader, Mode mode) {
  const bool probe = mode == Mode::kProbe;
  auto read_first = [&reader, probe] {
    return reader.read(kBootstrapLimit, kBootstrapWait,
                       probe ? "Oversized bootstrap" : "Invalid bootstrap");
  };
  // The read waits for input, so it goes through core::blocking instead of holding up the
  // coroutine's thread. The lambda refers to `reader`, which must outlive the wait.
  const std::optional<std::string> line = co_await core::blocking(read_first);
  if (!line) throw Error("No saved approval");
  // The device stays empty until the grant's claim has been checked below.
  Approval approval{read_bootstrap(*line), {}};
  const Access& access = approval.bootstrap.access;
  try {
    // A refused origin is rethrown as Error with the same text, like the other failures here.
    auth::validate_origin(access.origin);
  } catch (const std::invalid_argument& error) {
    throw Error(error.what());
  }
  const Claim claim = verify_grant(access.grant, approval.bootstrap.pin);
  const auto url = boost::urls::parse_absolute_uri(access.origin);
  const std::string host = url ? std::string(url->encoded_host()) : std::string();
  // An origin without a port counts as 443. That differs from kLanPort, so the origin must spell
  // out 19477; one that does not parse also ends up with 443 and is refused below.
  const std::uint16_t port = url && url->has_port() ? url->port_number() : 443;
  if (claim.role != "device" || !lan::valid_host(host) || port != kLanPort) {
    throw Error(probe ? "Invalid home identity" : "Invalid saved library");
  }
  // Tested before the dereference that follows, since a claim may come without a device.
  if (!claim.device) throw Error("Missing device");
  approval.device = *claim.device;
  co_return approval;
}

// The native client: the request, the home's offer, our answer, then the
// local proxy until the link closes.
asio::awaitable<void> native_client(LineReader& reader, diagnostics::Attempt attempt) {
  const Approval approval = co_await accept_approval(reader, Mode::kNative);
  const std::string session = core::new_uuid();
  // A fresh random value for this run. The home's offer must bring it back, which ties the offer
  // to this request, and our answer carries it again.
  const std::string challenge = core::hex(core::crypto::random_bytes(32));
  Coord coord;
  coord.client = http();
  coord.grant = approval.bootstrap.access.grant;
  // A plain pointer: the reader belongs to client_main and has to outlive this coroutine.
  coord.signer = &reader;

  progress("coordination");
  nlohmann::json request = {
      {"device", approval.device}, {"challenge", challenge}, {"expires", now() + kMessageLifetime}};
  co_await coord.send("connect-request", session, std::move(request));
  progress("waiting");
  attempt.stage("waiting_for_home");

  // The steady clock keeps the wait independent of changes to the system time. The limit is tested
  // between polls, so a poll already under way is not cut short by it.
  const auto deadline = std::chrono::steady_clock::now() + kOfferWait;
  nlohmann::json offer;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("Your home Mac did not answer. Keep Tamorix running and update both Macs");
    }
    const nlohmann::json reply =
        co_await coord.send("connect-offer-poll", session, nlohmann::json::object());
    const auto messages = reply.find("messages");
    // A reply with no "messages", with something other than an array or with an empty one means no
    // offer yet, and polling goes on after the pause.
    if (messages != reply.end() && messages->is_array() && !messages->empty()) {
      // The first message is final: if it fails a check below, the run ends with that error
      // instead of polling for another.
      offer = messages->front();
      break;
    }
    co_await core::sleep_for(kOfferPollPause);
  }
  const Envelope envelope = read_envelope(offer);
  // The signature check against the saved pin comes first; the operation, session and body are
  // used only after it passes.
  verify_envelope(envelope, approval.bootstrap.pin, "host");
  if (envelope.op != "connect-offer" || !envelope.session ||
      normalize_uuid(*envelope.session) != session) {
    throw Error("Home connection session mismatch");
  }
  const connect::Message body = connect::message(envelope, approval.device);
  if (body.challenge != challenge) throw Error("Home connection challenge mismatch");

  progress("connecting");
  attempt.stage("automatic_connectivity_checks");
  if (!body.ice_servers) throw Error("Missing connection services");
  connect::Link link =
      co_await connect::Link::with_relay_policy(*body.ice_servers, approval.bootstrap.relay_only);
  if (!body.sdp) throw Error("Missing home description");
  // The home's offer has to be set before local() is asked for our description, because an answer
  // is made in reply to an offer.
  link.peer->set_remote_description(*body.sdp);
  connect::Message answer;
  answer.device = approval.device;
  answer.challenge = challenge;
  // Counted afresh, since the request's lifetime has been running through the whole wait for the
  // offer.
  answer.expires = now() + kMessageLifetime;
  answer.sdp = co_await link.local(false);
  co_await coord.send("connect-answer", session, nlohmann::json::parse(connect::to_json(answer)));

  // The route is asked for after this wait, once the link is ready; the stage, the route record
  // and the "ready" line all rest on that one result.
  co_await link.wait_ready();
  const bool relayed = connect::relayed(*link.peer);
  attempt.route("webrtc", relayed, !link.gateways.empty());
  attempt.stage(relayed ? "encrypted_relay_connected" : "encrypted_direct_connected");
  auto executor = co_await asio::this_coro::executor;
  // Loopback keeps the proxy to this machine, and port 0 lets the system choose a free port. The
  // listener is open before "ready" is written, so the reader of that line can connect at once.
  asio::ip::tcp::acceptor listener(executor, {asio::ip::address_v4::loopback(), 0});
  nlohmann::json ready = nlohmann::json::object();
  ready["event"] = "ready";
  ready["port"] = listener.local_endpoint().port();
  ready["direct"] = !relayed;
  ready["media_relay"] = relayed;
  ready["transport"] = "webrtc";
  emit(ready);
  // Dereferenced below without a test: accept_approval has already refused an origin that does not
  // parse.
  const auto origin = boost::urls::parse_absolute_uri(approval.bootstrap.access.origin);
  const std::string authority =
      std::string(origin->encoded_host()) + ":" + std::to_string(kLanPort);
  co_await connect::serve_proxy(listener, link, authority);
}

// The ICE probe: one offer per gathered family to the home through the
// coordination service, the home's answers, then the probe on every answered
// family.
asio::awaitable<void> ice_probe(LineReader& reader, diagnostics::Attempt attempt) {
  const Approval approval = co_await accept_approval(reader, Mode::kProbe);
  progress("discovery");
  attempt.stage("ice_discovery");
  std::vector<ice::BoundPeer> peers = co_await ice::gather(attempt, true);
  ice::Body request;
  request.device = approval.device;
  request.challenge = core::hex(core::crypto::random_bytes(32));
  for (auto& bound : peers) {
    const std::string offer = bound.peer.offer();
    // The family flag goes with each description, because the answers are matched to the peers by
    // it.
    request.descriptions.push_back({bound.ipv6, bound.peer.public_description(offer)});
  }
  request.expires = now() + ice::kBodyLifetime;
  const std::string session = core::new_uuid();
  Coord coord;
  coord.client = http();
  coord.grant = approval.bootstrap.access.grant;
  coord.signer = &reader;

  progress("coordination");
  co_await coord.send("ice-request", session, ice::to_json(request));
  progress("waiting");
  attempt.stage("ice_waiting_for_host");
  const auto deadline = std::chrono::steady_clock::now() + kProbeAnswerWait;
  auto kept_alive = std::chrono::steady_clock::now();
  std::optional<ice::Body> answer;
  while (!answer) {
    if (std::chrono::steady_clock::now() >= deadline) {
      throw Error("Home did not answer ICE request; update both Macs");
    }
    const nlohmann::json reply =
        co_await coord.send("ice-answer", session, nlohmann::json::object());
    const auto messages = reply.find("messages");
    if (messages != reply.end() && messages->is_array() && !messages->empty()) {
      const Envelope envelope = read_envelope(messages->front());
      verify_envelope(envelope, approval.bootstrap.pin, "host");
      // The poll is sent as "ice-answer", but the envelope that the home signed must carry the
      // operation "ice-offer".
      if (envelope.op != "ice-offer" || !envelope.session ||
          normalize_uuid(*envelope.session) != session) {
        throw Error("ICE answer session mismatch");
      }
      ice::Body body = ice::body(envelope, approval.device);
      if (body.challenge != request.challenge) throw Error("ICE challenge mismatch");
      answer = std::move(body);
      break;
    }
    // Refreshes the peers while waiting, at intervals of at least 5 s and not on every pass: with
    // 700 ms pauses and instant replies, that is after the eighth pause (5.6 s).
    if (std::chrono::steady_clock::now() - kept_alive >= kMappingRefresh) {
      for (auto& bound : peers) co_await ice::refresh(bound);
      // Taken again after the refreshes, so the time they took does not count towards the next
      // interval.
      kept_alive = std::chrono::steady_clock::now();
    }
    co_await core::sleep_for(kOfferPollPause);
  }
  std::vector<ice::BoundPeer> kept;
  for (auto& bound : peers) {
    for (const auto& description : answer->descriptions) {
      if (description.ipv6 != bound.ipv6) continue;
      // The description comes from the envelope that passed verify_envelope above; that check must
      // stay ahead of this call.
      bound.peer.accept_verified(
          ice::VerifiedDescription::from_authenticated_envelope(description.sdp, true));
      // The peer is moved away here, so the break is needed: a second description of the same
      // family would otherwise reach a moved-from peer.
      kept.push_back(std::move(bound));
      break;
    }
  }
  // Drops the peers of families that got no answer before the probe starts.
  peers.clear();
  progress("connecting");
  co_await ice::run(std::move(kept), attempt);
}

}  // namespace

// Runs the chosen mode to its end on this thread, then turns its outcome into the closing lines
// and the exit status. The reader and the attempt are declared outside the inner block, so they
// outlive the io_context and the coroutine in it.
int client_main(bool probe) {
  diagnostics::Diagnostics store;
  diagnostics::Attempt attempt = store.begin();
  LineReader reader(STDIN_FILENO);
  std::exception_ptr failure;
  {
    asio::io_context io;
    auto mode = probe ? ice_probe(reader, attempt) : native_client(reader, attempt);
    // The coroutine starts to run only under io.run(). Its exception, or null on success, is kept
    // in `failure`, so the report is written in either case.
    asio::co_spawn(io, std::move(mode), [&](std::exception_ptr error) { failure = error; });
    io.run();
  }
  // Every job of the mode was awaited; the pool's threads end here, so that
  // their per-thread library state is released before the process ends.
  core::blocking_pool().join();
  std::optional<std::string> text;
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& error) {
      attempt.finish("failed", diagnostics::failure(error));
      text = error.what();
    } catch (...) {
      attempt.finish("failed", diagnostics::failure(Error("unknown failure")));
      text = "unknown failure";
    }
  } else {
    attempt.finish(probe ? "ice_probe_verified" : "session_ended", std::nullopt);
  }
  // Taken after finish(), so that the report includes the outcome.
  const nlohmann::json report = attempt.snapshot();
  const auto stage = report.find("stage");
  // True for the stage that native_client sets on a relayed link; a missing stage or one that is
  // not a string counts as false.
  const bool media_relay =
      stage != report.end() && stage->is_string() && *stage == "encrypted_relay_connected";
  emit({{"event", "diagnostics"}, {"media_relay", media_relay}, {"report", report}});
  if (probe) emit({{"event", "ice-result"}, {"media_relay", false}, {"success", !failure}});
  if (text) {
    std::cerr << "Error: " << *text << std::endl;
    return 1;
  }
  return 0;
}

}  // namespace direct
