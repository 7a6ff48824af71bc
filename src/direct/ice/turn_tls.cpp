#include "direct/ice/turn_tls.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/fetch.hpp"
#include "core/runtime.hpp"
#include "core/tasks.hpp"
#include "core/tls.hpp"

namespace direct::turn_tls {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using boost::system::error_code;

// The single buffered slot keeps a stop signal sent before the pump starts waiting for it. A
// second signal finds the slot full and is dropped, as one is enough. The concurrent kind of
// channel lets the signal come from another thread.
struct Gateway::Stop {
  explicit Stop(const asio::any_io_executor& executor) : channel(executor, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> channel;
};

namespace {

constexpr auto kConnectLimit = std::chrono::seconds(8);
constexpr auto kWriteLimit = std::chrono::seconds(15);
constexpr std::uint16_t kTlsPort = 443;
constexpr std::string_view kTlsScheme = "turns:";
constexpr std::string_view kTlsSuffix = ":443?transport=tcp";
constexpr std::array<std::uint8_t, 4> kMagicCookie = {0x21, 0x12, 0xA4, 0x42};

// STUN messages and ChannelData both hold their length big-endian in bytes 2 and 3. The caller
// provides at least 4 bytes.
std::size_t length_field(std::span<const std::uint8_t> bytes) {
  return static_cast<std::size_t>(bytes[2]) << 8 | bytes[3];
}

// Rounds up to a multiple of 4: 5 becomes 8, while 0 and 8 stay as they are.
std::size_t padded(std::size_t length) {
  return (length + 3) / 4 * 4;
}

// The provider's TURN host, as its TLS URL names it.
std::string turn_host() {
  // Relies on the fourth URL having exactly this scheme and suffix. From
  // turns:turn.example.org:443?transport=tcp, 40 characters long, it cuts 6 in front and 18 behind
  // and keeps the 16 of turn.example.org.
  const std::string url = connect::provider_urls()[3];
  return url.substr(kTlsScheme.size(), url.size() - kTlsScheme.size() - kTlsSuffix.size());
}

// Waits until the socket is ready for what the session asked; throws when the
// session has ended.
asio::awaitable<void> wait_for(std::shared_ptr<TlsStream> stream, core::tls::Step step) {
  // The session decides which readiness to wait for, not the caller's direction: a TLS read may
  // have to wait until the socket can be written, and the reverse. After the return the caller
  // repeats its step.
  switch (step.status) {
    case core::tls::Status::kDone:
      co_return;
    case core::tls::Status::kWantRead:
      co_await stream->socket.async_wait(tcp::socket::wait_read, asio::use_awaitable);
      co_return;
    case core::tls::Status::kWantWrite:
      co_await stream->socket.async_wait(tcp::socket::wait_write, asio::use_awaitable);
      co_return;
    case core::tls::Status::kClosed:
      throw boost::system::system_error(asio::error::eof);
    case core::tls::Status::kFailed:
      break;
  }
  throw Error(stream->session->error());
}

// A read may give less than was asked, so a 4-byte head can arrive as 1 byte and then 3. This
// returns only once `target` is full; a stream that ends earlier throws from wait_for. The memory
// behind `target` must outlive the coroutine.
asio::awaitable<void> read_exactly(std::shared_ptr<TlsStream> stream,
                                   std::span<std::uint8_t> target) {
  std::size_t filled = 0;
  while (filled < target.size()) {
    const auto step = stream->session->read(target.data() + filled, target.size() - filled);
    if (step.status == core::tls::Status::kDone) {
      filled += step.bytes;
      continue;
    }
    co_await wait_for(stream, step);
  }
}

// Shared ownership keeps the bytes alive for as long as the write runs. `written` moves only on
// kDone, so the step after a wait repeats the same position and length.
asio::awaitable<void> write_all(std::shared_ptr<TlsStream> stream,
                                std::shared_ptr<const std::vector<std::uint8_t>> bytes) {
  std::size_t written = 0;
  while (written < bytes->size()) {
    const auto step = stream->session->write(bytes->data() + written, bytes->size() - written);
    if (step.status == core::tls::Status::kDone) {
      written += step.bytes;
      continue;
    }
    co_await wait_for(stream, step);
  }
}

// Describes the winner only; an exception from the loser, often just its cancellation, is dropped.
// Callers that race work against a sleep look at `failure` first, and then take `first` == 1 to
// mean that time ran out.
struct Finish {
  std::size_t first = 0;       // which of the two ended first
  std::exception_ptr failure;  // how it ended
};

// Runs both at once; the first to end, however it ends, cancels the other,
// and the race ends once both have.
asio::awaitable<Finish> race(asio::awaitable<void> one, asio::awaitable<void> other) {
  const auto executor = co_await asio::this_coro::executor;
  // Deferred spawning starts neither coroutine until the group is awaited, so both begin under its
  // cancellation.
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(executor, std::move(one), asio::deferred),
      asio::co_spawn(executor, std::move(other), asio::deferred));
  const auto [order, one_failure, other_failure] =
      co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // `order` lists the indexes in the order of completion, so its first entry is the winner.
  co_return Finish{order[0], order[0] == 0 ? one_failure : other_failure};
}

// Hands the stream over through `result`, because race takes coroutines without a value. It is set
// only after the handshake, so it stays null on failure. `host` is what gets resolved and
// `server_name` what the TLS session is given; the two may differ.
asio::awaitable<void> connect_and_handshake(std::shared_ptr<const core::tls::ClientContext> context,
                                            std::string server_name, std::string host,
                                            std::uint16_t port,
                                            std::shared_ptr<std::shared_ptr<TlsStream>> result) {
  const auto executor = co_await asio::this_coro::executor;
  // The system resolver cannot be interrupted: its answer comes through a
  // channel, so that the deadline ends this wait while a lookup still runs.
  using Found =
      asio::experimental::concurrent_channel<void(error_code, tcp::resolver::results_type)>;
  auto found = std::make_shared<Found>(executor, 1);
  auto resolver = std::make_shared<tcp::resolver>(executor);
  // The handler owns the resolver and the channel, since the lookup may outlast this coroutine.
  // With one buffered slot, try_send works even when nobody is receiving any more.
  resolver->async_resolve(host, std::to_string(port),
                          [resolver, found](error_code error, tcp::resolver::results_type results) {
                            found->try_send(error, std::move(results));
                          });
  const auto addresses = co_await found->async_receive(asio::use_awaitable);
  tcp::socket socket(executor);
  co_await asio::async_connect(socket, addresses, asio::use_awaitable);
  socket.set_option(tcp::no_delay(true));
  // The session works on the native handle itself. Without this a handshake step could block the
  // thread instead of reporting kWantRead or kWantWrite.
  socket.non_blocking(true);
  auto stream = std::make_shared<TlsStream>(std::move(socket));
  stream->session = std::make_unique<core::tls::ClientSession>(*context, server_name,
                                                               stream->socket.native_handle());
  while (true) {
    const auto step = stream->session->handshake();
    if (step.status == core::tls::Status::kDone) break;
    // Caught here for a clearer message, as wait_for would report a bare end of file. A failed
    // step still goes to wait_for, which throws the session's own error text.
    if (step.status == core::tls::Status::kClosed) throw Error("TLS handshake ended by the server");
    co_await wait_for(stream, step);
  }
  *result = std::move(stream);
}

// What the two directions share; each holds a shared_ptr, so it lasts until both have ended. There
// is no lock, so the executor must not run them at the same time.
struct Pipe {
  Pipe(std::shared_ptr<TlsStream> tls, udp::socket local, const asio::any_io_executor& executor)
      : stream(std::move(tls)), socket(std::move(local)), peer_set(executor) {
    // Never expires by itself, so a wait on it ends only through a cancel.
    peer_set.expires_at(asio::steady_timer::time_point::max());
  }

  std::shared_ptr<TlsStream> stream;
  udp::socket socket;
  // The first local sender whose datagram was taken; set once. Setting it
  // cancels peer_set, on which the provider's side waits for it.
  std::optional<udp::endpoint> peer;
  asio::steady_timer peer_set;
};

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  return address.to_v6() == asio::ip::address_v6::loopback();
}

// Local datagrams to the provider.
asio::awaitable<void> outward(std::shared_ptr<Pipe> pipe) {
  std::vector<std::uint8_t> buffer(kFrameLimit);
  while (true) {
    udp::endpoint sender;
    const std::size_t size =
        co_await pipe->socket.async_receive_from(asio::buffer(buffer), sender, asio::use_awaitable);
    // Unsuitable datagrams are dropped without ending the pump. The packet check comes before the
    // peer is set, so a malformed datagram cannot claim the port for its sender.
    if (!is_loopback(sender.address())) continue;
    if (pipe->peer && *pipe->peer != sender) continue;
    auto frame = wire_packet(std::span<const std::uint8_t>(buffer.data(), size));
    if (!frame) continue;
    if (!pipe->peer) {
      // Set before the cancel: inward looks at `peer` again when it wakes and would otherwise go
      // back to waiting.
      pipe->peer = sender;
      pipe->peer_set.cancel();
    }
    auto bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*frame));
    // The next datagram is received only after this write has ended, so frames cannot mix in the
    // stream. A write cut off by the limit may have sent part of a frame, which is why the error
    // ends the pump instead of skipping to the next datagram.
    const Finish write =
        co_await race(write_all(pipe->stream, bytes), core::sleep_for(kWriteLimit));
    if (write.failure) std::rethrow_exception(write.failure);
    if (write.first == 1) throw Fault::deadline("Write to the TURN host took over 15 s");
  }
}

// Frames from the provider to the local peer, unchanged.
asio::awaitable<void> inward(std::shared_ptr<Pipe> pipe) {
  while (true) {
    const std::vector<std::uint8_t> frame = co_await read_packet(pipe->stream);
    // Without a local peer this one frame is held and nothing more is read from the stream.
    // Testing first matters, because a cancel wakes only a wait already under way.
    while (!pipe->peer) {
      // Ends with operation_aborted once the peer is set; a cancellation of
      // the pump throws at the next wait instead.
      co_await pipe->peer_set.async_wait(asio::as_tuple(asio::use_awaitable));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    co_await pipe->socket.async_send_to(asio::buffer(frame), *pipe->peer, asio::use_awaitable);
  }
}

asio::awaitable<void> both_ways(std::shared_ptr<Pipe> pipe) {
  // Each direction ends only with an error, which ends the other too; the
  // error itself is of no use to anyone.
  const Finish finish = co_await race(outward(pipe), inward(pipe));
  static_cast<void>(finish);
}

// as_tuple makes a cancellation end this quietly too. Merely returning is the signal, as it makes
// this side win the race in pump.
asio::awaitable<void> stopped(std::shared_ptr<Gateway::Stop> stop) {
  co_await stop->channel.async_receive(asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> pump(std::shared_ptr<TlsStream> stream, udp::socket socket,
                           std::shared_ptr<Gateway::Stop> stop) {
  const auto executor = co_await asio::this_coro::executor;
  auto pipe = std::make_shared<Pipe>(std::move(stream), std::move(socket), executor);
  // Ends when the connection fails or the Gateway asks for it. race returns only after both sides
  // have ended, so nothing is using the local socket when it is closed below.
  const Finish finish = co_await race(both_ways(pipe), stopped(stop));
  static_cast<void>(finish);
  boost::system::error_code ignored;
  pipe->socket.close(ignored);
}

}  // namespace

// ---- Gateway ----------------------------------------------------------------

Gateway::Gateway(std::shared_ptr<Stop> stop) : stop_(std::move(stop)) {}

// The pump held so far is told to stop before its handle is replaced; without that it would run on
// with nobody able to signal it. The self-check keeps a self-move from stopping a live pump.
Gateway& Gateway::operator=(Gateway&& other) noexcept {
  if (this != &other) {
    if (stop_) stop_->channel.try_send(error_code{});
    stop_ = std::move(other.stop_);
  }
  return *this;
}

// Sends the signal without waiting for the pump, so the local port may stay open a little longer.
// A moved-from Gateway holds no handle and signals nothing.
Gateway::~Gateway() {
  if (stop_) stop_->channel.try_send(error_code{});
}

TlsStream::TlsStream(tcp::socket connected) : socket(std::move(connected)) {}

// The body runs before the members are destroyed, so the session closes while its socket is still
// open. There is no session if setup ended before one was created.
TlsStream::~TlsStream() {
  if (session) session->close();
}

// ---- Opening ----------------------------------------------------------------

asio::awaitable<Prepared> prepare(std::vector<connect::IceServer> servers) {
  const std::string tls_url = connect::provider_urls()[3];
  Prepared prepared;
  for (auto& server : servers) {
    // Looked up before the erase below, which removes the very URL searched for.
    const bool provider =
        std::find(server.urls.begin(), server.urls.end(), tls_url) != server.urls.end();
    // Applies to every server, not just the provider's. An entry left with no URL is dropped at
    // the end of the loop.
    std::erase_if(server.urls, [](const std::string& url) { return url.starts_with(kTlsScheme); });
    if (provider) {
      std::optional<Opened> opened;
      try {
        opened.emplace(co_await cloudflare());
      } catch (const std::exception&) {
        // The link is made without this way to the provider.
      }
      // The catch above also swallows the exception of a cancelled coroutine; this check raises
      // the cancellation again.
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
      if (opened) {
        // The local entry goes ahead of the server's remaining URLs. Username and credential are
        // copied, because the server itself may still be moved into the list below.
        prepared.servers.push_back(connect::IceServer{
            {"turn:127.0.0.1:" + std::to_string(opened->port) + "?transport=udp"},
            server.username,
            server.credential});
        // The caller must keep the gateways for as long as the local URLs are in use, since
        // destroying one stops its pump.
        prepared.gateways.push_back(std::move(opened->gateway));
      }
    }
    if (!server.urls.empty()) prepared.servers.push_back(std::move(server));
  }
  co_return prepared;
}

asio::awaitable<Opened> cloudflare() {
  std::string anchors;
  if (const char* path = std::getenv("VORLIN_EXTRA_CA_FILE"); path && *path) {
    anchors = core::fetch::read_anchors(path);
  }
  auto context =
      std::make_shared<const core::tls::ClientContext>(core::tls::ClientContext::create(anchors));
  const std::string host = turn_host();
  // Connected before the local socket exists, so a failure here leaves no port open with nothing
  // behind it.
  auto stream = co_await verified_tls(context, host, host, kTlsPort);
  // Port 0 lets the system pick a free port, which is read back below for the URL before the
  // socket is moved away.
  udp::socket socket(co_await asio::this_coro::executor,
                     udp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::uint16_t port = socket.local_endpoint().port();
  co_return Opened{port, spawn(std::move(stream), std::move(socket))};
}

asio::awaitable<std::shared_ptr<TlsStream>> verified_tls(
    std::shared_ptr<const core::tls::ClientContext> context, std::string server_name,
    std::string host, std::uint16_t port) {
  // Shared with the coroutine that fills it. If the limit wins the race, a stream stored at the
  // last moment is released with this pointer.
  auto result = std::make_shared<std::shared_ptr<TlsStream>>();
  const Finish finish =
      co_await race(connect_and_handshake(std::move(context), std::move(server_name),
                                          std::move(host), port, result),
                    core::sleep_for(kConnectLimit));
  if (finish.failure) std::rethrow_exception(finish.failure);
  if (finish.first == 1) throw Fault::deadline("No TLS connection to the TURN host within 8 s");
  co_return std::move(*result);
}

Gateway spawn(std::shared_ptr<TlsStream> stream, udp::socket socket) {
  // Taken first, because the socket is moved into the pump below.
  const asio::any_io_executor executor = socket.get_executor();
  auto stop = std::make_shared<Gateway::Stop>(executor);
  core::long_tasks().spawn(executor, pump(std::move(stream), std::move(socket), stop),
                           "TURN over TLS gateway");
  return Gateway(std::move(stop));
}

// ---- Framing ----------------------------------------------------------------

std::size_t frame_length(std::span<const std::uint8_t, 4> head) {
  // Works out the whole frame size from its first 4 bytes; the top two bits of byte 0 give the
  // kind. A STUN message with length 8 takes 20 + 8 = 28 bytes, while ChannelData with length 5
  // takes 4 + 8 = 12, since its padding is sent on a stream.
  const std::size_t length = length_field(head);
  std::size_t whole = 0;
  switch (head[0] >> 6) {
    case 0:
      whole = 20 + length;
      break;
    case 1:
      whole = 4 + padded(length);
      break;
    default:
      throw Error("Invalid TURN frame");
  }
  // Thrown before read_packet allocates, so the sender's length field cannot ask for more than the
  // limit.
  if (whole > kFrameLimit) throw Error("TURN frame exceeds limit");
  return whole;
}

asio::awaitable<std::vector<std::uint8_t>> read_packet(std::shared_ptr<TlsStream> stream) {
  std::array<std::uint8_t, 4> head{};
  co_await read_exactly(stream, head);
  std::vector<std::uint8_t> frame(frame_length(head));
  std::copy(head.begin(), head.end(), frame.begin());
  co_await read_exactly(stream, std::span<std::uint8_t>(frame).subspan(head.size()));
  // Serves as a check only, and the frame is returned as read. It catches what the first 4 bytes
  // cannot show, such as a wrong magic cookie.
  if (!wire_packet(frame)) throw Error("Invalid TURN message");
  co_return frame;
}

// Returns the packet in the form a stream needs, or nothing if its size and length field disagree.
// A STUN message passes unchanged.
std::optional<std::vector<std::uint8_t>> wire_packet(std::span<const std::uint8_t> datagram) {
  if (datagram.size() < 4) return std::nullopt;
  const std::size_t length = length_field(datagram);
  switch (datagram[0] >> 6) {
    case 0: {
      // The size test comes first and guarantees the 20 header bytes, so the cookie can be
      // compared without another check.
      if (datagram.size() != 20 + length || length % 4 != 0 ||
          !std::equal(kMagicCookie.begin(), kMagicCookie.end(), datagram.begin() + 4)) {
        return std::nullopt;
      }
      return std::vector<std::uint8_t>(datagram.begin(), datagram.end());
    }
    case 1: {
      const std::size_t whole = 4 + padded(length);
      // Over UDP the padding may be missing. With length 5, sizes 9 and 12 are accepted and 10 is
      // refused; the 9-byte form is then filled with zeros to 12.
      if (datagram.size() != 4 + length && datagram.size() != whole) return std::nullopt;
      std::vector<std::uint8_t> frame(datagram.begin(), datagram.end());
      frame.resize(whole, 0);
      return frame;
    }
    default:
      return std::nullopt;
  }
}

}  // namespace direct::turn_tls
