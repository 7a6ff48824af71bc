// The probe peer: its descriptions, their checks, and the probe exchange
// driven over its own socket.
#include "direct/ice/peer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <random>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "direct/assoc/association.hpp"
#include "direct/assoc/sdp.hpp"
#include "direct/direct.hpp"
#include "direct/ice/socket_agent.hpp"

namespace direct::ice {
namespace {

namespace asio = boost::asio;
using Udp = asio::ip::udp;
using SteadyClock = std::chrono::steady_clock;

constexpr std::size_t kSdpLimit = 16384;
constexpr std::size_t kMostCandidates = 16;
// Larger than the biggest UDP payload (65507 bytes over IPv4), so a receive never cuts a datagram
// short.
constexpr std::size_t kReceiveBuffer = 65536;
constexpr std::string_view kCandidatePrefix = "a=candidate:";

bool candidate_line(std::string_view line) {
  return line.size() >= kCandidatePrefix.size() && line.starts_with(kCandidatePrefix);
}

// The four-iterator form compares lengths too, so "udp" and "udpx" differ. The casts matter
// because std::tolower is undefined for a negative char.
bool same_ignoring_case(std::string_view left, std::string_view right) {
  return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

// A view without a copy: the text must outlive the span. The callers here pass constants.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

bool equals(const std::vector<std::uint8_t>& bytes, std::string_view text) {
  return std::equal(bytes.begin(), bytes.end(), text.begin(), text.end(),
                    [](std::uint8_t byte, char c) { return byte == static_cast<std::uint8_t>(c); });
}

// STUN, DTLS or media by the first byte (RFC 7983); anything else is dropped.
bool webrtc_datagram(std::span<const std::uint8_t> bytes) {
  // An empty UDP datagram is legal and has no first byte to read.
  if (bytes.empty()) return false;
  const std::uint8_t first = bytes[0];
  return first <= 3 || (first >= 20 && first <= 63) || (first >= 128 && first <= 191);
}

}  // namespace

void validate_sdp(std::string_view text) {
  // The limit is inclusive: 16384 bytes pass, 16385 throw.
  if (text.size() > kSdpLimit) throw Error("SDP too large");
  std::size_t media = 0;
  std::size_t candidates = 0;
  bool fingerprint = false;
  for (const auto line : assoc::split_lines(text)) {
    if (line.size() < 2) continue;
    if (line.starts_with("m=")) {
      // Each m= line must pass this, so an audio or video section next to the data channel throws
      // here, before the count below is looked at.
      if (line.size() < 14 || !line.starts_with("m=application ") ||
          line.find("UDP/DTLS/SCTP") == std::string_view::npos) {
        throw Error("Only encrypted data channels allowed");
      }
      ++media;
    } else if (line.size() >= 22 && line.starts_with("a=fingerprint:sha-256 ")) {
      fingerprint = true;
    } else if (candidate_line(line)) {
      const auto fields = assoc::candidate_fields(line.substr(kCandidatePrefix.size()));
      // Fields count from the text after the prefix: 2 is the transport, 4 the address, 5 the
      // port, 6 the word "typ" and 7 the type. The size test comes first because it guards the
      // indexing. One bad candidate, such as a relay or TCP one, rejects the whole description
      // instead of being skipped.
      if (fields.size() < 8 || !same_ignoring_case(fields[2], "udp") || fields[6] != "typ" ||
          (fields[7] != "host" && fields[7] != "srflx" && fields[7] != "prflx")) {
        throw Error("Relay or unsupported candidate rejected");
      }
      ++candidates;
    }
  }
  if (media != 1 || !fingerprint || candidates < 1 || candidates > kMostCandidates) {
    throw Error("Invalid private data-channel description");
  }
}

// The constructor is private, so this is the only way to make one from text, and a text that fails
// validation throws before an object exists. The caller states whether it is an answer; that is
// not read from the text.
VerifiedDescription VerifiedDescription::from_authenticated_envelope(std::string text,
                                                                     bool answer) {
  validate_sdp(text);
  return VerifiedDescription(std::move(text), answer);
}

// The socket is declared before local_, so it is already moved in when its endpoint is read. The
// second random draw is shifted by 31 bits, which keeps the session id below 2^63.
Peer::Peer(Udp::socket socket, std::optional<Udp::endpoint> public_endpoint, bool offerer)
    : socket_(std::move(socket)),
      local_(socket_.local_endpoint()),
      public_(public_endpoint),
      offerer_(offerer),
      identity_(core::tls::DtlsIdentity::generate()),
      session_id_(std::random_device{}() | std::uint64_t{std::random_device{}()} << 31) {}

// Defaulted here and not in the header, where SocketAgent and Association are incomplete and their
// unique_ptr could not be destroyed.
Peer::Peer(Peer&&) noexcept = default;
Peer& Peer::operator=(Peer&&) noexcept = default;
Peer::~Peer() = default;

Peer Peer::from_socket(Udp::socket socket, std::optional<Udp::endpoint> public_endpoint,
                       bool offerer) {
  const Udp::endpoint local = socket.local_endpoint();
  // The agent gets this endpoint as its local address, and the any-address names no interface a
  // peer could reach.
  if (local.address().is_unspecified()) throw Error("Bind an explicit interface");
  Peer peer(std::move(socket), public_endpoint, offerer);
  const auto now = SteadyClock::now();
  peer.deadline_ = now + kProbeDeadline;
  peer.next_tick_ = now;
  peer.agent_ =
      std::make_unique<SocketAgent>(offerer ? Role::kControlling : Role::kControlled, local, now);
  if (public_endpoint) peer.agent_->add_server_reflexive(*public_endpoint);
  peer.drain();
  return peer;
}

std::string Peer::offer() {
  // Once the answer is accepted pending_offer_ is false again, but association_ is set by then, so
  // a second offer still throws.
  if (!offerer_ || pending_offer_ || association_) throw Error("Unexpected offer");
  assoc::Description description;
  description.session_id = session_id_;
  description.ice_ufrag = agent_->local().ufrag;
  description.ice_pwd = agent_->local().pwd;
  description.fingerprint = identity_.fingerprint();
  description.setup = assoc::Setup::kActpass;
  description.max_message_size = assoc::kMessageLimit;
  description.candidates = agent_->candidates();
  pending_offer_ = true;
  drain();
  return assoc::write_description(description);
}

std::string Peer::answer_verified(const VerifiedDescription& description) {
  if (offerer_ || description.answer() || association_) throw Error("Unexpected offer role");
  // Must come before the answer is filled in: it settles dtls_client_, from which the setup
  // attribute below is derived.
  start_association(description.text(), true);
  assoc::Description answer;
  answer.session_id = session_id_;
  answer.ice_ufrag = agent_->local().ufrag;
  answer.ice_pwd = agent_->local().pwd;
  answer.fingerprint = identity_.fingerprint();
  answer.setup = dtls_client_ ? assoc::Setup::kActive : assoc::Setup::kPassive;
  answer.max_message_size = assoc::kMessageLimit;
  answer.candidates = agent_->candidates();
  drain();
  return assoc::write_description(answer);
}

void Peer::accept_verified(const VerifiedDescription& description) {
  if (!description.answer()) throw Error("Unexpected answer role");
  // This also keeps the answerer out, because only offer() sets the flag and it demands the
  // offerer.
  if (!pending_offer_) throw Error("No outstanding offer");
  // Cleared before the answer is applied, so the same offer cannot take a second answer even if
  // applying this one throws.
  pending_offer_ = false;
  start_association(description.text(), false);
  // The channel is recorded before drain() runs, so kOpened can be matched to it and a channel
  // announced by the other side is refused.
  channel_ = association_->open(std::string(kProbeLabel));
  drain();
}

void Peer::start_association(std::string_view remote_text, bool offer) {
  const assoc::Description remote = assoc::read_description(remote_text);
  // The answerer takes the DTLS client's part when the offer leaves it open.
  const assoc::Setup local = offer ? (remote.setup == assoc::Setup::kActive ? assoc::Setup::kPassive
                                                                            : assoc::Setup::kActive)
                                   : assoc::Setup::kActpass;
  // For the answerer, an offer of actpass or passive gives active here, and active gives passive.
  // The offerer offered actpass, so the answer's setup decides.
  dtls_client_ = assoc::dtls_client(local, remote.setup);
  const auto now = SteadyClock::now();
  agent_->set_remote({remote.ice_ufrag, remote.ice_pwd}, remote.candidates, now);
  association_ = std::make_unique<assoc::Association>(identity_, dtls_client_, remote.fingerprint);
  // Lets the agent act on the new remote candidates at once; what it wants sent goes out in the
  // drain() both callers make next.
  agent_->handle_timeout(now);
}

void Peer::drain() {
  // Repeats until a pass finds neither an event nor a transmit. Handling an event can queue new
  // data after this pass took its datagrams, so another pass is needed to send it.
  for (bool moved = true; moved;) {
    moved = false;
    if (association_) {
      // Only the DTLS client starts, once, and not before ICE has a connection to carry its first
      // message.
      if (dtls_client_ && !dtls_started_ && agent_->state() == SocketAgent::State::kConnected) {
        dtls_started_ = true;
        association_->start();
      }
      for (const auto& datagram : association_->take_datagrams()) agent_->send(datagram);
      for (auto& event : association_->take_events()) {
        moved = true;
        if (event.kind != assoc::AssocEvent::Kind::kChannel) continue;
        auto& channel = event.channel;
        switch (channel.kind) {
          case assoc::ChannelEvent::Kind::kAnnounced:
            // The answerer learns its channel here. The offerer already has one from
            // accept_verified(), so any announcement throws there, as does a second one on the
            // answerer.
            if (channel.label != kProbeLabel || channel_) throw Error("Unexpected data channel");
            channel_ = channel.channel;
            break;
          case assoc::ChannelEvent::Kind::kOpened:
            // An unset channel_ equals no id, so a channel that opens before it was opened or
            // announced here throws too.
            if (channel_ != channel.channel || channel_open_) {
              throw Error("Unexpected data channel");
            }
            channel_open_ = true;
            if (offerer_) {
              if (association_->state(*channel_) == assoc::ChannelState::kClosed) {
                throw Error("Missing channel");
              }
              if (!association_->send(*channel_, true, bytes_of(kProbeMessage))) {
                throw Error("Probe backpressure");
              }
            }
            break;
          case assoc::ChannelEvent::Kind::kMessage:
            if (!channel.binary || !channel_open_ || channel_ != channel.channel) {
              throw Error("Unexpected channel data");
            }
            if (offerer_) {
              if (!equals(channel.data, kProbeAck)) throw Error("Invalid probe acknowledgement");
              done_ = true;
            } else {
              if (!equals(channel.data, kProbeMessage)) throw Error("Invalid probe");
              if (association_->state(*channel_) == assoc::ChannelState::kClosed) {
                throw Error("Missing channel");
              }
              if (!association_->send(*channel_, true, bytes_of(kProbeAck))) {
                throw Error("Ack backpressure");
              }
              // The acknowledgement is only queued at this point. As moved is already true,
              // another pass takes the association's datagrams before drain() returns and probe()
              // sees done_.
              done_ = true;
            }
            break;
          case assoc::ChannelEvent::Kind::kClosed:
            break;
        }
      }
    }
    while (auto transmit = agent_->poll_transmit()) {
      moved = true;
      // A synchronous send without an error_code: a failure throws boost::system::system_error out
      // of drain() and its callers.
      socket_.send_to(asio::buffer(transmit->bytes), transmit->to);
      ++sent_;
    }
  }
}

void Peer::step(SteadyClock::time_point now) {
  agent_->handle_timeout(now);
  if (association_ && now >= next_tick_) {
    association_->tick();
    // Counted from now and not from the missed tick, so a late wake-up causes one tick and no
    // burst.
    next_tick_ = now + assoc::kTick;
  }
}

asio::awaitable<void> Peer::probe() {
  using namespace asio::experimental::awaitable_operators;
  // Restarts the time set in from_socket(), so the exchange of descriptions does not use up the
  // probe's 40 seconds.
  deadline_ = SteadyClock::now() + kProbeDeadline;
  step(SteadyClock::now());
  std::vector<std::uint8_t> buffer(kReceiveBuffer);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    drain();
    // Tested before the deadline, so a probe completed in this very pass still succeeds.
    if (done_) co_return;
    const auto now = SteadyClock::now();
    if (now >= deadline_) throw Fault::deadline("ICE probe deadline exceeded");
    auto wake = std::min(deadline_, agent_->timeout());
    // Without an association step() never advances next_tick_; using it then would set the timer
    // in the past and spin the loop.
    if (association_) wake = std::min(wake, next_tick_);
    timer.expires_at(wake);
    Udp::endpoint from;
    auto receive =
        socket_.async_receive_from(asio::buffer(buffer), from, asio::as_tuple(asio::use_awaitable));
    auto wait = timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Whichever finishes first cancels the other, and both have ended before the loop goes on, so
    // buffer and from are free for reuse. as_tuple turns errors into values, so a failed receive
    // also ends the wait and is checked below.
    auto either = std::move(receive) || std::move(wait);
    const auto outcome = co_await std::move(either);
    if (outcome.index() == 1) {
      step(SteadyClock::now());
      continue;
    }
    const auto [error, size] = std::get<0>(outcome);
    if (error) throw boost::system::system_error(error);
    // Counts each datagram read, including those the filter below drops.
    ++received_;
    const std::span<const std::uint8_t> datagram(buffer.data(), size);
    if (!webrtc_datagram(datagram)) continue;
    // The agent sees the datagram first, even before there is an association; only what it returns
    // true for goes on to DTLS.
    if (agent_->received(from, datagram, SteadyClock::now()) && association_) {
      association_->received(datagram);
    }
    // Under steady traffic the receive can keep winning over the timer, so a due tick is also run
    // here.
    if (association_ && SteadyClock::now() >= next_tick_) step(SteadyClock::now());
  }
}

std::string Peer::public_description(std::string_view text) const {
  if (!public_) return std::string(text);
  std::string out;
  for (const auto line : assoc::split_lines(text)) {
    // Lines other than candidates are kept. A candidate stays only if its address and port both
    // parse and equal the public endpoint; its type is not looked at. One with fewer than six
    // fields is dropped.
    bool keep = !candidate_line(line);
    if (!keep) {
      const auto fields = assoc::candidate_fields(line.substr(kCandidatePrefix.size()));
      if (fields.size() >= 6) {
        boost::system::error_code error;
        const auto address = asio::ip::make_address(std::string(fields[4]), error);
        std::uint16_t port = 0;
        const auto [end, parsed] =
            std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), port);
        // The end check demands that the whole field is a number: "5000x" parses as 5000 but stops
        // early and is dropped, and 70000 overflows the 16-bit port and fails.
        keep = !error && address == public_->address() && parsed == std::errc() &&
               end == fields[5].data() + fields[5].size() && port == public_->port();
      }
    }
    if (keep) {
      out.append(line);
      out.append("\r\n");
    }
  }
  return out;
}

}  // namespace direct::ice
