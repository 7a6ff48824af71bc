// The home's QUIC endpoint: demux by connection id, the stateless answers,
// the timers and closing periods of its connections, and the session view.
#include "direct/quic/endpoint.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "direct/direct.hpp"

namespace direct::quic {
namespace {

namespace asio = boost::asio;

// Attempts waiting for the accept task; more are dropped, and their clients
// send their Initial again.
constexpr std::size_t kWaitingAttempts = 16;
// One buffer of this size serves every receive. It exceeds kLargestDatagram (65527), so a datagram
// up to that limit arrives whole and MSG_TRUNC marks only larger ones.
constexpr std::size_t kReceiveBuffer = 65536;
// Unacknowledged bytes one stream may have queued before its writer waits.
constexpr std::uint64_t kSendBuffer = 256 << 10;
// QUIC has clients pad a datagram that carries an Initial to at least 1200 bytes, so a client
// opening a connection in an unknown version still reaches this size.
constexpr std::size_t kSmallestNegotiationTrigger = 1200;

// Prefers the fault the connection recorded. Without one, the end came from our side and a generic
// locally-closed fault stands in. Returns a copy, so it can be thrown after the connection is
// gone.
Fault ended(const Connection& connection) {
  if (connection.error()) return *connection.error();
  return Fault::quic(Fault::Quic::kLocallyClosed, std::nullopt, "QUIC connection closed");
}

}  // namespace

// Needs a bound socket, since address family and port are read from it here. The timer takes its
// executor from socket_, not from the parameter, which has been moved from by then.
Server::Server(asio::ip::udp::socket socket, std::shared_ptr<const ServerConfig> config,
               std::shared_ptr<Observer> observer)
    : socket_(std::move(socket)),
      config_(std::move(config)),
      observer_(std::move(observer)),
      secrets_(Secrets::random()),
      timer_(socket_.get_executor()) {
  socket_.non_blocking(true);
  // Asks the kernel to attach to each datagram the local address it was sent to. A socket bound to
  // a wildcard address could not tell otherwise, and answers must leave from the address the
  // client used.
  const int on = 1;
  const bool v6 = socket_.local_endpoint().address().is_v6();
  if (::setsockopt(socket_.native_handle(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                   v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &on, sizeof on) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "IP_PKTINFO");
  }
  // The packet info carries an address but no port, so receive_waiting() completes the local
  // endpoint with this one.
  port_ = socket_.local_endpoint().port();
  // Kernels that know UDP_SEGMENT answer for it; the first refused send
  // turns it off again.
  int segment = 0;
  socklen_t size = sizeof segment;
  segmenting_ = ::getsockopt(socket_.native_handle(), SOL_UDP, UDP_SEGMENT, &segment, &size) == 0;
}

Server::~Server() = default;

Endpoint Server::local_endpoint() const {
  return socket_.local_endpoint();
}

namespace {

// The control messages of one send: the source address, and the segment size
// when the kernel splits the data into datagrams.
struct Control {
  // Room for the largest combination, an IPv6 source plus a segment size; the IPv4 source needs
  // less. It starts zeroed because CMSG_NXTHDR may look at the length field of the header it steps
  // to.
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo)) +
                                                CMSG_SPACE(sizeof(std::uint16_t))> bytes{};

  // Leaves `message` pointing into `bytes`, so the Control has to outlive the send call. An
  // unspecified source adds no address message and the kernel picks the source; a segment of 0
  // adds no segment message.
  void fill(msghdr& message, const Endpoint& from, std::size_t segment) {
    message.msg_control = bytes.data();
    // The full size first, so that CMSG_FIRSTHDR and CMSG_NXTHDR see room for both messages; the
    // length actually used replaces it at the end.
    message.msg_controllen = bytes.size();
    std::size_t used = 0;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    const auto source = from.address();
    if (!source.is_unspecified() && source.is_v4()) {
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      const auto address = source.to_v4().to_bytes();
      // On sending, ipi_spec_dst is the field that sets the source address. The interface index
      // stays 0, which leaves the choice of interface to routing.
      std::memcpy(&info.ipi_spec_dst, address.data(), address.size());
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
      used += CMSG_SPACE(sizeof(in_pktinfo));
      header = CMSG_NXTHDR(&message, header);
    } else if (!source.is_unspecified()) {
      header->cmsg_level = IPPROTO_IPV6;
      header->cmsg_type = IPV6_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      const auto address = source.to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, address.data(), address.size());
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
      used += CMSG_SPACE(sizeof(in6_pktinfo));
      header = CMSG_NXTHDR(&message, header);
    }
    if (segment > 0) {
      header->cmsg_level = SOL_UDP;
      header->cmsg_type = UDP_SEGMENT;
      header->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
      const auto size = static_cast<std::uint16_t>(segment);
      std::memcpy(CMSG_DATA(header), &size, sizeof size);
      used += CMSG_SPACE(sizeof(std::uint16_t));
    }
    // Trimmed to what was written: the kernel would take the zeroed rest for a malformed header
    // and refuse the send.
    message.msg_controllen = used;
    if (used == 0) message.msg_control = nullptr;
  }
};

bool would_block(int failure) {
  return failure == EAGAIN || failure == EWOULDBLOCK;
}

// Failures that say the kernel or the device cannot segment this send.
bool segmenting_refused(int failure) {
  return failure == EIO || failure == EINVAL || failure == EOPNOTSUPP || failure == ENOPROTOOPT;
}

}  // namespace

// True only when the kernel took the datagram. A full socket buffer is treated like loss on the
// network: it gives false without a report to the observer, and nothing is queued here for another
// try.
bool Server::send(std::span<const std::uint8_t> datagram, const Endpoint& to,
                  const Endpoint& from) {
  iovec part{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to.data());
  message.msg_namelen = static_cast<socklen_t>(to.size());
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  Control control;
  control.fill(message, from, 0);
  if (::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    const int failure = errno;
    if (would_block(failure)) return false;
    observer_->send_failed(boost::system::error_code(failure, boost::system::system_category()));
    return false;
  }
  observer_->sent(1, datagram.size());
  return true;
}

void Server::send(const Outgoing& outgoing) {
  // For example 3000 bytes with a segment of 1452 are (3000 + 1451) / 1452 = 3 datagrams: 1452,
  // 1452 and 96 bytes.
  const std::size_t datagrams = outgoing.datagrams();
  if (datagrams == 1) {
    send(outgoing.data, outgoing.to, outgoing.from);
    return;
  }
  if (!segmenting_) {
    send_each(outgoing);
    return;
  }
  // The whole batch goes down as one buffer; the segment size in the control message tells the
  // kernel where to cut it.
  iovec part{const_cast<std::uint8_t*>(outgoing.data.data()), outgoing.data.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(outgoing.to.data());
  message.msg_namelen = static_cast<socklen_t>(outgoing.to.size());
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  Control control;
  control.fill(message, outgoing.from, outgoing.segment);
  if (::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    const int failure = errno;
    // A full socket buffer drops the whole batch; recovering it is left to QUIC's loss detection.
    if (would_block(failure)) return;
    if (segmenting_refused(failure)) {
      // Only when the same datagrams go out one by one was it the segmenting
      // that failed, and not, say, the address.
      if (send_each(outgoing) > 0) segmenting_ = false;
      return;
    }
    observer_->send_failed(boost::system::error_code(failure, boost::system::system_category()));
    return;
  }
  observer_->sent(datagrams, outgoing.data.size());
}

// Cuts the data in user space and returns how many datagrams the kernel took, which send() uses to
// judge whether segmenting was at fault. The arrays hold kMostSegments entries, so the loop stops
// there even if more data were left.
std::size_t Server::send_each(const Outgoing& outgoing) {
  std::array<iovec, kMostSegments> parts;
  std::array<mmsghdr, kMostSegments> messages{};
  Control control;
  std::size_t count = 0;
  for (std::size_t offset = 0; offset < outgoing.data.size() && count < kMostSegments;
       offset += outgoing.segment) {
    const std::size_t size = std::min(outgoing.segment, outgoing.data.size() - offset);
    parts[count] = {const_cast<std::uint8_t*>(outgoing.data.data()) + offset, size};
    msghdr& message = messages[count].msg_hdr;
    message.msg_name = const_cast<sockaddr*>(outgoing.to.data());
    message.msg_namelen = static_cast<socklen_t>(outgoing.to.size());
    message.msg_iov = &parts[count];
    message.msg_iovlen = 1;
    if (count == 0) {
      control.fill(message, outgoing.from, 0);
    } else {
      // All datagrams of one Outgoing share a source, so they point at the control data built for
      // the first. It is filled with segment 0, as each message already is a single datagram.
      message.msg_control = messages[0].msg_hdr.msg_control;
      message.msg_controllen = messages[0].msg_hdr.msg_controllen;
    }
    ++count;
  }
  std::size_t done = 0;
  while (done < count) {
    // sendmmsg may take fewer than asked and reports an error only when the first of them fails.
    // With 5 datagrams and a return of 3, the first 3 are counted and the next call starts at
    // index 3 with 2 left.
    const int sent = ::sendmmsg(socket_.native_handle(), messages.data() + done,
                                static_cast<unsigned>(count - done), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      const int failure = errno;
      if (!would_block(failure)) {
        observer_->send_failed(
            boost::system::error_code(failure, boost::system::system_category()));
      }
      break;
    }
    std::size_t bytes = 0;
    for (std::size_t i = done; i < done + static_cast<std::size_t>(sent); ++i) {
      bytes += parts[i].iov_len;
    }
    observer_->sent(static_cast<std::size_t>(sent), bytes);
    done += static_cast<std::size_t>(sent);
  }
  return done;
}

// Works in two passes: handle() feeds the waiting datagrams to their connections and collects
// those in read_, then each is flushed once. Ten datagrams for one connection thus cost one write
// pass, not ten.
void Server::receive_waiting(std::vector<std::uint8_t>& buffer) {
  // A bounded batch, so that timers and other tasks get their turn.
  for (int round = 0; round < 64; ++round) {
    sockaddr_storage from{};
    iovec part{buffer.data(), buffer.size()};
    alignas(cmsghdr) std::array<std::uint8_t, 128> control{};
    msghdr message{};
    message.msg_name = &from;
    message.msg_namelen = sizeof from;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    // Set anew each round, because recvmsg overwrites the name and control lengths with what it
    // delivered.
    message.msg_controllen = control.size();
    const auto size = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (size < 0) {
      const int failure = errno;
      if (!would_block(failure)) {
        observer_->receive_failed(
            boost::system::error_code(failure, boost::system::system_category()));
      }
      // An empty socket and a real failure both end the batch, but what was read before still gets
      // flushed below.
      break;
    }
    observer_->received(1, static_cast<std::size_t>(size));
    // A datagram larger than any QUIC packet arrived cut: nothing to read in it.
    if (message.msg_flags & MSG_TRUNC) continue;
    Endpoint remote;
    std::memcpy(remote.data(), &from, message.msg_namelen);
    remote.resize(message.msg_namelen);
    asio::ip::address to;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
         header = CMSG_NXTHDR(&message, header)) {
      if (header->cmsg_level == IPPROTO_IP && header->cmsg_type == IP_PKTINFO) {
        in_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        asio::ip::address_v4::bytes_type bytes;
        // On receipt ipi_addr holds the destination from the packet's header; sending uses
        // ipi_spec_dst instead.
        std::memcpy(bytes.data(), &info.ipi_addr, bytes.size());
        to = asio::ip::address_v4(bytes);
      } else if (header->cmsg_level == IPPROTO_IPV6 && header->cmsg_type == IPV6_PKTINFO) {
        in6_pktinfo info;
        std::memcpy(&info, CMSG_DATA(header), sizeof info);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &info.ipi6_addr, bytes.size());
        to = asio::ip::address_v6(bytes);
      }
    }
    // Without packet info `to` is still the default, an unspecified IPv4 address. This switches it
    // to the remote's family; being unspecified, it makes Control::fill() leave the source to the
    // kernel.
    if (to.is_unspecified() && remote.address().is_v6()) to = asio::ip::address_v6();
    handle(std::span(buffer.data(), static_cast<std::size_t>(size)), Endpoint(to, port_), remote);
  }
  // Each connection read in the batch answers once, with all it has due.
  const auto read = std::move(read_);
  read_.clear();
  for (const auto& entry : read) {
    // Cleared before the flush, so the next datagram for this connection queues it again.
    entry->dirty = false;
    flush(entry);
  }
}

// Runs until the server is closed and its last entry is gone, so connections in their closing
// period are still served after close(). Whichever loop ends first cancels the other. close() and
// remove() cancel the socket and the timer to make both loops look at the condition again.
asio::awaitable<void> Server::run() {
  using namespace asio::experimental::awaitable_operators;
  // Both lambdas are named locals because their coroutines reach `this` through the closure object
  // for as long as they run; a temporary closure would be gone by then.
  auto receive = [this]() -> asio::awaitable<void> {
    std::vector<std::uint8_t> buffer(kReceiveBuffer);
    while (!(closed_ && entries_.empty())) {
      const auto [error] = co_await socket_.async_wait(asio::socket_base::wait_read,
                                                       asio::as_tuple(asio::use_awaitable));
      if (error == asio::error::operation_aborted) continue;
      if (error) {
        observer_->receive_failed(error);
        continue;
      }
      receive_waiting(buffer);
    }
  };
  auto keep_time = [this]() -> asio::awaitable<void> {
    while (!(closed_ && entries_.empty())) {
      // With no deadline this is time_point::max(), a wait that lasts until flush(), remove() or
      // close() cancels it. A cancelled wait also goes on to expire(), which then finds only what
      // is really due.
      timer_.expires_at(deadlines_.next());
      co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
      expire();
    }
  };
  auto either = receive() || keep_time();
  co_await std::move(either);
}

asio::awaitable<void> Server::linger() {
  close();
  co_await run();
}

namespace {

// When a connection needs the timer next: the end of its closing or draining
// period, or its own expiry.
Clock::time_point deadline(const Server::Entry& entry) {
  const auto state = entry.connection->state();
  return state == Connection::State::kClosing || state == Connection::State::kDraining
             ? entry.until
             : entry.connection->expiry();
}

}  // namespace

// due() returns copies, so entries may be removed or rescheduled during the loop. Each one must
// leave its old deadline, through remove() or the schedule() in flush(), or the timer would fire
// again at once.
void Server::expire() {
  const auto now = Clock::now();
  for (const auto& entry : deadlines_.due(now)) {
    const auto state = entry->connection->state();
    if (state == Connection::State::kClosing || state == Connection::State::kDraining) {
      remove(entry);
    } else {
      entry->connection->expire(now);
      flush(entry);
    }
  }
}

// Has to follow each change to a connection: it sends what is due, starts the closing period, adds
// routes for new ids, moves the deadline and wakes the waiters. Without it a queued close or
// stream write would stay unsent until some other event.
void Server::flush(const std::shared_ptr<Entry>& entry) {
  // A Session can hold an entry after its removal; flushing that one would put it back into the
  // deadlines and routes.
  if (!entries_.contains(entry)) return;
  const auto now = Clock::now();
  Connection& connection = *entry->connection;
  for (const auto& outgoing : connection.write(now)) send(outgoing);
  switch (connection.state()) {
    case Connection::State::kClosing:
    case Connection::State::kDraining:
      // max() means the period has not started. It is set once, so later flushes during closing do
      // not extend it.
      if (entry->until == Clock::time_point::max()) entry->until = now + connection.linger();
      break;
    case Connection::State::kClosed:
      remove(entry);
      return;
    default:
      if (connection.take_new_ids()) {
        for (auto& id : connection.ids()) {
          // The first owner of an id keeps it. The entry records only the ids it won, and the key
          // is copied into the map before `id` is moved.
          if (routes_.try_emplace(id, entry).second) entry->ids.push_back(std::move(id));
        }
      }
      break;
  }
  const auto at = deadline(*entry);
  deadlines_.schedule(entry, at);
  // The timer task sets the timer from the queue when it wakes.
  if (at < timer_.expiry()) timer_.cancel();
  wake(entry->waiters);
}

// `entry` must not refer to an element of entries_ or routes_, since both are erased from while it
// is still in use; callers pass copies they hold. A second call for the same entry does nothing.
void Server::remove(const std::shared_ptr<Entry>& entry) {
  if (entries_.erase(entry) == 0) return;
  deadlines_.remove(entry);
  for (const auto& id : entry->ids) {
    const auto found = routes_.find(id);
    if (found != routes_.end() && found->second == entry) routes_.erase(found);
  }
  // The last connection after close() is gone: both loops of run() are woken so that they can end.
  if (closed_ && entries_.empty()) {
    socket_.cancel();
    timer_.cancel();
  }
  wake(entry->waiters);
  wake();
}

void Server::wake() {
  wake(waiters_);
}

void Server::wake(std::set<asio::steady_timer*>& waiters) {
  // Cancelling only schedules the waiters to resume; each takes itself out of the set later, so
  // the set does not change under this loop.
  for (auto* waiter : waiters) waiter->cancel();
}

asio::awaitable<void> Server::wait(Entry& entry, Clock::time_point until) {
  co_await wait(entry.waiters, until);
}

// A timer used as a condition variable: it returns on a wake or at `until` and does not say which,
// so callers check their condition again in a loop. Checking and then waiting without a suspension
// in between, on one strand, misses no wake.
asio::awaitable<void> Server::wait(std::set<asio::steady_timer*>& waiters,
                                   Clock::time_point until) {
  asio::steady_timer timer(socket_.get_executor(), until);
  waiters.insert(&timer);
  // Takes the pointer out also when the wait is left by an exception or the coroutine is
  // destroyed. Declared after the timer, it runs before the timer dies, so wake() finds no
  // dangling pointer.
  struct Leave {
    std::set<asio::steady_timer*>& waiters;
    asio::steady_timer* timer;
    ~Leave() { waiters.erase(timer); }
  } leave{waiters, &timer};
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Known connection ids come before the check of closed_, so existing connections still get their
// datagrams during shutdown. What matches no route gets a stateless answer, joins the waiting
// attempts or is dropped.
void Server::handle(std::span<const std::uint8_t> datagram, const Endpoint& local,
                    const Endpoint& from) {
  const auto now = Clock::now();
  Header header = read_header(datagram);
  if (header.kind == Header::Kind::kInvalid) return;
  if (header.kind == Header::Kind::kNegotiation) {
    // Small datagrams could be spoofed bait for a reflection: never answered.
    if (datagram.size() < kSmallestNegotiationTrigger || closed_) return;
    if (const auto packet = version_negotiation(header)) send(*packet, from, local);
    return;
  }
  if (const auto found = routes_.find(header.dcid); found != routes_.end()) {
    const auto entry = found->second;
    Connection& connection = *entry->connection;
    switch (connection.state()) {
      case Connection::State::kClosing:
        // Repeats the stored close packet to whoever sent this datagram, since the peer may have
        // missed the first. A draining connection falls to the default case and stays silent, as
        // QUIC requires.
        if (connection.close_packet()) send(connection.close_packet()->data, from, local);
        return;
      case Connection::State::kHandshake:
      case Connection::State::kOpen:
        connection.read(datagram, local, from, now);
        // The flag keeps a connection in read_ at most once per batch.
        if (!entry->dirty) {
          entry->dirty = true;
          read_.push_back(entry);
        }
        return;
      default:
        return;
    }
  }
  if (closed_) return;
  if (header.kind == Header::Kind::kShort) {
    if (const auto reset = stateless_reset(header.dcid, secrets_, datagram.size())) {
      send(*reset, from, local);
    }
    return;
  }
  if (header.kind != Header::Kind::kInitial) return;
  // Copies the datagram, because the receive buffer is reused in the next round while accept()
  // reads this Initial only later.
  Incoming incoming{local, from, std::move(header), Bytes(datagram.begin(), datagram.end()),
                    std::nullopt};
  // An Initial without a token is queued with `original` empty; accept() refuses such an attempt,
  // so it can only be answered with retry() or refuse().
  if (!incoming.header.token.empty()) {
    incoming.original = verify_retry(incoming.header, from, secrets_, now);
    if (!incoming.original) {
      // A forged, stale or foreign token: closed at once, without state.
      if (const auto packet = refusal(incoming.header, Refusal::kInvalidToken)) {
        send(*packet, from, local);
      }
      return;
    }
  }
  // A client's repeated Initial of an attempt still waiting is not a new attempt.
  for (const auto& waiting : incoming_) {
    if (waiting.remote == from && waiting.header.dcid == incoming.header.dcid) return;
  }
  if (incoming_.size() >= kWaitingAttempts) return;
  incoming_.push_back(std::move(incoming));
  wake();
}

// Gives nothing both when the server closed and when `until` passed. The queue is looked at before
// the clock, so an attempt already waiting is returned even with a deadline in the past.
asio::awaitable<std::optional<Incoming>> Server::next_incoming(Clock::time_point until) {
  for (;;) {
    if (closed_) co_return std::nullopt;
    if (!incoming_.empty()) {
      Incoming incoming = std::move(incoming_.front());
      incoming_.pop_front();
      co_return incoming;
    }
    if (Clock::now() >= until) co_return std::nullopt;
    co_await wait(waiters_, until);
  }
}

bool Server::refuse(const Incoming& incoming) {
  const auto packet = refusal(incoming.header, Refusal::kConnectionRefused);
  return packet && send(*packet, incoming.remote, incoming.local);
}

bool Server::retry(const Incoming& incoming) {
  try {
    return send(quic::retry(incoming.header, incoming.remote, secrets_, Clock::now()),
                incoming.remote, incoming.local);
  } catch (const Error&) {
    return false;
  }
}

asio::awaitable<std::shared_ptr<Session>> Server::accept(Incoming incoming) {
  if (!incoming.original) throw Error("Connection attempt not validated");
  auto entry = std::make_shared<Entry>();
  entry->connection =
      std::make_unique<Connection>(config_, incoming.header, *incoming.original, incoming.local,
                                   incoming.remote, secrets_, Clock::now());
  // Must come before the first flush(), which ignores entries that are not in the set.
  entries_.insert(entry);
  // Given up before the handshake ended (a deadline, a cancelled task): close it.
  struct Abandon {
    Server& server;
    std::shared_ptr<Entry> entry;
    bool accepted = false;
    // Also runs when read() throws or the handshake fails. If the connection was already removed,
    // flush() returns at once.
    ~Abandon() {
      if (accepted) return;
      entry->connection->close(0, "");
      server.flush(entry);
    }
  } abandon{*this, entry};
  // Replays the Initial that waited in the queue; the flush after it sends our first answer and
  // registers the routes by which the client's next packets arrive.
  entry->connection->read(incoming.datagram, incoming.local, incoming.remote, Clock::now());
  flush(entry);
  while (entry->connection->state() == Connection::State::kHandshake) {
    co_await wait(*entry, Clock::time_point::max());
  }
  if (entry->connection->state() != Connection::State::kOpen) throw ended(*entry->connection);
  abandon.accepted = true;
  // The session shares ownership of server and entry, so both outlive it; this needs the server
  // itself to be held by a shared_ptr.
  co_return std::make_shared<Session>(shared_from_this(), entry);
}

void Server::close() {
  if (closed_) return;
  // Set before the entries are flushed, so that remove() can see the last one go and stop run().
  closed_ = true;
  incoming_.clear();
  // A copy, because flush() may erase from entries_ during the loop.
  const auto entries = entries_;
  for (const auto& entry : entries) {
    entry->connection->close(0, "direct session ended");
    flush(entry);
  }
  if (entries_.empty()) {
    socket_.cancel();
    timer_.cancel();
  }
  wake();
}

bool Session::open() const {
  return connection().state() == Connection::State::kOpen;
}

std::size_t Session::open_streams() const {
  return connection().open_streams();
}

bool Session::stream_open(std::int64_t id) const {
  const Connection::Stream* stream = connection().stream(id);
  return stream && !stream->closed && open();
}

// Streams the peer already opened are handed out even after the connection ended; the error comes
// once none is left. Nothing is returned when `until` passes.
asio::awaitable<std::optional<std::int64_t>> Session::next_stream(Clock::time_point until) {
  for (;;) {
    if (const auto id = connection().next_stream()) co_return id;
    if (!open()) throw ended(connection());
    if (Clock::now() >= until) co_return std::nullopt;
    co_await server_->wait(*entry_, until);
  }
}

void Session::close(std::uint64_t code, std::string_view reason) {
  connection().close(code, reason);
  server_->flush(entry_);
}

// Buffered bytes come before FIN, reset and connection errors, so data that arrived is still
// delivered after the connection ended. With 10000 bytes buffered and a limit of 8192, the calls
// return 8192, then 1808, then empty after a FIN.
asio::awaitable<Bytes> Session::read(std::int64_t id, std::size_t limit) {
  for (;;) {
    // Looked up again after each wait, since the stream may have been forgotten meanwhile and the
    // old pointer would dangle.
    const Connection::Stream* stream = connection().stream(id);
    if (!stream) throw Error("The direct stream is closed");
    if (!stream->received.empty()) {
      Bytes bytes = connection().take(id, limit);
      // take() returned flow-control credit; the flush sends it to the peer.
      server_->flush(entry_);
      co_return bytes;
    }
    if (stream->fin_received) co_return Bytes{};
    if (stream->reset) throw Error("Peer reset the direct stream");
    if (!open()) throw ended(connection());
    co_await server_->wait(*entry_, Clock::time_point::max());
  }
}

asio::awaitable<void> Session::write(std::int64_t id, Bytes bytes) {
  for (;;) {
    const Connection::Stream* stream = connection().stream(id);
    if (!stream || stream->fin_queued) throw Error("The direct stream is closed");
    if (stream->stopped) throw Error("Peer stopped the direct stream");
    if (!open()) throw ended(connection());
    // Checks what is outstanding before adding, not the sum. With 262143 bytes unacknowledged a
    // 65536-byte write still goes in, making 327679; at 262144 the writer waits. Returning means
    // queued, not delivered.
    if (stream->queued_end - stream->acked < kSendBuffer) break;
    co_await server_->wait(*entry_, Clock::time_point::max());
  }
  connection().send(id, std::move(bytes));
  server_->flush(entry_);
}

asio::awaitable<void> Session::finish(std::int64_t id) {
  const Connection::Stream* stream = connection().stream(id);
  if (!stream || stream->fin_queued || stream->closed) throw Error("The direct stream is closed");
  connection().finish(id);
  server_->flush(entry_);
  for (;;) {
    stream = connection().stream(id);
    if (!stream) throw Error("The direct stream is closed");
    if (stream->stopped) throw Error("Peer stopped the direct stream");
    // Both parts are needed: a FIN that was sent says nothing about whether the peer has the bytes
    // queued before it.
    if (stream->fin_sent && stream->acked >= stream->queued_end) co_return;
    if (!open()) throw ended(connection());
    co_await server_->wait(*entry_, Clock::time_point::max());
  }
}

// The flush sends the reset and stop request that releasing an unfinished stream produces.
void Session::release(std::int64_t id) {
  connection().release(id);
  server_->flush(entry_);
}

}  // namespace direct::quic
