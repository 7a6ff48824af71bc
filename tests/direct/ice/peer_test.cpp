// The probe peer: the checks on descriptions from the other side, the
// reduction to the public candidate, and two peers probing each other over
// loopback sockets of their own.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/tls.hpp"
#include "direct/assoc/association.hpp"
#include "direct/assoc/sdp.hpp"
#include "direct/direct.hpp"
#include "direct/ice/peer.hpp"
#include "direct/ice/socket_agent.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp;
using direct::ice::Peer;
using direct::ice::VerifiedDescription;

// The tests take the probe from its text rules to a complete exchange. A description is first
// checked as plain text, then two Peer objects hand each other offer and answer, and at last both
// probe at once over loopback sockets. Each text passes through VerifiedDescription before the
// other peer takes it, and the calls have a fixed order: offer, answer, accept, probe. RawAnswerer
// takes the home's place where a test needs a reply that a real Peer would not give. error_of()
// returns an empty string when nothing was thrown, so tables use "" for an accepted case.
std::string error_of(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// This piece and the next two each end in CR LF, so a case can join them in any number or leave
// one out and still have whole lines.
const std::string kMedia = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
const std::string kFingerprint = "a=fingerprint:sha-256 AB:CD\r\n";
// The priority follows the ICE formula for a host candidate of component 1: 126 * 2^24 + 65535 *
// 2^8 + 255 = 2130706431.
const std::string kHost = "a=candidate:1 1 udp 2130706431 192.88.99.10 40000 typ host\r\n";

std::string description(const std::string& body) {
  return "v=0\r\ns=-\r\n" + body;
}

TEST(ProbeDescription, ValidateRefusesWhatTheProbeCannotUse) {
  std::string candidates17;
  // The same line is repeated, so the refusal depends on the number of candidate lines and not on
  // how many differ.
  for (int i = 0; i < 17; ++i) candidates17 += kHost;
  const std::string base = description(kMedia + kFingerprint + kHost);
  std::string exactly_limit = base + "a=x:";
  // Pads to exactly 16384 bytes: the 2 subtracted make room for the closing CR LF. With 200 bytes
  // so far, 16182 letters and the line end bring it to the limit, and the row that adds one z is
  // the first size refused.
  exactly_limit += std::string(16384 - exactly_limit.size() - 2, 'y') + "\r\n";
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Most rows change one part of the base description, so the message can be traced to that part.
  // The row in capitals also ends its line with a bare line feed and uses a srflx candidate, and
  // all of that must pass. The short candidate stops after typ, without naming a type.
  const std::vector<Case> cases = {
      {"a plain description", base, ""},
      {"16384 bytes", exactly_limit, ""},
      {"16385 bytes", exactly_limit + "z", "SDP too large"},
      {"transport in capitals",
       description(kMedia + kFingerprint +
                   "a=candidate:1 1 UDP 2130706431 192.88.99.10 40000 typ srflx\n"),
       ""},
      {"DTLS/SCTP without UDP",
       description("m=application 9 DTLS/SCTP 5000\r\n" + kFingerprint + kHost),
       "Only encrypted data channels allowed"},
      {"an audio section",
       description("m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + kFingerprint + kHost),
       "Only encrypted data channels allowed"},
      {"two sections", description(kMedia + kMedia + kFingerprint + kHost),
       "Invalid private data-channel description"},
      {"only a SHA-1 fingerprint", description(kMedia + "a=fingerprint:sha-1 AB:CD\r\n" + kHost),
       "Invalid private data-channel description"},
      {"no candidate", description(kMedia + kFingerprint),
       "Invalid private data-channel description"},
      {"17 candidates", description(kMedia + kFingerprint + candidates17),
       "Invalid private data-channel description"},
      {"a relay candidate",
       description(kMedia + kFingerprint +
                   "a=candidate:1 1 udp 16777215 192.88.99.30 3478 typ relay raddr 0.0.0.0\r\n"),
       "Relay or unsupported candidate rejected"},
      {"a TCP candidate",
       description(kMedia + kFingerprint +
                   "a=candidate:1 1 tcp 2130706431 192.88.99.10 9 typ host tcptype active\r\n"),
       "Relay or unsupported candidate rejected"},
      {"a short candidate",
       description(kMedia + kFingerprint + "a=candidate:1 1 udp 1 192.88.99.10 40000 typ\r\n"),
       "Relay or unsupported candidate rejected"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(error_of([&] { direct::ice::validate_sdp(test.text); }), test.error);
  }
}

// Port 0 lets the system choose a free port, so sockets of several peers do not collide. The
// socket runs on the given context, which must outlive it.
Udp::socket loopback_socket(asio::io_context& io, const char* address = "127.0.0.1") {
  Udp::socket socket(io);
  const Udp::endpoint local(asio::ip::make_address(address), 0);
  // The protocol comes from the address, so the same code opens an IPv4 or an IPv6 socket.
  socket.open(local.protocol());
  socket.bind(local);
  return socket;
}

TEST(ProbePeer, KeepsOnlyThePublicCandidateInWhatItSends) {
  asio::io_context io;
  // public_description() keeps the candidates that match this address and port, whatever their
  // type. Further down a host line with port 40000 stays, and the one with port 40001 goes.
  const Udp::endpoint public_endpoint(asio::ip::make_address("192.88.99.10"), 40000);
  Peer peer = Peer::from_socket(loopback_socket(io), public_endpoint, true);
  const std::string offer = peer.offer();
  // Makes sure there is a host candidate to remove; otherwise its absence below would prove
  // nothing.
  ASSERT_NE(offer.find(" typ host"), std::string::npos);
  const std::string reduced = peer.public_description(offer);
  EXPECT_EQ(reduced.find(" typ host"), std::string::npos);
  // The ICE formula again, with the type preference 100 usual for srflx: 100 * 2^24 + 65535 * 2^8
  // + 255 = 1694498815.
  EXPECT_NE(reduced.find("a=candidate:2 1 udp 1694498815 192.88.99.10 40000 typ srflx"),
            std::string::npos);
  EXPECT_NE(reduced.find("a=fingerprint:sha-256 "), std::string::npos);

  // Line feeds alone come back as CR LF; a peer without a public endpoint
  // leaves the text alone.
  EXPECT_EQ(peer.public_description("v=0\na=candidate:9 1 udp 1 192.88.99.10 40000 typ host\n"
                                    "a=candidate:9 1 udp 1 192.88.99.10 40001 typ host\n"),
            "v=0\r\na=candidate:9 1 udp 1 192.88.99.10 40000 typ host\r\n");
  // Without a public endpoint the text is returned as it came, so even the bare line feed is not
  // turned into CR LF.
  Peer home = Peer::from_socket(loopback_socket(io), std::nullopt, false);
  EXPECT_EQ(home.public_description("v=0\n"), "v=0\n");
}

TEST(ProbePeer, RefusesCallsOutOfTurn) {
  asio::io_context io;
  // Bound to the wildcard address, this socket does not say which interface it uses, and
  // from_socket() refuses it.
  Udp::socket any(io);
  any.open(Udp::v4());
  any.bind({Udp::v4(), 0});
  EXPECT_EQ(error_of([&] { Peer::from_socket(std::move(any), std::nullopt, true); }),
            "Bind an explicit interface");

  // The last argument gives the role: true for the side that offers, false for the side that
  // answers.
  Peer client = Peer::from_socket(loopback_socket(io), std::nullopt, true);
  Peer home = Peer::from_socket(loopback_socket(io), std::nullopt, false);
  // The flag tells the two kinds of description apart: false goes with an offer and true with an
  // answer. The role checks below depend on it.
  const auto offer = VerifiedDescription::from_authenticated_envelope(
      client.public_description(client.offer()), false);
  // The client has already made its offer, and a second one is refused. The home gets the same
  // message because its role never offers.
  EXPECT_EQ(error_of([&] { client.offer(); }), "Unexpected offer");
  EXPECT_EQ(error_of([&] { home.offer(); }), "Unexpected offer");
  EXPECT_EQ(error_of([&] { client.answer_verified(offer); }), "Unexpected offer role");
  // The client is waiting for an answer but is handed an offer. Neither this refusal nor the one
  // before uses up the outstanding offer, since the real answer is still accepted later.
  EXPECT_EQ(error_of([&] { client.accept_verified(offer); }), "Unexpected answer role");
  const auto answer =
      VerifiedDescription::from_authenticated_envelope(home.answer_verified(offer), true);
  EXPECT_EQ(error_of([&] { home.answer_verified(answer); }), "Unexpected offer role");
  // Accepting uses up the outstanding offer, so the repeat below fails even with the same valid
  // answer.
  client.accept_verified(answer);
  EXPECT_EQ(error_of([&] { client.accept_verified(answer); }), "No outstanding offer");
}

// The overload for coroutines, which have an executor at hand and no context. It has no default
// address, so the caller chooses the family.
Udp::socket loopback_socket(const asio::any_io_executor& executor, const char* address) {
  Udp::socket socket(executor);
  const Udp::endpoint local(asio::ip::make_address(address), 0);
  socket.open(local.protocol());
  socket.bind(local);
  return socket;
}

// Plain copies of the peers' state, taken because both peers are destroyed when the coroutine
// ends.
struct Outcome {
  bool client_done = false;
  bool home_done = false;
  std::uint64_t client_sent = 0;
  std::uint64_t home_received = 0;
};

// Offer, answer and both probes at once, as the two sides run them.
asio::awaitable<Outcome> probe_pair(const char* address) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  Peer client = Peer::from_socket(loopback_socket(executor, address), std::nullopt, true);
  Peer home = Peer::from_socket(loopback_socket(executor, address), std::nullopt, false);
  // The offer is used unreduced: these peers have no public endpoint, and their loopback host
  // candidates are the ones that must connect.
  const auto offer = VerifiedDescription::from_authenticated_envelope(client.offer(), false);
  const auto answer =
      VerifiedDescription::from_authenticated_envelope(home.answer_verified(offer), true);
  client.accept_verified(answer);
  // Both probes have to run together because each needs the other's replies. If one throws, the
  // operator cancels the other and passes the exception on.
  co_await (client.probe() && home.probe());
  co_return Outcome{client.done(), home.done(), client.sent(), home.received()};
}

TEST(ProbePeer, TwoPeersCompleteTheExchangeOnEitherFamily) {
  for (const char* address : {"127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const Outcome outcome = test::run_task(probe_pair(address));
    EXPECT_TRUE(outcome.client_done);
    EXPECT_TRUE(outcome.home_done);
    // The counters need only be above zero, because how many datagrams an exchange takes depends
    // on timing.
    EXPECT_GT(outcome.client_sent, 0u);
    EXPECT_GT(outcome.home_received, 0u);
  }
}

// How the answerer of our own making misbehaves.
struct Misbehaviour {
  std::string reply;          // its acknowledgement
  bool binary = true;         // sent as a binary message
  std::string extra_channel;  // a channel of its own, opened when not empty
};

// An answerer of our own making that acknowledges the probe as it is told.
class RawAnswerer {
 public:
  // The offering side controls in ICE, so this agent takes the controlled role.
  RawAnswerer(Udp::socket socket, Misbehaviour how)
      : socket_(std::move(socket)),
        identity_(core::tls::DtlsIdentity::generate()),
        agent_(direct::ice::Role::kControlled, socket_.local_endpoint(),
               std::chrono::steady_clock::now()),
        how_(std::move(how)) {}

  // Reads the offer, gives its credentials and candidates to the agent, and ties the association
  // to the offered fingerprint. The text returned describes this side in the same way. It must run
  // before serve(), which uses the association created here.
  std::string answer(const std::string& offer) {
    const auto remote = direct::assoc::read_description(offer);
    agent_.set_remote({remote.ice_ufrag, remote.ice_pwd}, remote.candidates,
                      std::chrono::steady_clock::now());
    association_ =
        std::make_unique<direct::assoc::Association>(identity_, true, remote.fingerprint);
    if (!how_.extra_channel.empty()) association_->open(how_.extra_channel);
    direct::assoc::Description answer;
    answer.ice_ufrag = agent_.local().ufrag;
    answer.ice_pwd = agent_.local().pwd;
    answer.fingerprint = identity_.fingerprint();
    // An active setup means that this side opens the DTLS handshake, which serve() does by calling
    // start().
    answer.setup = direct::assoc::Setup::kActive;
    answer.candidates = agent_.candidates();
    return direct::assoc::write_description(answer);
  }

  // Pumps datagrams between socket, agent and association until it is cancelled or a receive
  // fails. Each round first sends what is due, then waits for a datagram or for the timer.
  asio::awaitable<void> serve() {
    using namespace asio::experimental::awaitable_operators;
    // Large enough for the biggest UDP datagram, so none is cut short.
    std::vector<std::uint8_t> buffer(65536);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    bool started = false;
    for (;;) {
      // The handshake waits until ICE has found a working path, and the flag makes sure start() is
      // called only once.
      if (!started && agent_.state() == direct::ice::SocketAgent::State::kConnected) {
        started = true;
        association_->start();
      }
      // The association's output goes into the agent first; the poll_transmit() loop below then
      // yields it with the address to send to.
      for (const auto& datagram : association_->take_datagrams()) agent_.send(datagram);
      for (const auto& event : association_->take_events()) {
        // Every message gets the configured reply, whatever it says; other events are taken and
        // dropped.
        if (event.kind == direct::assoc::AssocEvent::Kind::kChannel &&
            event.channel.kind == direct::assoc::ChannelEvent::Kind::kMessage) {
          association_->send(
              event.channel.channel, how_.binary,
              {reinterpret_cast<const std::uint8_t*>(how_.reply.data()), how_.reply.size()});
          // Replying has produced new datagrams. Taking them here lets them leave in this round
          // and not after the next wait.
          for (const auto& datagram : association_->take_datagrams()) agent_.send(datagram);
        }
      }
      while (auto transmit = agent_.poll_transmit()) {
        socket_.send_to(asio::buffer(transmit->bytes), transmit->to);
      }
      // Bounds the wait to 10 ms, so the timed work of the agent and the association goes on even
      // when nothing arrives.
      timer.expires_after(std::chrono::milliseconds(10));
      Udp::endpoint from;
      // With as_tuple an error comes back as a value, so a cancelled receive does not throw out of
      // the loop.
      auto receive = socket_.async_receive_from(asio::buffer(buffer), from,
                                                asio::as_tuple(asio::use_awaitable));
      auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
      auto either = std::move(receive) || std::move(wait);
      const auto outcome = co_await std::move(either);
      const auto now = std::chrono::steady_clock::now();
      if (outcome.index() == 1) {
        // When the whole coroutine is cancelled the timer may report first, and it then carries
        // operation_aborted. Without this check the loop would take that for an ordinary timeout
        // and go on.
        if (std::get<1>(outcome) == std::tuple(asio::error::operation_aborted)) co_return;
        agent_.handle_timeout(now);
        association_->tick();
        continue;
      }
      const auto [error, size] = std::get<0>(outcome);
      if (error) co_return;
      // Covers only the bytes received. It points into the shared buffer, so it has to be used
      // before the next round receives again.
      const std::span<const std::uint8_t> datagram(buffer.data(), size);
      // The agent sees each datagram first, and only those for which it returns true go on to the
      // association.
      if (agent_.received(from, datagram, now)) association_->received(datagram);
    }
  }

 private:
  // Declared before agent_, because members are initialised in this order and the agent's
  // constructor arguments read this socket's local endpoint.
  Udp::socket socket_;
  core::tls::DtlsIdentity identity_;
  direct::ice::SocketAgent agent_;
  // Null until answer() has read the offer, since the remote fingerprint is needed to create it.
  std::unique_ptr<direct::assoc::Association> association_;
  Misbehaviour how_;
};

asio::awaitable<std::string> probe_against(Misbehaviour how) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  Peer client = Peer::from_socket(loopback_socket(executor, "127.0.0.1"), std::nullopt, true);
  RawAnswerer home(loopback_socket(executor, "127.0.0.1"), std::move(how));
  const std::string answer = home.answer(client.offer());
  client.accept_verified(VerifiedDescription::from_authenticated_envelope(answer, true));
  // The lambda captures nothing and gets the peer as an argument. The reference stays valid
  // because the client lives in the enclosing coroutine, which waits for the race to end.
  auto client_side = [](Peer& peer) -> asio::awaitable<std::string> {
    try {
      co_await peer.probe();
    } catch (const std::exception& error) {
      // The error is returned as text because the || operator waits for the first side that does
      // not throw. A thrown error would leave the race waiting for serve(), which does not end by
      // itself.
      co_return error.what();
    }
    co_return "done";
  };
  auto raced = client_side(client) || home.serve();
  const auto outcome = co_await std::move(raced);
  // If the answerer stops first the result is empty. No row expects that, so the case fails and is
  // not mistaken for a client result.
  co_return outcome.index() == 0 ? std::get<0>(outcome) : "";
}

TEST(ProbePeer, TheOffererAcceptsOnlyTheExactAcknowledgement) {
  // The text has 26 bytes, so the rows with 27 and 25 are one byte too long and one too short.
  const std::string ack = "tamorix-ice-private-ack-v1";
  struct Case {
    const char* name;
    Misbehaviour how;
    const char* result;
  };
  // Fields left out keep the defaults of Misbehaviour: {ack} alone is a binary message with no
  // extra channel. The text row sends the right bytes, so only the message type can cause its
  // refusal.
  const Case cases[] = {
      {"the acknowledgement", {ack}, "done"},
      {"27 bytes", {ack + "x"}, "Invalid probe acknowledgement"},
      {"25 bytes", {ack.substr(0, 25)}, "Invalid probe acknowledgement"},
      {"as text", {ack, false}, "Unexpected channel data"},
      {"a second channel",
       {ack, true, "tamorix-private-connectivity-v1"},
       "Unexpected data channel"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test::run_task(probe_against(test.how)), test.result);
  }
}

}  // namespace
