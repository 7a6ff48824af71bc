// The test QUIC client: ngtcp2 0.12 + GnuTLS, driven by poll() on its own thread.
#include "support/quic_client.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace test {
namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds of the steady clock, the unit ngtcp2 counts in. Every time given to the connection
// must come from here, since expiries are compared with it.
ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

// 18 bytes lies within QUIC v1's limits: at most 20 for any connection id, at least 8 for the
// destination id a client picks for its first packet.
ngtcp2_cid random_cid() {
  ngtcp2_cid cid;
  cid.datalen = 18;
  gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, cid.datalen);
  return cid;
}

// Two lowercase digits a byte, high half first: 0xA7 becomes "a7". The pin comparison in verify()
// relies on the lowercase form.
std::string hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(digits[data[i] >> 4]);
    text.push_back(digits[data[i] & 15]);
  }
  return text;
}

}  // namespace

// Everything the client's thread and the public methods share. The methods change it under the
// mutex and wake the thread, which does the network work after the first flight and announces each
// round through `changed`. Its address is handed to ngtcp2, GnuTLS and the thread, so it must not
// move while they are in use.
struct QuicClient::State {
  struct Stream {
    std::string outgoing;
    // Bytes of `outgoing` that ngtcp2 has accepted into packets; not a sign that the peer got
    // them.
    std::size_t sent = 0;
    // `fin` asks for the end of the stream after the last outgoing byte, and `fin_sent` records
    // that flush() has passed it on.
    bool fin = false;
    bool fin_sent = false;
    // For a plain stream this grows with all that came in; for a tunnelled one pump_tunnels()
    // removes what the TCP side took.
    std::string received;
    bool finished = false;
    bool reset = false;
    int tcp = -1;  // the tunnelled connection, when there is one
    bool tcp_eof = false;
    std::size_t delivered = 0;  // received bytes written to tcp
  };

  Options options;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t credentials = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{};
  sockaddr_storage remote{};
  // Holds pointers to `local` and `remote` above, not copies, so writing to `remote` changes the
  // path too.
  ngtcp2_path path{};
  int fd = -1;
  // A pipe that interrupts poll(): a byte written to wake[1] makes wake[0] readable.
  int wake[2] = {-1, -1};
  int listener = -1;
  // Guards the connection, the streams, the counters and the closing state. ngtcp2 does no locking
  // of its own, so each call on `conn` after the thread has started needs it.
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::int64_t, Stream> streams;
  Counters counters;
  bool handshake = false;
  std::optional<Closed> closed;
  // Atomic because the loop tests it without holding the mutex.
  std::atomic<bool> stop{false};
  std::thread thread;

  ~State() {
    // The order matters: the flag is set before the wake-up, and the thread is joined before
    // anything it uses is freed. No closing packet is sent, so the peer just stops hearing from
    // this client.
    stop = true;
    if (wake[1] >= 0) (void)!::write(wake[1], "x", 1);
    if (thread.joinable()) thread.join();
    for (auto& [id, stream] : streams) {
      if (stream.tcp >= 0) ::close(stream.tcp);
    }
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (credentials) gnutls_certificate_free_credentials(credentials);
    for (int descriptor : {fd, wake[0], wake[1], listener}) {
      if (descriptor >= 0) ::close(descriptor);
    }
  }

  static State& of(void* data) { return *static_cast<State*>(data); }

  // Keeps the first reason only. The peer's code and text are taken when there are any; a local
  // failure without a peer code gets ngtcp2's description of the error as its reason.
  void finish_with(int error) {
    if (closed) return;
    ngtcp2_connection_close_error peer;
    ngtcp2_conn_get_connection_close_error(conn, &peer);
    Closed result;
    result.application = peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
    result.code = peer.error_code;
    result.reason.assign(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
    if (error != NGTCP2_ERR_DRAINING && peer.error_code == 0 && !result.application) {
      result.reason = ngtcp2_strerror(error);
    }
    if (error == NGTCP2_ERR_CRYPTO) {
      // QUIC reports TLS failures as 0x100 plus the alert: alert 120, no common application
      // protocol, gives 0x178.
      result.code = NGTCP2_CRYPTO_ERROR | ngtcp2_conn_get_tls_alert(conn);
    }
    closed = result;
  }

  void send_datagram(const std::uint8_t* data, std::size_t size, const ngtcp2_addr& to) {
    // A failed send is dropped like a lost packet, which QUIC's own recovery handles; only
    // datagrams the system accepted are counted.
    if (::sendto(fd, data, size, 0, reinterpret_cast<const sockaddr*>(to.addr), to.addrlen) >= 0) {
      ++counters.udp_sent;
    }
  }

  // Turns pending stream data, acknowledgements and handshake messages into datagrams until ngtcp2
  // has nothing more to write. The caller holds the mutex. The limit counts rounds, not packets,
  // so one call cannot hold the lock endlessly.
  void flush() {
    if (closed) return;
    std::array<std::uint8_t, 1452> packet;
    ngtcp2_path_storage storage;
    ngtcp2_path_storage_zero(&storage);
    ngtcp2_pkt_info info{};
    for (int round = 0; round < 256; ++round) {
      std::int64_t id = -1;
      Stream* chosen = nullptr;
      // The lowest stream id with bytes or an unsent end goes first; later streams get their turn
      // once it has nothing left. With no such stream the id stays -1 and ngtcp2 writes only its
      // own frames.
      for (auto& [sid, stream] : streams) {
        if (stream.sent < stream.outgoing.size() || (stream.fin && !stream.fin_sent)) {
          id = sid;
          chosen = &stream;
          break;
        }
      }
      ngtcp2_vec vector{};
      std::size_t count = 0;
      // Lets ngtcp2 hold a packet that still has room, so that data of the next stream can share
      // it; the WRITE_MORE answer below means just that.
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (chosen) {
        vector.base = reinterpret_cast<std::uint8_t*>(chosen->outgoing.data()) + chosen->sent;
        vector.len = chosen->outgoing.size() - chosen->sent;
        count = 1;
        if (chosen->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize taken = -1;
      const auto written =
          ngtcp2_conn_writev_stream(conn, &storage.path, &info, packet.data(), packet.size(),
                                    &taken, flags, id, &vector, count, timestamp());
      // `taken` stays -1 when no stream frame was written. Zero is a real result: a stream that
      // ends without further bytes takes 0 and still has its end marked as sent.
      if (chosen && taken >= 0) {
        chosen->sent += static_cast<std::size_t>(taken);
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && chosen->sent == chosen->outgoing.size()) {
          chosen->fin_sent = true;
        }
      }
      if (written == NGTCP2_ERR_WRITE_MORE) continue;
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR) {
        // Only the first stream with data is tried: wait for credit.
        const auto plain = ngtcp2_conn_write_pkt(conn, &storage.path, &info, packet.data(),
                                                 packet.size(), timestamp());
        // Even without stream credit, acknowledgements and other control frames have to go out, or
        // the peer might never grant more.
        if (plain > 0)
          send_datagram(packet.data(), static_cast<std::size_t>(plain), storage.path.remote);
        break;
      }
      if (written < 0) {
        finish_with(static_cast<int>(written));
        return;
      }
      if (written == 0) break;
      send_datagram(packet.data(), static_cast<std::size_t>(written), storage.path.remote);
    }
    // Tells ngtcp2 when this burst was sent, which it uses to pace the next one.
    ngtcp2_conn_update_pkt_tx_time(conn, timestamp());
  }

  // Passes received stream bytes on to the tunnelled TCP connections. Those sockets do not block,
  // so what one cannot take now waits for a later round: of 10 bytes with 6 taken, 4 stay and
  // `delivered` starts again at 0.
  void pump_tunnels() {
    for (auto& [id, stream] : streams) {
      if (stream.tcp < 0) continue;
      while (stream.delivered < stream.received.size()) {
        const auto wrote = ::send(stream.tcp, stream.received.data() + stream.delivered,
                                  stream.received.size() - stream.delivered, MSG_NOSIGNAL);
        if (wrote <= 0) break;
        stream.delivered += static_cast<std::size_t>(wrote);
      }
      // A tunnelled stream keeps only what its connection has not taken yet.
      stream.received.erase(0, stream.delivered);
      stream.delivered = 0;
      // `delivered` is 0 here, so this asks whether `received` is empty. Only then is the end of
      // the stream passed on, and only the writing side is shut, so the local program can still
      // send its answer.
      if (stream.finished && stream.delivered == stream.received.size()) {
        ::shutdown(stream.tcp, SHUT_WR);
      }
    }
  }

  // Each round collects descriptors, polls, takes in datagrams and TCP data, handles timers, then
  // flushes and notifies the waiters. The mutex is released while polling, so public methods can
  // add work meanwhile.
  void loop() {
    std::vector<std::uint8_t> buffer(65536);
    while (!stop) {
      std::vector<pollfd> fds = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      // Runs parallel to `fds`: -1 marks the UDP socket and the wake pipe, -2 the tunnel listener,
      // and anything from 0 up is a stream id.
      std::vector<std::int64_t> owners = {-1, -1};
      int timeout = 100;
      {
        std::lock_guard lock(mutex);
        if (listener >= 0) {
          fds.push_back({listener, POLLIN, 0});
          owners.push_back(-2);
        }
        for (auto& [id, stream] : streams) {
          // After the end of its input a connection is no longer polled, as it would stay readable
          // and make the loop spin.
          if (stream.tcp >= 0 && !stream.tcp_eof) {
            fds.push_back({stream.tcp, POLLIN, 0});
            owners.push_back(id);
          }
        }
        if (!closed) {
          const auto expiry = ngtcp2_conn_get_expiry(conn);
          const auto now = timestamp();
          if (expiry != UINT64_MAX) {
            // Nanoseconds become milliseconds with one added, so the poll does not end just before
            // the timer: 2,500,000 ns gives 3 ms. An expiry already past gives 0, and 100 ms is
            // the longest wait.
            timeout =
                expiry <= now
                    ? 0
                    : static_cast<int>(std::min<std::uint64_t>((expiry - now) / 1000000 + 1, 100));
          }
        }
      }
      ::poll(fds.data(), fds.size(), timeout);
      std::lock_guard lock(mutex);
      if (fds[1].revents & POLLIN) {
        // Several wake-ups may have piled up; one round serves them all, and bytes left over
        // merely cause another round.
        char drain[64];
        (void)!::read(wake[0], drain, sizeof drain);
      }
      if (fds[0].revents & POLLIN) {
        // Reads until the socket is empty. After the connection has closed, datagrams are still
        // counted but no longer given to ngtcp2.
        for (;;) {
          sockaddr_storage from{};
          socklen_t size = sizeof from;
          const auto got = ::recvfrom(fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                      reinterpret_cast<sockaddr*>(&from), &size);
          if (got < 0) break;
          ++counters.udp_received;
          if (closed) continue;
          // path.remote points here, so ngtcp2 is told the address this datagram really came from.
          std::memcpy(&remote, &from, size);
          path.remote.addrlen = size;
          ngtcp2_pkt_info info{};
          const int read = ngtcp2_conn_read_pkt(conn, &path, &info, buffer.data(),
                                                static_cast<std::size_t>(got), timestamp());
          // Punches and other strays are discarded, never fatal.
          if (read != 0 && read != NGTCP2_ERR_DISCARD_PKT) finish_with(read);
        }
      }
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
        if (owners[i] == -2) {
          const int accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
          if (accepted < 0) continue;
          std::int64_t id = -1;
          // Each accepted TCP connection gets a bidirectional stream of its own. When none can be
          // opened, because the connection closed or the peer's stream limit is reached, the TCP
          // connection is dropped.
          if (closed || ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) != 0) {
            ::close(accepted);
            continue;
          }
          streams[id].tcp = accepted;
          continue;
        }
        // Streams are never erased from the map, so an id collected before the poll still names an
        // existing entry.
        Stream& stream = streams[owners[i]];
        char chunk[16384];
        const auto got = ::recv(stream.tcp, chunk, sizeof chunk, MSG_DONTWAIT);
        if (got > 0) {
          stream.outgoing.append(chunk, static_cast<std::size_t>(got));
        } else if (got == 0) {
          // The local program finished sending: the stream will be ended after the bytes queued so
          // far, while data from the other side keeps flowing.
          stream.tcp_eof = true;
          stream.fin = true;
        }
      }
      if (!closed && ngtcp2_conn_get_expiry(conn) <= timestamp()) {
        // Covers loss detection and the idle timeout, among others; packets that have to be
        // repeated go out in the flush below.
        const int expired = ngtcp2_conn_handle_expiry(conn, timestamp());
        if (expired != 0) finish_with(expired);
      }
      flush();
      pump_tunnels();
      // Wakes the waiters after every round, changed or not; each tests its own condition again.
      changed.notify_all();
    }
  }

  // Callbacks.
  static void random(std::uint8_t* data, std::size_t size, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_NONCE, data, size);
  }
  // ngtcp2 asks for spare connection ids to offer the peer; each comes with a token the peer can
  // later use for a stateless reset.
  static int new_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size, void*) {
    cid->datalen = size;
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, size);
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }
  // The home confirmed the handshake (HANDSHAKE_DONE): it has our Finished.
  static int handshake_confirmed(ngtcp2_conn*, void* data) {
    // The callbacks run inside ngtcp2 calls made with the mutex held, so they change the state
    // directly; locking here would deadlock.
    of(data).handshake = true;
    return 0;
  }
  // Stores the bytes in order, as ngtcp2 delivers them, and notes the end of the stream. Credit
  // for the stream and for the connection is given back at once, so the peer is not held up by a
  // test that reads late.
  static int receive(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* bytes, std::size_t size, void* data, void*) {
    Stream& stream = of(data).streams[id];
    stream.received.append(reinterpret_cast<const char*>(bytes), size);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream.finished = true;
    ngtcp2_conn_extend_max_stream_offset(conn, id, size);
    ngtcp2_conn_extend_max_offset(conn, size);
    return 0;
  }
  static int reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t, void* data, void*) {
    of(data).streams[id].reset = true;
    return 0;
  }
  // A Retry makes the client send its Initial again with the server's token, hence both counters
  // go up: one Retry leaves `initials` at 2.
  static int retry(ngtcp2_conn* conn, const ngtcp2_pkt_hd* header, void* data) {
    ++of(data).counters.retries;
    ++of(data).counters.initials;
    return ngtcp2_crypto_recv_retry_cb(conn, header, data);
  }
  // Recorded here with its own flag, and before finish_with() is called for the same event, which
  // then leaves this reason in place.
  static int stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* data) {
    State& state = of(data);
    if (!state.closed) state.closed = Closed{false, 0, "stateless reset", true};
    return 0;
  }
  static ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<State*>(ref->user_data)->conn;
  }
  // With a pin set, the SHA-256 of the server's own certificate, the first in the chain, must
  // equal it in lowercase hex. Any result but 0 makes GnuTLS abort the handshake.
  static int verify(gnutls_session_t session) {
    auto* state = static_cast<State*>(
        static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session))->user_data);
    if (state->options.pin.empty()) return 0;
    unsigned count = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &count);
    if (!peers || count == 0) return -1;
    unsigned char digest[32];
    gnutls_hash_fast(GNUTLS_DIG_SHA256, peers[0].data, peers[0].size, digest);
    return hex(digest, sizeof digest) == state->options.pin ? 0 : -1;
  }
};

// Opens the socket, creates the QUIC connection and the TLS session, links the two, sends the
// first packet and only then starts the thread. Results of the handshake come later through
// wait_handshake() or wait_closed().
QuicClient::QuicClient(const boost::asio::ip::udp::endpoint& server, Options options)
    : state_(std::make_shared<State>()) {
  State& state = *state_;
  state.options = std::move(options);
  const bool v6 = server.address().is_v6();
  state.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  boost::asio::ip::udp::endpoint bind_to(
      state.options.source ? *state.options.source
                           : (v6 ? boost::asio::ip::address(boost::asio::ip::address_v6::any())
                                 : boost::asio::ip::address(boost::asio::ip::address_v4::any())),
      0);
  ::bind(state.fd, bind_to.data(), static_cast<socklen_t>(bind_to.size()));
  // The path's local address: the one the system picks towards the server.
  ::connect(state.fd, server.data(), static_cast<socklen_t>(server.size()));
  socklen_t size = sizeof state.local;
  ::getsockname(state.fd, reinterpret_cast<sockaddr*>(&state.local), &size);
  // Connecting to an unspecified address undoes the connect above, which served only to learn the
  // local address. A connected UDP socket would accept datagrams from the server's address alone.
  sockaddr_storage unspecified{};
  unspecified.ss_family = AF_UNSPEC;
  ::connect(state.fd, reinterpret_cast<sockaddr*>(&unspecified), sizeof unspecified);
  std::memcpy(&state.remote, server.data(), server.size());
  state.path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&state.local), size};
  state.path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&state.remote),
                       static_cast<ngtcp2_socklen>(server.size())};
  (void)!::pipe2(state.wake, O_CLOEXEC | O_NONBLOCK);

  ngtcp2_callbacks callbacks{};
  callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.recv_retry = State::retry;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = State::random;
  callbacks.get_new_connection_id = State::new_id;
  callbacks.handshake_confirmed = State::handshake_confirmed;
  callbacks.recv_stream_data = State::receive;
  callbacks.stream_reset = State::reset;
  callbacks.recv_stateless_reset = State::stateless_reset;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  if (!state.options.forged_token.empty()) {
    // Sent as the address token of the very first Initial; the bytes live in the options kept by
    // State.
    settings.token.base = reinterpret_cast<std::uint8_t*>(state.options.forged_token.data());
    settings.token.len = state.options.forged_token.size();
  }
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // The receive windows are 4 MiB for each stream and 64 MiB for the whole connection; receive()
  // refills both as data arrives.
  params.initial_max_stream_data_bidi_local = 4 << 20;
  params.initial_max_stream_data_bidi_remote = 4 << 20;
  params.initial_max_data = 64 << 20;
  params.max_idle_timeout = 30 * NGTCP2_SECONDS;
  const ngtcp2_cid dcid = random_cid();
  const ngtcp2_cid scid = random_cid();
  ngtcp2_conn_client_new(&state.conn, &dcid, &scid, &state.path, NGTCP2_PROTO_VER_V1, &callbacks,
                         &settings, &params, nullptr, &state);
  state.counters.initials = 1;

  gnutls_certificate_allocate_credentials(&state.credentials);
  gnutls_certificate_set_verify_function(state.credentials, State::verify);
  // QUIC leaves out TLS's EndOfEarlyData message, so GnuTLS must not send or expect it.
  gnutls_init(&state.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  // QUIC runs on TLS 1.3 only and does not use that version's middlebox compatibility mode.
  gnutls_priority_set_direct(state.session,
                             "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr);
  ngtcp2_crypto_gnutls_configure_client_session(state.session);
  gnutls_credentials_set(state.session, GNUTLS_CRD_CERTIFICATE, state.credentials);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(state.options.alpn.data()),
                            static_cast<unsigned>(state.options.alpn.size())};
  gnutls_alpn_set_protocols(state.session, &alpn, 1, 0);
  // The way from a GnuTLS session back to its connection: the session pointer holds `ref`, and the
  // crypto helper calls get_conn on it. verify() follows the same pointer to reach the options.
  state.ref.get_conn = State::conn_of;
  state.ref.user_data = &state;
  gnutls_session_set_ptr(state.session, &state.ref);
  ngtcp2_conn_set_tls_native_handle(state.conn, state.session);
  {
    std::lock_guard lock(state.mutex);
    // Sends the ClientHello; later packets are sent by the loop.
    state.flush();
  }
  state.thread = std::thread([&state] { state.loop(); });
}

QuicClient::~QuicClient() = default;

boost::asio::ip::udp::endpoint QuicClient::local_endpoint() const {
  boost::asio::ip::udp::endpoint endpoint;
  // Copies the address recorded by the constructor. It is written only there, so no lock is taken.
  std::memcpy(endpoint.data(), &state_->local, state_->path.local.addrlen);
  endpoint.resize(state_->path.local.addrlen);
  return endpoint;
}

// Also wakes when the connection closes, so a refused handshake gives false at once instead of
// using up the limit.
bool QuicClient::wait_handshake(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(
             lock, limit, [&] { return state_->handshake || state_->closed.has_value(); }) &&
         state_->handshake && !state_->closed;
}

std::optional<QuicClient::Closed> QuicClient::wait_closed(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // The result of the wait is not needed: on a timeout `closed` is still empty, and that is what
  // the caller gets.
  state_->changed.wait_for(lock, limit, [&] { return state_->closed.has_value(); });
  return state_->closed;
}

QuicClient::Counters QuicClient::counters() const {
  std::lock_guard lock(state_->mutex);
  return state_->counters;
}

// Returns -1 when the connection has closed or the peer allows no further stream. The peer learns
// of a new stream only with its first data, so the thread need not be woken.
std::int64_t QuicClient::open_stream() {
  std::lock_guard lock(state_->mutex);
  std::int64_t id = -1;
  if (state_->closed || ngtcp2_conn_open_bidi_stream(state_->conn, &id, nullptr) != 0) return -1;
  state_->streams[id];
  return id;
}

void QuicClient::send(std::int64_t stream, std::string bytes, bool fin) {
  {
    std::lock_guard lock(state_->mutex);
    auto& entry = state_->streams[stream];
    entry.outgoing += bytes;
    // Once asked for, the end stays asked for: a later call with `fin` false does not take it
    // back.
    entry.fin = entry.fin || fin;
  }
  (void)!::write(state_->wake[1], "x", 1);
}

void QuicClient::stop_sending(std::int64_t stream, std::uint64_t code) {
  {
    std::lock_guard lock(state_->mutex);
    // Only queues the request to the peer to stop sending with this code; the flush after the
    // wake-up puts it in a packet.
    ngtcp2_conn_shutdown_stream_read(state_->conn, stream, code);
  }
  (void)!::write(state_->wake[1], "x", 1);
}

// `done` gets the bytes so far and whether the stream has finished or was reset. It runs with the
// mutex held, so it must not call the client's methods. On a timeout the result is that of one
// last test.
bool QuicClient::wait_stream(std::int64_t stream,
                             std::function<bool(const std::string&, bool, bool)> done,
                             std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] {
    const auto& entry = state_->streams[stream];
    return done(entry.received, entry.finished, entry.reset);
  });
}

// The first call opens a listener on loopback at a port the system picks; later calls return the
// same port. Every connection made to it becomes a stream in loop(), which is woken so that it
// starts polling the listener.
std::uint16_t QuicClient::tunnel() {
  std::lock_guard lock(state_->mutex);
  if (state_->listener < 0) {
    state_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(state_->listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(state_->listener, 8);
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&bound), &size);
  (void)!::write(state_->wake[1], "x", 1);
  return ntohs(bound.sin_port);
}

}  // namespace test
