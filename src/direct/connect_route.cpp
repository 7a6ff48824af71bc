// The WebRTC route, home side: the request's checks, the relay credentials, the
// offer, the answer and the session's life until it ends.
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "direct/diagnostics.hpp"
#include "direct/direct.hpp"
#include "direct/link/link.hpp"
#include "direct/signal/coord.hpp"

namespace direct::connect {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kMessageLife = 90;
// Counted from when the offer has been sent. With a 700 ms pause after each empty reply, this
// allows about 65 polls at most.
constexpr auto kAnswerWait = 45s;
constexpr auto kAnswerPollPause = 700ms;
constexpr auto kSessionLife = std::chrono::seconds(14400);
constexpr auto kSessionCheck = 1s;
// The encrypted local listener a native session's channels lead to.
constexpr unsigned short kListenerPort = 19477;

// What tells the two kinds of session apart.
struct Ops {
  // run_session picks one set for the whole session, and checked_answer insists on that set's
  // answer name, so a browser's answer cannot complete a native session.
  const char* offer;
  const char* answer_poll;
  const char* answer;
};
constexpr Ops kNative{"connect-offer", "connect-answer-poll", "connect-answer"};
constexpr Ops kBrowser{"browser-connect-offer", "browser-connect-answer-poll",
                       "browser-connect-answer"};

// approved() blocks on the database, so it goes through core::blocking instead of being called
// directly in the coroutine. The lambda owns copies of its arguments. A refusal arrives as an
// exception; there is no result to test.
asio::awaitable<void> check_approved(const std::shared_ptr<App>& app, const std::string& device,
                                     const std::string& key) {
  auto check = [app, device, key] { approved(*app, device, key); };
  co_await core::blocking(check);
}

asio::awaitable<bool> relay_permitted(const std::shared_ptr<App>& app) {
  auto ask = [app] { return allowance::allowed(*app); };
  co_return co_await core::blocking(ask);
}

Json body_of(const Message& message) {
  return Json::parse(to_json(message));
}

// A request that passed its checks, with what the session keeps of it.
struct Request {
  std::string session;
  std::string device;
  // The key claimed in the request. The stored key is compared with it repeatedly, so replacing
  // the stored key ends a running session.
  std::string key;
  std::string challenge;
  // Digest of the home certificate; the request and the answer are both verified against it.
  std::string fingerprint;
  bool browser = false;
  lan::Identity home;
};

asio::awaitable<Request> checked_request(const std::shared_ptr<App>& app,
                                         const Envelope& envelope) {
  auto load = [app] { return identity(*app); };
  Request request;
  request.home = co_await core::blocking(load);
  // Hashed over the DER form, so the line breaks of the PEM text do not affect the fingerprint.
  request.fingerprint = core::digest(
      core::crypto::certificate_der(core::crypto::certificate_from_pem(request.home.certificate)));
  // Goes before any use of the envelope's fields, because the approval check below relies on the
  // device and key of the verified claim.
  const Claim claim = verify_envelope(envelope, request.fingerprint, "device");
  if (!claim.device) throw Error("Missing device");
  if (!claim.device_key) throw Error("Missing approved key");
  const bool browser = envelope.op == "browser-connect-request";
  if ((!browser && envelope.op != "connect-request") || !envelope.session) {
    throw Error("Invalid connection request");
  }
  request.session = *envelope.session;
  request.device = *claim.device;
  request.key = *claim.device_key;
  request.browser = browser;
  co_await check_approved(app, request.device, request.key);
  const Message body = message(envelope, request.device);
  // At this step the client may send only its device, challenge and expiry: the home makes the
  // offer and supplies the servers.
  if (body.sdp || body.ice_servers) throw Error("Unexpected connection payload");
  request.challenge = body.challenge;
  co_return request;
}

// The client's answer: the first message of a poll reply, checked.
std::string checked_answer(const Json& entry, const Request& request, const Ops& ops) {
  const Envelope answer = read_envelope(entry);
  const Claim claim = verify_envelope(answer, request.fingerprint, "device");
  // Both session ids are normalized, so another spelling of the same UUID still matches. A claim
  // without a device or key is an empty optional, which equals no string and is refused too.
  if (answer.op != ops.answer || !answer.session ||
      normalize_uuid(*answer.session) != normalize_uuid(request.session) ||
      claim.device != request.device || claim.device_key != request.key) {
    throw Error("Connection answer identity mismatch");
  }
  const Message body = message(answer, request.device);
  // Repeating the request's challenge ties the answer to this attempt: an answer carrying another
  // challenge is refused even when the device and key match.
  if (body.challenge != request.challenge || body.ice_servers) {
    throw Error("Connection answer challenge mismatch");
  }
  if (!body.sdp) throw Error("Missing answer");
  return *body.sdp;
}

// Offers, waits for the answer and the ready link, then keeps the session.
asio::awaitable<void> run_session(std::shared_ptr<App> app, Request request,
                                  std::shared_ptr<const core::http::Router> router,
                                  diagnostics::Attempt attempt) {
  const Ops& ops = request.browser ? kBrowser : kNative;
  auto make_grant = [app] { return issue(*app, std::nullopt); };
  Grant grant = co_await core::blocking(make_grant);
  Coord coord = Coord::home(std::move(grant), core::crypto::private_key_from_pem(request.home.key));

  // Named first: GCC 12 miscompiles braced JSON with literals inside co_await.
  Json device_body = Json::object();
  device_body["device"] = request.device;
  // Both lists stay at STUN alone when the relay is not permitted or the reply does not say it is
  // configured.
  std::vector<IceServer> host_servers = default_servers();
  std::vector<IceServer> client_servers = host_servers;
  if (co_await relay_permitted(app)) {
    attempt.stage("relay_credential_setup");
    const Json reply = co_await coord.send("turn-credentials", request.session, device_body);
    const auto configured = reply.find("configured");
    // get<bool> throws on other types, so the type is tested first; a missing or non-boolean value
    // reads as not configured.
    if (configured != reply.end() && configured->is_boolean() && configured->get<bool>()) {
      // Returns a reference into reply, which outlives both uses. find is needed because
      // operator[] on a const object must not be given a missing key.
      const auto member = [&reply](const char* name) -> const Json& {
        const auto found = reply.find(name);
        if (found == reply.end()) throw Error(std::string("missing field `") + name + "`");
        return *found;
      };
      host_servers = read_servers(member("host_ice_servers"));
      client_servers = read_servers(member("client_ice_servers"));
      validate_servers(host_servers);
      validate_servers(client_servers);
    }
  }
  co_await check_approved(app, request.device, request.key);
  attempt.stage("automatic_route_discovery");

  std::optional<DevicePair> pair;
  if (request.browser) pair = DevicePair{request.device, request.key};
  // Filled in member by member: GCC 12 destroys some braced temporaries of a
  // coroutine twice.
  std::optional<LinkBridge> bridge(std::in_place);
  bridge->app = app;
  bridge->target = asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), kListenerPort);
  bridge->router = std::move(router);
  Link link =
      co_await Link::new_inner(std::move(host_servers), std::move(pair), std::move(bridge), false);
  Message offer;
  offer.device = request.device;
  offer.challenge = request.challenge;
  // Set before the local description is awaited, so the time that takes comes out of the 90
  // seconds.
  offer.expires = now() + kMessageLife;
  offer.sdp = co_await link.local(true);
  offer.ice_servers = std::move(client_servers);
  co_await coord.send(ops.offer, request.session, body_of(offer));

  const auto answer_deadline = Clock::now() + kAnswerWait;
  std::optional<Json> entry;
  while (!entry) {
    co_await check_approved(app, request.device, request.key);
    // Tested before the poll, so an answer fetched by a poll that began in time is still taken.
    if (Clock::now() >= answer_deadline) throw Error("Player did not answer connection offer");
    const Json reply = co_await coord.send(ops.answer_poll, request.session, device_body);
    const auto messages = reply.find("messages");
    if (messages != reply.end() && messages->is_array() && !messages->empty()) {
      // Copied, since reply ends with this round. Only the first message counts: if checked_answer
      // refuses it, the session ends without trying the next.
      entry = messages->front();
    } else {
      co_await core::sleep_for(kAnswerPollPause);
    }
  }
  link.peer->set_remote_description(checked_answer(*entry, request, ops));

  co_await link.wait_ready();
  const bool relay = relayed(*link.peer);
  attempt.route("webrtc", relay, !link.gateways.empty());
  attempt.stage(relay ? "encrypted_relay_connected" : "encrypted_direct_connected");
  const auto session_deadline = Clock::now() + kSessionLife;

  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (Clock::now() < session_deadline && !link.closed.value()) {
    // Repeated about once a second, so a withdrawn approval or remote access being switched off
    // ends a live session.
    co_await check_approved(app, request.device, request.key);
    // Read afresh each round, so a link that moves to the relay later is covered; the allowance is
    // asked for only while relayed.
    if (relayed(*link.peer) && !co_await relay_permitted(app)) {
      throw Error("Monthly relay allowance reached");
    }
    timer.expires_after(kSessionCheck);
    // When stuck() is true, the timer alone paces the loop and the closed flag is read at the top
    // of the next round. Otherwise a change of the flag wakes the loop before the second is over.
    if (link.closed.stuck()) {
      co_await timer.async_wait(asio::use_awaitable);
    } else {
      co_await (link.closed.changed() || timer.async_wait(asio::use_awaitable));
    }
  }
  link.peer->close();
}

asio::awaitable<void> run(std::shared_ptr<App> app, Envelope envelope,
                          std::shared_ptr<const core::http::Router> router) {
  // Done before the attempt begins, so a refused request leaves no attempt in the diagnostics.
  Request request = co_await checked_request(app, envelope);
  diagnostics::AttemptGuard attempt(app->diagnostics.begin());
  try {
    co_await run_session(app, std::move(request), std::move(router), *attempt);
    attempt->finish("session_ended", std::nullopt);
  } catch (...) {
    attempt->fail(std::current_exception());
    throw;
  }
}

}  // namespace

asio::awaitable<void> handle(std::shared_ptr<App> app, Envelope request,
                             std::shared_ptr<const core::http::Router> router) {
  // The link and its channels live on one strand; the caller's executor may
  // run on several threads.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Awaiting the spawned coroutine keeps handle suspended until the session ends and passes its
  // exception on to the caller.
  co_await asio::co_spawn(strand, run(std::move(app), std::move(request), std::move(router)),
                          asio::use_awaitable);
}

}  // namespace direct::connect
