// The ICE probe's bodies, gathering per family and the probe run.
#include "direct/ice/probe.hpp"

#include <charconv>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/text.hpp"
#include "direct/assoc/sdp.hpp"
#include "direct/ice/stun.hpp"
#include "direct/signal/record.hpp"

namespace direct::ice {
namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp;
using diagnostics::Side;

// The keys read_body accepts for the outer object. to_json writes the same four names, so a key
// added or renamed here must change there too.
constexpr std::string_view kBodyKeys[] = {"device", "challenge", "descriptions", "expires"};
constexpr std::string_view kDescriptionKeys[] = {"ipv6", "sdp"};
constexpr auto kResolveLimit = std::chrono::seconds(3);
constexpr std::string_view kCandidatePrefix = "a=candidate:";

Side side(bool ipv6) {
  return ipv6 ? Side::kIpv6 : Side::kIpv4;
}

// Every candidate line must be well-formed, public and of the description's family.
void check_candidates(const Description& description) {
  // Exactly 8192 bytes still pass. The size is checked before the text is split into lines, so an
  // oversized description costs no parsing.
  if (description.sdp.size() > kDescriptionLimit) throw Error("ICE description exceeds limit");
  for (const auto line : assoc::split_lines(description.sdp)) {
    // Other SDP lines are passed over here; only candidate lines are judged.
    if (line.size() < kCandidatePrefix.size() || !line.starts_with(kCandidatePrefix)) continue;
    const auto fields = assoc::candidate_fields(line.substr(kCandidatePrefix.size()));
    // The prefix is already cut off, so field 0 is the foundation, 4 the address, 5 the port and 7
    // the candidate type. Fewer than eight fields would make the indexing below run past the end.
    if (fields.size() < 8) throw Error("Malformed ICE candidate");
    boost::system::error_code error;
    const auto address = asio::ip::make_address(std::string(fields[4]), error);
    if (error) throw Error("Invalid ICE candidate address");
    std::string_view port_text = fields[5];
    // std::from_chars takes no leading plus sign, so a single one is dropped first: "+5000" reads
    // as 5000, while "++5000" is refused.
    if (port_text.starts_with('+')) port_text.remove_prefix(1);
    std::uint16_t port = 0;
    const auto [end, parsed] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole field has to be a number that fits 16 bits: "5000x" stops before the end and
    // "65536" is out of range, so both throw.
    if (parsed != std::errc() || end != port_text.data() + port_text.size() || port_text.empty()) {
      throw Error("Invalid ICE candidate port");
    }
    if (!is_public(address, port) || address.is_v6() != description.ipv6) {
      throw Error("Non-public ICE candidate");
    }
  }
}

// The outcome of one family's bind: try_bind fills either the peer or the error, and gather tests
// the error before it touches the peer.
struct Bound {
  std::optional<BoundPeer> peer;
  std::exception_ptr error;
};

// Turns an exception from bind into a value. gather joins two of these with &&, which cancels the
// other operand when one throws, so an escaping error in one family would also end the other.
asio::awaitable<Bound> try_bind(bool ipv6, bool offerer) {
  Bound bound;
  try {
    BoundPeer peer = co_await bind(ipv6, offerer);
    bound.peer.emplace(std::move(peer));
  } catch (...) {
    bound.error = std::current_exception();
  }
  co_return bound;
}

// One family's probe: its figures go into the attempt when it ends.
asio::awaitable<bool> probe_task(BoundPeer bound, diagnostics::Attempt attempt) {
  const bool ipv6 = bound.ipv6;
  attempt.family(side(ipv6), [](diagnostics::Family& family) { family.peer_candidates = 1; });
  std::exception_ptr error;
  try {
    // A failure is kept rather than passed on: the counters below are still read and recorded for
    // a failed probe, and run's && does not cancel the other family.
    co_await bound.peer.probe();
  } catch (...) {
    error = std::current_exception();
  }
  const auto failure =
      error ? std::optional(diagnostics::failure(error)) : std::optional<diagnostics::Failure>();
  const std::uint64_t sent = bound.peer.sent();
  const std::uint64_t received = bound.peer.received();
  const bool done = bound.peer.done();
  attempt.family(side(ipv6), [&](diagnostics::Family& family) {
    family.udp_sent = sent;
    family.udp_received = received;
    family.handshakes_completed = done ? 1 : 0;
    if (failure) family.handshake_error = failure;
  });
  // The result depends only on whether probe() threw; done() feeds the handshake figure alone.
  co_return !error;
}

}  // namespace

Body read_body(std::string_view text) {
  const nlohmann::json value = signal::parse(text);
  const signal::Record record(value, kBodyKeys, "struct Body", signal::Positional::kRefused);
  Body body;
  body.device = record.text("device");
  body.challenge = record.text("challenge");
  for (const auto& item : signal::array_of(record.required("descriptions"), "descriptions")) {
    // Each array item goes through the same strict reading as the outer object, with its own key
    // list.
    const signal::Record description(item, kDescriptionKeys, "struct Description",
                                     signal::Positional::kRefused);
    body.descriptions.push_back({description.boolean("ipv6"), description.text("sdp")});
  }
  body.expires = record.unsigned_integer("expires");
  return body;
}

nlohmann::json to_json(const Body& body) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
  nlohmann::json descriptions = nlohmann::json::array();
  for (const auto& description : body.descriptions) {
    descriptions.push_back({{"ipv6", description.ipv6}, {"sdp", description.sdp}});
  }
  // nlohmann::json reads a braced list of pairs that each begin with a string as an object, so
  // this builds four named members.
  return {{"challenge", body.challenge},
          {"descriptions", std::move(descriptions)},
          {"device", body.device},
          {"expires", body.expires}};
}

Body body(const Envelope& envelope, std::string_view device) {
  Body body = read_body(envelope.body);
  const std::uint64_t current = now();
  // The expiry must lie in the future, but at most 60 seconds ahead: at time 1000, 1001 to 1060
  // pass, while 1000 and 1061 are refused. The device has to equal the one the caller expects, and
  // one or two descriptions are allowed.
  if (body.device != device || body.challenge.size() != 64 ||
      !core::lowercase_hex(body.challenge) || current >= body.expires ||
      body.expires > current + kBodyLifetime || body.descriptions.empty() ||
      body.descriptions.size() > 2) {
    throw Error("Invalid ICE session");
  }
  // With at most two entries left by the check above, comparing the first with the second is
  // enough to keep one description per family.
  if (body.descriptions.size() == 2 && body.descriptions[0].ipv6 == body.descriptions[1].ipv6) {
    throw Error("Duplicate ICE family");
  }
  for (const auto& description : body.descriptions) check_candidates(description);
  return body;
}

asio::awaitable<BoundPeer> bind(bool ipv6, bool offerer) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  Udp::resolver resolver(executor);
  auto resolving = resolver.async_resolve(stun_host(), "3478", asio::use_awaitable) ||
                   time_limit(kResolveLimit, "STUN name lookup timed out");
  const auto resolved = co_await std::move(resolving);
  std::optional<Udp::endpoint> server;
  for (const auto& entry : std::get<0>(resolved)) {
    // The lookup may return both families; the first entry of the wanted one is taken, and none at
    // all is an error.
    if (entry.endpoint().address().is_v6() == ipv6) {
      server = entry.endpoint();
      break;
    }
  }
  if (!server) throw Error("STUN family unavailable");
  // The address the system picks as source towards the STUN server is the
  // interface this family's socket binds to.
  Udp::endpoint interface;
  {
    Udp::socket probe(executor, ipv6 ? Udp::v6() : Udp::v4());
    // Connecting a UDP socket sends nothing. It only makes the system choose a route, and with it
    // the local address read on the next line. The block then closes this helper socket.
    probe.connect(*server);
    interface = probe.local_endpoint();
  }
  Udp::socket socket(executor, ipv6 ? Udp::v6() : Udp::v4());
  // Port 0 lets the system pick a free port. The socket stays unconnected, so it can exchange
  // datagrams with the STUN server and with the other side alike.
  socket.bind({interface.address(), 0});
  // The question must go out from the very socket the peer will use, because a NAT maps each local
  // port separately and the answer holds for this one only.
  const Udp::endpoint seen = co_await discover(socket, *server);
  if (!is_public(seen.address(), seen.port())) throw Error("No public STUN candidate");
  Peer peer = Peer::from_socket(std::move(socket), seen, offerer);
  co_return BoundPeer{std::move(peer), *server, seen, ipv6};
}

asio::awaitable<void> refresh(BoundPeer& bound) {
  const Udp::endpoint seen = co_await discover(bound.peer.socket(), bound.stun_server);
  // Address and port both count: a new port on the same address also means that the endpoint
  // already given to the other side is stale.
  if (seen != bound.public_endpoint) {
    throw Error("Network mapping changed; retry with fresh session");
  }
}

asio::awaitable<std::vector<BoundPeer>> gather(diagnostics::Attempt attempt, bool offerer) {
  using namespace asio::experimental::awaitable_operators;
  // Both binds run concurrently, and the && finishes once both have ended, since try_bind lets no
  // exception out.
  auto both = try_bind(false, offerer) && try_bind(true, offerer);
  auto [ipv4, ipv6] = co_await std::move(both);
  std::vector<BoundPeer> peers;
  for (Bound* bound : {&ipv4, &ipv6}) {
    const bool v6 = bound == &ipv6;
    if (bound->error) {
      const auto failure = diagnostics::failure(bound->error);
      attempt.family(side(v6),
                     [&](diagnostics::Family& family) { family.discovery_error = failure; });
      // A family that failed is recorded and left out; the other one can still carry the probe
      // alone.
      continue;
    }
    attempt.family(side(v6), [](diagnostics::Family& family) {
      family.discovered = true;
      family.listener_ready = true;
    });
    peers.push_back(std::move(*bound->peer));
  }
  if (peers.empty()) throw Error("ICE discovery unavailable");
  co_return peers;
}

asio::awaitable<void> run(std::vector<BoundPeer> peers, diagnostics::Attempt attempt) {
  using namespace asio::experimental::awaitable_operators;
  attempt.stage("ice_connectivity_checks");
  // At most one peer per family. Every task runs to its own end: a success
  // does not stop the other family.
  bool success = false;
  // With no peers, or more than two, neither branch runs and success stays false, so the call ends
  // in the error below.
  if (peers.size() == 1) {
    success = co_await probe_task(std::move(peers[0]), attempt);
  } else if (peers.size() == 2) {
    auto both =
        probe_task(std::move(peers[0]), attempt) && probe_task(std::move(peers[1]), attempt);
    const auto [first, second] = co_await std::move(both);
    success = first || second;
  }
  if (!success) throw Error("ICE direct probe failed");
  attempt.stage("ice_private_probe_verified");
}

}  // namespace direct::ice
