// The home's QUIC endpoint: demux by connection id, the stateless answers,
// the timers and closing periods of its connections, and the session view.
#include "direct/quic/endpoint.hpp"

#include <netinet/in.h>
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
constexpr std::size_t kReceiveBuffer = 65536;
// Unacknowledged bytes one stream may have queued before its writer waits.
constexpr std::uint64_t kSendBuffer = 256 << 10;
constexpr std::size_t kSmallestNegotiationTrigger = 1200;

Fault ended(const Connection& connection) {
  if (connection.error()) return *connection.error();
  return Fault::quic(Fault::Quic::kLocallyClosed, std::nullopt, "QUIC connection closed");
}

}  // namespace

Server::Server(asio::ip::udp::socket socket, std::shared_ptr<const ServerConfig> config,
               std::shared_ptr<Observer> observer)
    : socket_(std::move(socket)),
      config_(std::move(config)),
      observer_(std::move(observer)),
      secrets_(Secrets::random()),
      timer_(socket_.get_executor()) {
  socket_.non_blocking(true);
  const int on = 1;
  const bool v6 = socket_.local_endpoint().address().is_v6();
  if (::setsockopt(socket_.native_handle(), v6 ? IPPROTO_IPV6 : IPPROTO_IP,
                   v6 ? IPV6_RECVPKTINFO : IP_PKTINFO, &on, sizeof on) != 0) {
    throw boost::system::system_error(errno, boost::system::system_category(), "IP_PKTINFO");
  }
  port_ = socket_.local_endpoint().port();
}

Server::~Server() = default;

Endpoint Server::local_endpoint() const {
  return socket_.local_endpoint();
}

bool Server::send(std::span<const std::uint8_t> datagram, const Endpoint& to,
                  const Endpoint& from) {
  iovec part{const_cast<std::uint8_t*>(datagram.data()), datagram.size()};
  msghdr message{};
  message.msg_name = const_cast<sockaddr*>(to.data());
  message.msg_namelen = static_cast<socklen_t>(to.size());
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  alignas(cmsghdr) std::array<std::uint8_t, CMSG_SPACE(sizeof(in6_pktinfo))> control{};
  const auto source = from.address();
  if (!source.is_unspecified()) {
    message.msg_control = control.data();
    if (source.is_v4()) {
      message.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = IPPROTO_IP;
      header->cmsg_type = IP_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      const auto bytes = source.to_v4().to_bytes();
      std::memcpy(&info.ipi_spec_dst, bytes.data(), bytes.size());
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
    } else {
      message.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = IPPROTO_IPV6;
      header->cmsg_type = IPV6_PKTINFO;
      header->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      const auto bytes = source.to_v6().to_bytes();
      std::memcpy(&info.ipi6_addr, bytes.data(), bytes.size());
      std::memcpy(CMSG_DATA(header), &info, sizeof info);
    }
  }
  if (::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) {
    const int failure = errno;
    if (failure == EAGAIN || failure == EWOULDBLOCK) return false;
    observer_->send_failed(boost::system::error_code(failure, boost::system::system_category()));
    return false;
  }
  observer_->sent(1, datagram.size());
  return true;
}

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
    message.msg_controllen = control.size();
    const auto size = ::recvmsg(socket_.native_handle(), &message, MSG_DONTWAIT);
    if (size < 0) {
      const int failure = errno;
      if (failure == EAGAIN || failure == EWOULDBLOCK) return;
      observer_->receive_failed(
          boost::system::error_code(failure, boost::system::system_category()));
      return;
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
    if (to.is_unspecified() && remote.address().is_v6()) to = asio::ip::address_v6();
    handle(std::span(buffer.data(), static_cast<std::size_t>(size)), Endpoint(to, port_), remote);
  }
}

asio::awaitable<void> Server::run() {
  using namespace asio::experimental::awaitable_operators;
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
      timer_.expires_at(next_expiry());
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

Clock::time_point Server::next_expiry() const {
  Clock::time_point earliest = Clock::time_point::max();
  for (const auto& entry : entries_) earliest = std::min(earliest, deadline(*entry));
  return earliest;
}

void Server::expire() {
  const auto now = Clock::now();
  const auto entries = entries_;
  for (const auto& entry : entries) {
    const auto state = entry->connection->state();
    if (state == Connection::State::kClosing || state == Connection::State::kDraining) {
      if (entry->until <= now) remove(entry);
    } else if (entry->connection->expiry() <= now) {
      entry->connection->expire(now);
      flush(entry);
    }
  }
}

void Server::flush(const std::shared_ptr<Entry>& entry) {
  const auto now = Clock::now();
  Connection& connection = *entry->connection;
  for (const auto& outgoing : connection.write(now)) {
    send(outgoing.data, outgoing.to, outgoing.from);
  }
  switch (connection.state()) {
    case Connection::State::kClosing:
    case Connection::State::kDraining:
      if (entry->until == Clock::time_point::max()) entry->until = now + connection.linger();
      break;
    case Connection::State::kClosed:
      remove(entry);
      return;
    default:
      for (auto& id : connection.ids()) routes_.try_emplace(std::move(id), entry);
      break;
  }
  // Only this connection's deadline can have come earlier: the timer task sets
  // the timer again from all of them when it fires, so a flush costs the same
  // however many connections the endpoint holds.
  if (deadline(*entry) < timer_.expiry()) timer_.cancel();
  wake();
}

void Server::remove(const std::shared_ptr<Entry>& entry) {
  std::erase_if(routes_, [&entry](const auto& route) { return route.second == entry; });
  entries_.remove(entry);
  if (closed_ && entries_.empty()) {
    socket_.cancel();
    timer_.cancel();
  }
  wake();
}

void Server::wake() {
  for (auto* waiter : waiters_) waiter->cancel();
}

asio::awaitable<void> Server::wait(Clock::time_point until) {
  asio::steady_timer timer(socket_.get_executor(), until);
  waiters_.insert(&timer);
  struct Leave {
    std::set<asio::steady_timer*>& waiters;
    asio::steady_timer* timer;
    ~Leave() { waiters.erase(timer); }
  } leave{waiters_, &timer};
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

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
        if (connection.close_packet()) send(connection.close_packet()->data, from, local);
        return;
      case Connection::State::kHandshake:
      case Connection::State::kOpen:
        connection.read(datagram, local, from, now);
        flush(entry);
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
  Incoming incoming{local, from, std::move(header), Bytes(datagram.begin(), datagram.end()),
                    std::nullopt};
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

asio::awaitable<std::optional<Incoming>> Server::next_incoming(Clock::time_point until) {
  for (;;) {
    if (closed_) co_return std::nullopt;
    if (!incoming_.empty()) {
      Incoming incoming = std::move(incoming_.front());
      incoming_.pop_front();
      co_return incoming;
    }
    if (Clock::now() >= until) co_return std::nullopt;
    co_await wait(until);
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
  entries_.push_back(entry);
  // Given up before the handshake ended (a deadline, a cancelled task): close it.
  struct Abandon {
    Server& server;
    std::shared_ptr<Entry> entry;
    bool accepted = false;
    ~Abandon() {
      if (accepted) return;
      entry->connection->close(0, "");
      server.flush(entry);
    }
  } abandon{*this, entry};
  entry->connection->read(incoming.datagram, incoming.local, incoming.remote, Clock::now());
  flush(entry);
  while (entry->connection->state() == Connection::State::kHandshake) {
    co_await wait(Clock::time_point::max());
  }
  if (entry->connection->state() != Connection::State::kOpen) throw ended(*entry->connection);
  abandon.accepted = true;
  co_return std::make_shared<Session>(shared_from_this(), entry);
}

void Server::close() {
  if (closed_) return;
  closed_ = true;
  incoming_.clear();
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

asio::awaitable<std::optional<std::int64_t>> Session::next_stream(Clock::time_point until) {
  for (;;) {
    if (const auto id = connection().next_stream()) co_return id;
    if (!open()) throw ended(connection());
    if (Clock::now() >= until) co_return std::nullopt;
    co_await server_->wait(until);
  }
}

void Session::close(std::uint64_t code, std::string_view reason) {
  connection().close(code, reason);
  server_->flush(entry_);
}

asio::awaitable<Bytes> Session::read(std::int64_t id, std::size_t limit) {
  for (;;) {
    const Connection::Stream* stream = connection().stream(id);
    if (!stream) throw Error("The direct stream is closed");
    if (!stream->received.empty()) {
      Bytes bytes = connection().take(id, limit);
      server_->flush(entry_);
      co_return bytes;
    }
    if (stream->fin_received) co_return Bytes{};
    if (stream->reset) throw Error("Peer reset the direct stream");
    if (!open()) throw ended(connection());
    co_await server_->wait(Clock::time_point::max());
  }
}

asio::awaitable<void> Session::write(std::int64_t id, Bytes bytes) {
  for (;;) {
    const Connection::Stream* stream = connection().stream(id);
    if (!stream || stream->fin_queued) throw Error("The direct stream is closed");
    if (stream->stopped) throw Error("Peer stopped the direct stream");
    if (!open()) throw ended(connection());
    if (stream->queued_end - stream->acked < kSendBuffer) break;
    co_await server_->wait(Clock::time_point::max());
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
    if (stream->fin_sent && stream->acked >= stream->queued_end) co_return;
    if (!open()) throw ended(connection());
    co_await server_->wait(Clock::time_point::max());
  }
}

void Session::release(std::int64_t id) {
  connection().release(id);
  server_->flush(entry_);
}

}  // namespace direct::quic
