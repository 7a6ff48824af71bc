// The ICE probe, home side: a paired computer's "ice-request" is answered
// with one description per family it offered, sent as "ice-offer" while both
// sides probe; the computer's approval is checked again every second.
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/crypto.hpp"
#include "core/db.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "direct/direct.hpp"
#include "direct/ice/probe.hpp"
#include "direct/signal/coord.hpp"

namespace direct {
namespace {

namespace asio = boost::asio;
// Answers a paired computer's ICE request and probes the connection for as long as the computer
// stays approved. handle_probe() verifies the envelope, checks the approval, gathers sockets and
// keeps those whose family the computer offered. It then races probe(), which sends the reply
// while probing, against watch_approval(), which ends only with a refusal. Both hand failures back
// as values, and the attempt records the outcome.
constexpr auto kApprovalInterval = std::chrono::seconds(1);

// Remote access is on and the device still has the key its grant names.
void probe_approved(App& app, const std::string& device, const std::optional<std::string>& key) {
  const bool enabled = app.config.with([](Config& config) { return config.direct_enabled; });
  if (!enabled) throw Error("Direct access disabled");
  const std::optional<std::string> stored = auth::computer_key(app, device);
  if (!stored) throw core::db::Error("Query returned no rows");
  // A claim without a key is refused as well, and so is one whose key has since been replaced.
  if (!key || *key != *stored) throw Error("Device revoked");
}

asio::awaitable<void> check_approval(std::shared_ptr<App> app, std::string device,
                                     std::optional<std::string> key) {
  auto check = [app, device, key] { probe_approved(*app, device, key); };
  co_await core::blocking(check);
}

// The offer's sending and the probe together; the first error ends both.
asio::awaitable<std::exception_ptr> probe(Coord coord, std::string session, nlohmann::json body,
                                          std::vector<ice::BoundPeer> peers,
                                          diagnostics::Attempt attempt) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // The && operator waits for both and cancels the other when one throws.
    auto both =
        coord.send("ice-offer", session, std::move(body)) && ice::run(std::move(peers), attempt);
    co_await std::move(both);
  } catch (const boost::system::system_error& error) {
    // Cancellation is passed on as an exception, so that the side that lost the race does not
    // count as a result.
    if (error.code() == asio::error::operation_aborted) throw;
    // Returned and not thrown: the || in handle_probe() ends on the first side that returns, so a
    // thrown error would leave it waiting for the approval watch.
    co_return std::current_exception();
  } catch (const std::exception&) {
    co_return std::current_exception();
  }
  co_return nullptr;
}

// Checks the approval every second; returns the first refusal.
asio::awaitable<std::exception_ptr> watch_approval(std::shared_ptr<App> app, std::string device,
                                                   std::optional<std::string> key) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    // The wait comes first because handle_probe() has checked the approval shortly before the
    // race.
    timer.expires_after(kApprovalInterval);
    co_await timer.async_wait(asio::use_awaitable);
    try {
      co_await check_approval(app, device, key);
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) throw;
      co_return std::current_exception();
    } catch (const std::exception&) {
      co_return std::current_exception();
    }
  }
}

}  // namespace

asio::awaitable<void> handle_probe(std::shared_ptr<App> app, Envelope envelope) {
  using namespace asio::experimental::awaitable_operators;
  auto load = [app] { return identity(*app); };
  const lan::Identity home = co_await core::blocking(load);
  const auto certificate = core::crypto::certificate_from_pem(home.certificate);
  const std::string fingerprint = core::digest(core::crypto::certificate_der(certificate));
  // The signature is checked against this home's own certificate fingerprint before any field of
  // the envelope is acted on.
  const Claim claim = verify_envelope(envelope, fingerprint, "device");
  if (envelope.op != "ice-request" || !envelope.session) throw Error("Invalid ICE request");
  if (!claim.device) throw Error("Missing device");
  const std::string device = *claim.device;
  co_await check_approval(app, device, claim.device_key);
  const ice::Body request = ice::body(envelope, device);

  diagnostics::AttemptGuard attempt(app->diagnostics.begin());
  try {
    attempt->stage("ice_discovery");
    std::vector<ice::BoundPeer> gathered = co_await ice::gather(*attempt, false);
    std::vector<ice::BoundPeer> kept;
    ice::Body reply;
    for (auto& bound : gathered) {
      const ice::Description* offer = nullptr;
      for (const auto& description : request.descriptions) {
        // The first description of a family is used; a second one of the same family is ignored.
        // If IPv4 and IPv6 were gathered and only IPv4 was offered, the reply carries one
        // description.
        if (description.ipv6 == bound.ipv6) {
          offer = &description;
          break;
        }
      }
      if (!offer) continue;  // dropped with `gathered`, which closes its socket
      const auto verified =
          ice::VerifiedDescription::from_authenticated_envelope(offer->sdp, false);
      const std::string answer = bound.peer.answer_verified(verified);
      reply.descriptions.push_back({bound.ipv6, bound.peer.public_description(answer)});
      kept.push_back(std::move(bound));
    }
    // Closes the sockets without a matching offer now, not after the whole probe.
    gathered.clear();
    if (kept.empty()) throw Error("No common ICE family");
    // Checked again because access may have been withdrawn while the sockets were gathered.
    co_await check_approval(app, device, claim.device_key);

    reply.device = device;
    // The request's challenge goes back unchanged, which ties this reply to it.
    reply.challenge = request.challenge;
    reply.expires = now() + ice::kBodyLifetime;
    auto make_grant = [app] { return issue(*app, std::nullopt); };
    Grant grant = co_await core::blocking(make_grant);
    Coord coord = Coord::home(std::move(grant), core::crypto::private_key_from_pem(home.key));
    auto racing = probe(std::move(coord), *envelope.session, ice::to_json(reply), std::move(kept),
                        *attempt) ||
                  watch_approval(app, device, claim.device_key);
    const auto raced = co_await std::move(racing);
    // Both sides return the same type, so the index tells them apart. A null pointer can only come
    // from the probe and means success; if the device is revoked midway, index 1 holds that error
    // and the probe is cancelled.
    const std::exception_ptr failure = raced.index() == 0 ? std::get<0>(raced) : std::get<1>(raced);
    if (failure) std::rethrow_exception(failure);
    attempt->finish("ice_probe_verified", std::nullopt);
  } catch (...) {
    // Recorded in the attempt and then thrown on, so the caller sees the same error.
    attempt->fail(std::current_exception());
    throw;
  }
}

}  // namespace direct
