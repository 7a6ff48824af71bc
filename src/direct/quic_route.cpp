// The QUIC route, home side: the request's checks, discovery, punching, the
// accept tasks, the offer and the session over the winning connection.
#include "direct/quic_route.hpp"

#include <fcntl.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <list>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/ice/stun.hpp"
#include "direct/observed.hpp"
#include "direct/quic/bridge.hpp"
#include "direct/quic/endpoint.hpp"
#include "direct/signal/coord.hpp"
#include "direct/signal/record.hpp"

namespace direct {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using Udp = asio::ip::udp;
using diagnostics::Attempt;
using diagnostics::Family;
using diagnostics::Side;

// Key names given to signal::Record by read_candidates, one list for the whole body and one for
// each entry of its candidates array.
constexpr std::string_view kBodyKeys[] = {"device", "challenge", "candidates", "expires"};
constexpr std::string_view kCandidateKeys[] = {"address"};
// Furthest a request's expires may lie beyond now(); candidates() applies it.
constexpr std::uint64_t kRequestLife = 60;
constexpr std::uint64_t kOfferLife = 45;
// Caps the number of candidates only. Both may belong to one family, in which case the other
// family gets no targets in handle.
constexpr std::size_t kMostCandidates = 2;
constexpr auto kListenerLife = std::chrono::seconds(40);
constexpr auto kResolveLimit = std::chrono::seconds(3);
// Pause after each round of punches. Over the 40 s listener life this gives at most about 160
// rounds to each target.
constexpr auto kPunchInterval = std::chrono::milliseconds(250);
constexpr std::size_t kPunchSize = 24;
// Four hours, measured from the moment serve_connection starts, however busy the session is.
constexpr auto kSessionLife = std::chrono::seconds(14400);
// Longest single wait for a new stream, and so the pace at which serve_connection repeats its
// permission checks while no streams arrive.
constexpr auto kSessionCheck = std::chrono::seconds(1);
constexpr std::size_t kMostStreams = 8;
constexpr auto kListenerConnect = std::chrono::seconds(5);
// The encrypted local listener every stream is bridged to.
constexpr unsigned short kListenerPort = 19477;
constexpr std::string_view kSessionEnded = "direct session ended";

Side side(bool ipv6) {
  return ipv6 ? Side::kIpv6 : Side::kIpv4;
}

// Opens a UDP socket on every local address of one family. Port 0 lets the system choose a free
// port. The IPv6-only option has to be set before bind, and it keeps the IPv6 socket from also
// taking IPv4 traffic.
Udp::socket wildcard_socket(const asio::any_io_executor& executor, bool ipv6) {
  Udp::socket socket(executor, ipv6 ? Udp::v6() : Udp::v4());
  if (ipv6) socket.set_option(asio::ip::v6_only(true));
  socket.bind({ipv6 ? asio::ip::address(asio::ip::address_v6::any())
                    : asio::ip::address(asio::ip::address_v4::any()),
               0});
  return socket;
}

// Whether the system would send to the first target from the address STUN saw.
std::optional<bool> selected_source_matches(const asio::any_io_executor& executor,
                                            const std::vector<Udp::endpoint>& targets,
                                            const Udp::endpoint& public_endpoint, bool ipv6) {
  // An empty result means the question was not answered, which diagnostics keep apart from false.
  // IPv4 is never compared.
  if (targets.empty() || !ipv6) return std::nullopt;
  try {
    Udp::socket probe(executor, Udp::v6());
    // Connecting a UDP socket sends nothing. It only makes the system choose a route and a source
    // address, which local_endpoint then reports.
    probe.connect(targets.front());
    const auto local = probe.local_endpoint().address();
    if (!local.is_v6()) return false;
    // Only the address bytes are compared. The probe has its own port, so ports could not be
    // expected to match.
    return local.to_v6().to_bytes() == public_endpoint.address().to_v6().to_bytes();
  } catch (const boost::system::system_error&) {
    // A failed probe, for example when there is no route to the target, gives no answer rather
    // than a mismatch.
    return std::nullopt;
  }
}

// Ignores the port, so a peer that advertised port 5000 but arrives from port 6000 at the same
// address still matches in accept_attempts.
bool same_address(const Udp::endpoint& left, const Udp::endpoint& right) {
  return left.address() == right.address();
}

// The winner of the accept tasks: the endpoint and its connection.
struct Won {
  // Kept with the session because handle must go on running this endpoint while the session is
  // served, and lingers on it afterwards.
  std::shared_ptr<quic::Server> server;
  std::shared_ptr<quic::Session> session;
};

// Takes arrivals one at a time until a handshake completes. Refused and retried arrivals go round
// the loop again under the same absolute deadline, so they never extend the wait.
asio::awaitable<Won> accept_attempts(std::shared_ptr<quic::Server> server,
                                     std::vector<Candidate> candidates, Clock::time_point deadline,
                                     Attempt attempt, bool ipv6) {
  for (;;) {
    std::optional<quic::Incoming> incoming = co_await server->next_incoming(deadline);
    if (!incoming) {
      // An empty result has two meanings, so the closed state is checked first to report a dead
      // endpoint differently from a passed deadline.
      if (server->closed()) throw Error("Endpoint closed");
      throw Fault::deadline("Direct listener deadline passed");
    }
    attempt.family(side(ipv6), [](Family& family) { ++family.incoming_initials; });
    // Only addresses the peer listed in its request may go further. This check comes before the
    // retry, so an unlisted sender is refused and never gets a Retry packet.
    const bool advertised = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
      return same_address(c.address, incoming->remote);
    });
    if (!advertised) {
      attempt.family(side(ipv6), [](Family& family) { ++family.unexpected_peer; });
      server->refuse(*incoming);
      continue;
    }
    // A QUIC Retry makes the client prove that it receives at its address by sending a new Initial
    // with the token. That Initial comes back through next_incoming, so one successful client can
    // add 2 to incoming_initials.
    if (!incoming->validated()) {
      const bool sent = server->retry(*incoming);
      attempt.family(side(ipv6), [sent](Family& family) {
        ++(sent ? family.retries_sent : family.retry_errors);
      });
      continue;
    }
    using namespace asio::experimental::awaitable_operators;
    auto handshake = server->accept(std::move(*incoming)) ||
                     time_limit(deadline - Clock::now(), "Direct listener deadline passed");
    auto outcome = co_await std::move(handshake);
    attempt.family(side(ipv6), [](Family& family) { ++family.handshakes_completed; });
    co_return Won{server, std::get<0>(std::move(outcome))};
  }
}

// One endpoint's accept task, with the endpoint running beside it.
asio::awaitable<Won> accept_task(std::shared_ptr<quic::Server> server,
                                 std::vector<Candidate> candidates, Clock::time_point deadline,
                                 Attempt attempt, bool ipv6) {
  using namespace asio::experimental::awaitable_operators;
  try {
    // When accept_attempts succeeds, the operator cancels run(). The endpoint is then idle until
    // handle starts run() again on the winning server.
    auto accepting =
        accept_attempts(server, std::move(candidates), deadline, attempt, ipv6) || server->run();
    auto outcome = co_await std::move(accepting);
    // Index 1 means that run() returned before any connection was accepted, so nothing more can
    // arrive on this endpoint.
    if (outcome.index() == 1) throw Error("Endpoint closed");
    co_return std::get<0>(std::move(outcome));
  } catch (const boost::system::system_error& error) {
    // Cancellation, such as losing to the other family, is passed on without being recorded as a
    // handshake error.
    if (error.code() == asio::error::operation_aborted) throw;
    attempt.family(side(ipv6),
                   [&](Family& family) { family.handshake_error = diagnostics::failure(error); });
    throw;
  } catch (const std::exception& error) {
    attempt.family(side(ipv6),
                   [&](Family& family) { family.handshake_error = diagnostics::failure(error); });
    throw;
  }
}

// One family's endpoint. handle adds at most one entry per family, and first_connection relies on
// there being no more than two.
struct Listening {
  bool ipv6;
  std::shared_ptr<quic::Server> server;
};

// The first accept task that wins; the others are cancelled. A task that fails
// leaves the others waiting.
asio::awaitable<std::optional<Won>> first_connection(std::vector<Listening> listening,
                                                     std::vector<Candidate> candidates,
                                                     Clock::time_point deadline, Attempt attempt) {
  auto executor = co_await asio::this_coro::executor;
  if (listening.empty()) co_return std::nullopt;
  if (listening.size() == 1) {
    try {
      co_return co_await accept_task(listening[0].server, candidates, deadline, attempt,
                                     listening[0].ipv6);
    } catch (const boost::system::system_error& error) {
      if (error.code() == asio::error::operation_aborted) throw;
      // The cause is already in the attempt's diagnostics through accept_task, so the caller only
      // needs to learn that there is no winner.
      co_return std::nullopt;
    } catch (const std::exception&) {
      co_return std::nullopt;
    }
  }
  // The deferred tasks start when the group is awaited. The group names entries 0 and 1 directly,
  // so a third listener would be ignored here.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(
          executor,
          accept_task(listening[0].server, candidates, deadline, attempt, listening[0].ipv6),
          asio::deferred),
      asio::co_spawn(
          executor,
          accept_task(listening[1].server, candidates, deadline, attempt, listening[1].ipv6),
          asio::deferred));
  auto [order, first_error, first, second_error, second] =
      co_await group.async_wait(asio::experimental::wait_for_one_success(), asio::use_awaitable);
  // If both tasks succeed before the cancellation takes effect, the first entry wins. That is
  // IPv4, because handle adds the families in that order. The other result is dropped.
  if (!first_error) co_return first;
  if (!second_error) co_return second;
  co_return std::nullopt;
}

// One stream: a TCP connection to the listener within 5 s, then the bridge.
// Its failures end the stream only.
asio::awaitable<void> stream_task(std::shared_ptr<quic::Session> session, std::int64_t stream) {
  // Gives the stream back on every way out, including cancellation. It is declared outside the try
  // block, so the TCP socket is already destroyed or moved away when release runs.
  struct Release {
    std::shared_ptr<quic::Session> session;
    std::int64_t stream;
    ~Release() { session->release(stream); }
  } release{session, stream};
  using namespace asio::experimental::awaitable_operators;
  try {
    asio::ip::tcp::socket tcp(co_await asio::this_coro::executor);
    const asio::ip::tcp::endpoint listener(asio::ip::address_v4::loopback(), kListenerPort);
    auto connect = tcp.async_connect(listener, asio::use_awaitable) ||
                   time_limit(kListenerConnect, "Local listener connection timed out");
    co_await std::move(connect);
    // The catch below also absorbs cancellation, so the task ends normally and its completion
    // handler can mark it done.
    co_await quic::bridge(session, stream, std::move(tcp));
  } catch (const std::exception&) {
  }
}

// Sends the payload to each target in turn, pauses, and repeats until the deadline. The coroutine
// owns the duplicate descriptor, so it does not depend on the lifetime of the original socket
// object.
asio::awaitable<void> punch_loop(Udp::socket duplicate, std::vector<Udp::endpoint> targets,
                                 Attempt attempt, bool ipv6, Clock::time_point deadline) {
  // Drawn once, so every target and every round of this family gets the same bytes.
  const std::string payload = core::crypto::random_bytes(kPunchSize);
  asio::steady_timer timer(duplicate.get_executor());
  while (Clock::now() < deadline) {
    for (const auto& target : targets) {
      boost::system::error_code error;
      // The error_code form keeps a failed send from ending the loop. The failure is recorded and
      // the next target is tried.
      const std::size_t sent = duplicate.send_to(asio::buffer(payload), target, 0, error);
      if (error) {
        diagnostics::punch_result(attempt, ipv6, error);
      } else {
        diagnostics::punch_result(attempt, ipv6, sent);
      }
    }
    timer.expires_after(kPunchInterval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Shared by the task list and the completion handler, so the cancellation signal stays alive for
// as long as the stream coroutine is bound to its slot.
struct StreamTask {
  std::int64_t stream = 0;
  asio::cancellation_signal cancel;
  bool done = false;
};

// Asked again on each pass of serve_connection, so switching direct access off or requesting
// shutdown also ends a session already in progress.
bool session_allowed(App& app) {
  const bool enabled = app.config.with([](Config& config) { return config.direct_enabled; });
  if (!enabled || app.shutdown_requested.load()) return false;
  return true;
}

}  // namespace

// Accepts a dotted IPv4 address with a port, or an IPv6 address in brackets with a port. Anything
// else gives an empty result; host names are not looked up.
std::optional<Udp::endpoint> read_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    // For "[::1]:443" the closing bracket is at index 4, so the host is the 3 characters from
    // index 1 and the port text starts at index 6.
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
  } else {
    // Unbracketed IPv6 is not accepted: "::1:443" splits into "::1" and "443", and the IPv4 parser
    // then refuses the host.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  unsigned port = 0;
  const auto [end, parsed] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so the end must be checked to
  // refuse "443x". 65535 passes and 65536 does not. Port 0 passes this function, and candidates()
  // hands the port to is_public.
  if (parsed != std::errc() || end != port_text.data() + port_text.size() || port > 65535 ||
      port_text.empty() || port_text.front() == '+') {
    return std::nullopt;
  }
  boost::system::error_code error;
  const bool bracketed = text.starts_with('[');
  asio::ip::address address;
  if (bracketed) {
    address = asio::ip::make_address_v6(std::string(host), error);
  } else {
    address = asio::ip::make_address_v4(std::string(host), error);
  }
  if (error) return std::nullopt;
  return Udp::endpoint(address, static_cast<unsigned short>(port));
}

// Writes the form that read_socket_address reads, with the brackets that separate an IPv6 address
// from its port.
std::string socket_address_text(const Udp::endpoint& endpoint) {
  const std::string port = std::to_string(endpoint.port());
  if (endpoint.address().is_v6()) return "[" + endpoint.address().to_string() + "]:" + port;
  return endpoint.address().to_string() + ":" + port;
}

// Checks shape only and throws at the first bad field; one malformed address rejects the whole
// body. Lifetime, count and public-address rules are applied by candidates().
Candidates read_candidates(std::string_view text) {
  const nlohmann::json value = signal::parse(text);
  const signal::Record record(value, kBodyKeys, "struct Candidates", signal::Positional::kRefused);
  Candidates body;
  body.device = record.optional_text("device");
  body.challenge = record.text("challenge");
  for (const auto& item : signal::array_of(record.required("candidates"), "candidates")) {
    const signal::Record candidate(item, kCandidateKeys, "struct Candidate",
                                   signal::Positional::kRefused);
    const std::string address = candidate.text("address");
    const auto endpoint = read_socket_address(address);
    if (!endpoint) throw Error("invalid socket address syntax");
    body.candidates.push_back({*endpoint});
  }
  body.expires = record.unsigned_integer("expires");
  return body;
}

nlohmann::json to_json(const Candidates& body) {
  nlohmann::json candidates = nlohmann::json::array();
  for (const auto& candidate : body.candidates) {
    candidates.push_back({{"address", socket_address_text(candidate.address)}});
  }
  nlohmann::json json = nlohmann::json::object();
  // An absent device is written as an explicit null, so the key is always present.
  json["device"] = body.device ? nlohmann::json(*body.device) : nlohmann::json(nullptr);
  json["challenge"] = body.challenge;
  json["candidates"] = std::move(candidates);
  json["expires"] = body.expires;
  return json;
}

// Parses the envelope's body and applies the limits that handle depends on. The accepted addresses
// become both the punch targets and the list of peers allowed to connect.
Candidates candidates(const Envelope& envelope) {
  Candidates body = read_candidates(envelope.body);
  const std::uint64_t current = now();
  // The challenge must be 64 lowercase hex digits, which is 32 bytes. With now() at 1000, expires
  // may be 1001 to 1060, while 1000 and 1061 are refused. The later conditions bound the list and
  // keep the home side from punching towards non-public addresses.
  const bool valid =
      body.challenge.size() == 64 && core::lowercase_hex(body.challenge) &&
      current < body.expires && body.expires <= current + kRequestLife &&
      !body.candidates.empty() && body.candidates.size() <= kMostCandidates &&
      std::all_of(body.candidates.begin(), body.candidates.end(), [](const Candidate& c) {
        return is_public(c.address.address(), c.address.port());
      });
  if (!valid) throw Error("Invalid peer candidates");
  return body;
}

// Returns the very socket that STUN was asked through. The public endpoint is the NAT's mapping
// for that local port, so a new socket could be seen from outside under a different one.
asio::awaitable<Bound> bound(bool ipv6) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  Udp::socket socket = wildcard_socket(executor, ipv6);
  Udp::resolver resolver(executor);
  auto resolving = resolver.async_resolve(ice::stun_host(), "3478", asio::use_awaitable) ||
                   time_limit(kResolveLimit, "STUN name lookup timed out");
  auto resolved = co_await std::move(resolving);
  std::optional<Udp::endpoint> server;
  for (const auto& entry : std::get<0>(resolved)) {
    // The lookup may return both families, and an IPv4 or IPv6-only socket can send only to its
    // own. The first match is used.
    if (entry.endpoint().address().is_v6() == ipv6) {
      server = entry.endpoint();
      break;
    }
  }
  if (!server) throw Error("No STUN address");
  const Udp::endpoint seen = co_await ice::discover(socket, *server);
  if (!is_public(seen.address(), seen.port())) throw Error("STUN returned no public endpoint");
  co_return Bound{std::move(socket), seen};
}

// This is a plain function, not a coroutine: the descriptor is duplicated during the call, while
// sending starts only when the returned awaitable is awaited. The caller may therefore move the
// socket away straight afterwards.
asio::awaitable<void> punch(Udp::socket& socket, std::vector<Udp::endpoint> targets,
                            Attempt attempt, bool ipv6, Clock::time_point deadline) {
  // The copy refers to the same bound socket, so punches leave from the port that was advertised.
  // The close-on-exec flag keeps it out of programs started later.
  const int copy = ::fcntl(socket.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw std::system_error(errno, std::generic_category(), "dup");
  Udp::socket duplicate(socket.get_executor(), ipv6 ? Udp::v6() : Udp::v4(), copy);
  // punch_loop uses the synchronous send_to, which could otherwise stall the executor's thread
  // when the send buffer is full.
  duplicate.non_blocking(true);
  return punch_loop(std::move(duplicate), std::move(targets), std::move(attempt), ipv6, deadline);
}

// Accepts streams and starts a stream_task for each, checking before each wait that the session is
// still permitted. Any normal ending closes the session, cancels the remaining tasks and waits for
// them.
asio::awaitable<void> serve_connection(std::shared_ptr<App> app,
                                       std::shared_ptr<quic::Session> session, std::string device) {
  auto executor = co_await asio::this_coro::executor;
  std::list<std::shared_ptr<StreamTask>> tasks;
  const auto deadline = Clock::now() + kSessionLife;
  try {
    for (;;) {
      if (!session_allowed(*app)) break;
      auto linked = [app, device] { return auth::computer_linked(*app, device); };
      // Stays false if the lookup throws, so a failed check ends the session just as an unlinked
      // computer does. Only cancellation is passed on.
      bool present = false;
      try {
        present = co_await core::blocking(linked);
      } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;
      } catch (const std::exception&) {
      }
      if (!present) break;
      const auto until = std::min(Clock::now() + kSessionCheck, deadline);
      const std::optional<std::int64_t> stream = co_await session->next_stream(until);
      if (!stream) {
        // No stream within the wait is normal. Only the four-hour deadline ends the session here;
        // otherwise the loop goes back to the permission checks.
        if (Clock::now() >= deadline) break;
        continue;
      }
      tasks.remove_if([](const auto& task) { return task->done; });
      // A stream whose task still finishes but that the peer can no longer
      // use does not count: the peer may already have opened its successor.
      const auto open = std::count_if(tasks.begin(), tasks.end(), [&](const auto& task) {
        return session->stream_open(task->stream);
      });
      // With 8 streams open, a ninth is not merely refused: it is released and the whole session
      // ends, along with the other 8.
      if (static_cast<std::size_t>(open) >= kMostStreams) {
        session->release(*stream);
        break;
      }
      auto task = std::make_shared<StreamTask>();
      task->stream = *stream;
      tasks.push_back(task);
      // The handler holds the task pointer, and done is set only after the coroutine has finished
      // and released its stream.
      asio::co_spawn(executor, stream_task(session, *stream),
                     asio::bind_cancellation_slot(
                         task->cancel.slot(), [task](std::exception_ptr) { task->done = true; }));
    }
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) {
      // When this coroutine is itself cancelled, a further co_await would throw again, so the
      // tasks are told to stop but not waited for.
      session->close(0, kSessionEnded);
      for (auto& task : tasks) task->cancel.emit(asio::cancellation_type::terminal);
      throw;
    }
  } catch (const std::exception&) {
    // The connection failed or was closed: the session ends.
  }
  session->close(0, kSessionEnded);
  for (auto& task : tasks) {
    if (!task->done) task->cancel.emit(asio::cancellation_type::terminal);
  }
  asio::steady_timer timer(executor);
  // Handle runs the endpoint only until this function returns, so the cancelled tasks are allowed
  // to finish first. Each sets done from its completion handler, and the flags are polled every 5
  // ms.
  while (std::any_of(tasks.begin(), tasks.end(), [](const auto& task) { return !task->done; })) {
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Checks the request before opening any socket, then discovers, listens, publishes the offer and
// serves the first connection. Each failure leaves as an exception.
asio::awaitable<void> handle(std::shared_ptr<App> app, Envelope envelope) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  auto load = [app] { return identity(*app); };
  const lan::Identity home = co_await core::blocking(load);
  const auto certificate = core::crypto::certificate_from_pem(home.certificate);
  const std::string certificate_der = core::crypto::certificate_der(certificate);
  const std::string fingerprint = core::digest(certificate_der);
  // The envelope is verified against the digest of this home's own certificate, before its body is
  // parsed.
  const Claim claim = verify_envelope(envelope, fingerprint, "device");
  if (envelope.op != "request" || !envelope.session) throw Error("Invalid request");
  const Candidates request = candidates(envelope);
  // The request body must leave the device empty; the identity used from here on comes from the
  // verified claim.
  if (request.device) throw Error("Invalid request body");
  if (!claim.device) throw Error("Missing device");
  const std::string device = *claim.device;
  auto stored_key = [app, device] { return auth::computer_key(*app, device); };
  std::optional<std::string> stored;
  // A failed lookup leaves stored empty and is refused like a missing key. The claim must then
  // carry exactly the stored key.
  try {
    stored = co_await core::blocking(stored_key);
  } catch (const boost::system::system_error& error) {
    if (error.code() == asio::error::operation_aborted) throw;
  } catch (const std::exception&) {
  }
  if (!stored) throw Error("Device has been revoked");
  if (!claim.device_key || *claim.device_key != *stored) throw Error("Approved key mismatch");

  // Begun only after the checks above, so a refused request creates no attempt record.
  diagnostics::AttemptGuard attempt(app->diagnostics.begin());
  try {
    attempt->stage("discovery");
    // Failures come back as values because the && below would cancel the other family on an
    // exception. One working family is enough to continue.
    auto discover = [](bool ipv6) -> asio::awaitable<std::variant<Bound, std::exception_ptr>> {
      try {
        co_return co_await bound(ipv6);
      } catch (const boost::system::system_error& error) {
        if (error.code() == asio::error::operation_aborted) throw;
        co_return std::current_exception();
      } catch (const std::exception&) {
        co_return std::current_exception();
      }
    };
    auto both = discover(false) && discover(true);
    auto [v4, v6] = co_await std::move(both);
    std::vector<std::pair<bool, Bound>> kept;
    for (auto* result : {&v4, &v6}) {
      const bool ipv6 = result == &v6;
      if (auto* failure = std::get_if<std::exception_ptr>(result)) {
        attempt->family(side(ipv6), [&](Family& family) {
          family.discovery_error = diagnostics::failure(*failure);
        });
      } else {
        attempt->family(side(ipv6), [](Family& family) { family.discovered = true; });
        kept.emplace_back(ipv6, std::move(std::get<Bound>(*result)));
      }
    }
    if (kept.empty()) throw Error("Direct UDP discovery unavailable");

    const core::crypto::Key key = core::crypto::private_key_from_pem(home.key);
    const std::string key_der = core::crypto::private_key_der(key);
    Candidates offer;
    offer.device = device;
    // The request's challenge is returned unchanged in the offer.
    offer.challenge = request.challenge;
    for (const auto& [ipv6, found] : kept) offer.candidates.push_back({found.public_endpoint});
    offer.expires = now() + kOfferLife;
    // The clock starts before the offer is published, so time spent on publishing comes out of the
    // 40 s.
    const auto deadline = Clock::now() + kListenerLife;
    attempt->stage("listener_setup");

    std::vector<Listening> listening;
    std::vector<asio::awaitable<void>> punches;
    for (auto& [ipv6, found] : kept) {
      std::vector<Udp::endpoint> targets;
      for (const auto& candidate : request.candidates) {
        // For a request with two IPv4 candidates, the IPv4 socket gets 2 targets and the IPv6
        // socket gets none and is closed below.
        if (candidate.address.address().is_v6() == found.public_endpoint.address().is_v6()) {
          targets.push_back(candidate.address);
        }
      }
      const auto matches = selected_source_matches(executor, targets, found.public_endpoint, ipv6);
      attempt->family(side(ipv6), [&](Family& family) {
        family.peer_candidates = targets.size();
        family.selected_source_matches_advertised = matches;
      });
      if (targets.empty()) {
        found.socket.close();
        continue;
      }
      // Must come before the socket is moved into the endpoint, because punch duplicates the
      // descriptor from it.
      punches.push_back(punch(found.socket, targets, *attempt, ipv6, deadline));
      auto config = quic::server_config(quic::Bytes(certificate_der.begin(), certificate_der.end()),
                                        quic::Bytes(key_der.begin(), key_der.end()));
      auto server = diagnostics::observed_endpoint(std::move(found.socket), std::move(config),
                                                   *attempt, ipv6);
      attempt->family(side(ipv6), [](Family& family) { family.listener_ready = true; });
      listening.push_back({ipv6, std::move(server)});
    }

    attempt->stage("publishing_offer");
    auto make_grant = [app] { return issue(*app, std::nullopt); };
    Grant grant = co_await core::blocking(make_grant);
    Coord coord = Coord::home(std::move(grant), core::crypto::private_key_from_pem(home.key));
    // Sent only after the listeners have been set up. The session value was checked to be present
    // at the start.
    co_await coord.send("offer", envelope.session, to_json(offer));

    attempt->stage("listening_for_peer");
    // The punches run beside the accept tasks and stop with them.
    auto punching = [](std::vector<asio::awaitable<void>> tasks) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      if (tasks.empty()) co_return;
      if (tasks.size() == 1) {
        co_await std::move(tasks[0]);
      } else {
        auto all = std::move(tasks[0]) && std::move(tasks[1]);
        co_await std::move(all);
      }
      // Punching ended at the deadline: wait for the accept tasks' own end.
      asio::steady_timer forever(co_await asio::this_coro::executor, Clock::time_point::max());
      // Returning would count as success in the || below and cancel the accept tasks, so this
      // waits until it is cancelled itself.
      co_await forever.async_wait(asio::use_awaitable);
    };
    auto racing = first_connection(listening, request.candidates, deadline, *attempt) ||
                  punching(std::move(punches));
    auto raced = co_await std::move(racing);
    std::optional<Won> won = std::get<0>(std::move(raced));
    if (!won) throw Error("No direct path established");
    // Drops the list's references, including the losing endpoint's. The winner is still held by
    // won.
    listening.clear();

    attempt->stage("encrypted_connection_established");
    // The run() started in accept_task was cancelled when the connection was won, so the endpoint
    // is run again for the session's lifetime.
    auto serving = serve_connection(app, won->session, device) || won->server->run();
    co_await std::move(serving);
    auto closing = won->server->linger() || time_limit(std::chrono::seconds(3), "Closing period");
    try {
      co_await std::move(closing);
    } catch (const Fault&) {
    }
    attempt->finish("session_ended", std::nullopt);
  } catch (...) {
    // Records the failure, cancellation included, and passes the same exception on to the caller.
    attempt->fail(std::current_exception());
    throw;
  }
}

}  // namespace direct
