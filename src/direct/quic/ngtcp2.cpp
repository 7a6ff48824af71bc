// The one file that talks to ngtcp2 0.12 and GnuTLS: every name of those
// libraries stays here (0.12's names change before 1.0).
#include <cstring>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "direct/direct.hpp"
#include "direct/quic/connection.hpp"

namespace direct::quic {

// Owns the two GnuTLS handles and frees whichever of them were set, so a server_config() that
// throws halfway still cleans up. Copying is deleted because two owners would free the same
// handles twice. Each Connection keeps a shared_ptr to it, so the credentials and priorities
// outlive every session that refers to them.
class ServerConfig {
 public:
  ServerConfig() = default;
  ~ServerConfig() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
    if (priority) gnutls_priority_deinit(priority);
  }
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;

  gnutls_certificate_credentials_t credentials = nullptr;
  gnutls_priority_t priority = nullptr;
  std::shared_ptr<const Transport> transport;
};

namespace {

// TLS 1.3 alone is enabled because QUIC is defined on top of it. The compatibility mode is turned
// off because its middlebox workarounds belong to TLS over TCP and are not allowed in QUIC.
constexpr char kPriority[] = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// A client has this long, ten seconds, to come back with its Retry token; verify_retry() treats an
// older one like a forged one.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// A reset must be shorter than its trigger, and tiny triggers get none, so two
// endpoints can never keep resetting each other.
constexpr std::size_t kSmallestResetTrigger = 41;
// Of these 43 bytes the last 16 are the reset token, which leaves 27 random ones in front.
constexpr std::size_t kLargestReset = 43;
// Buffer size for the packets written without a Connection: version negotiation, Retry and
// refusal. Each is cut down to the length the library reports.
constexpr std::size_t kLongestInitial = 1200;

// Converts our clock to the library's nanosecond count, and expiry() converts back, so both
// directions must use the same epoch. The library's type is unsigned: a time before the epoch
// becomes 0 instead of wrapping to a huge value.
ngtcp2_tstamp timestamp(Clock::time_point at) {
  const auto count =
      std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  return count < 0 ? 0 : static_cast<ngtcp2_tstamp>(count);
}

// Throws rather than leave the buffer unfilled, since secrets and connection ids are drawn from
// it.
void fill_random(std::uint8_t* data, std::size_t size) {
  if (gnutls_rnd(GNUTLS_RND_RANDOM, data, size) != 0) throw Error("Random generator failed");
}

// Cuts the input at the 20 bytes the library's id type can hold; an empty input gives a
// zero-length id, which is valid for a client.
ngtcp2_cid cid_of(std::span<const std::uint8_t> bytes) {
  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, bytes.data(), std::min<std::size_t>(bytes.size(), NGTCP2_MAX_CIDLEN));
  return cid;
}

// Our ids have kCidSize bytes because read_header() assumes that length when it parses short
// headers, which don't carry one.
ngtcp2_cid random_cid() {
  std::array<std::uint8_t, kCidSize> bytes;
  fill_random(bytes.data(), bytes.size());
  return cid_of(bytes);
}

Bytes bytes_of(const std::uint8_t* data, std::size_t size) {
  return Bytes(data, data + size);
}

Endpoint endpoint_of(const ngtcp2_addr& address) {
  Endpoint endpoint;
  std::memcpy(endpoint.data(), address.addr,
              std::min<std::size_t>(address.addrlen, sizeof(sockaddr_storage)));
  endpoint.resize(address.addrlen);
  return endpoint;
}

}  // namespace

// One immutable instance shared by every configuration; the static is initialised once, even when
// several threads make the first call.
std::shared_ptr<const Transport> transport() {
  static const auto settings = std::make_shared<const Transport>();
  return settings;
}

// Loads the DER identity and prepares the cipher priorities. Any failure throws, and the shared
// pointer then frees what was already allocated.
std::shared_ptr<const ServerConfig> server_config(Bytes certificate_der, Bytes key_der) {
  auto config = std::make_shared<ServerConfig>();
  if (gnutls_certificate_allocate_credentials(&config->credentials) != 0) {
    throw Error("TLS credentials unavailable");
  }
  const gnutls_datum_t certificate{certificate_der.data(),
                                   static_cast<unsigned>(certificate_der.size())};
  const gnutls_datum_t key{key_der.data(), static_cast<unsigned>(key_der.size())};
  // Negative values are the errors here, so the test below is for less than zero and not for any
  // non-zero result.
  const int loaded = gnutls_certificate_set_x509_key_mem2(config->credentials, &certificate, &key,
                                                          GNUTLS_X509_FMT_DER, nullptr, 0);
  if (loaded < 0) throw Error(std::string("TLS identity refused: ") + gnutls_strerror(loaded));
  if (gnutls_priority_init(&config->priority, kPriority, nullptr) != 0) {
    throw Error("No TLS 1.3 cipher suite for QUIC");
  }
  config->transport = transport();
  return config;
}

// Two independent secrets: one authenticates Retry tokens, the other derives stateless reset
// tokens. What was made with one instance verifies only with that same instance, so the endpoint
// must keep using it.
Secrets Secrets::random() {
  Secrets secrets;
  fill_random(secrets.token.data(), secrets.token.size());
  fill_random(secrets.reset.data(), secrets.reset.size());
  return secrets;
}

// Classifies a datagram without any connection state. What cannot be decoded returns with the
// default kind and empty ids. An unsupported version is still given its version and ids, because
// version_negotiation() needs them for the answer.
Header read_header(std::span<const std::uint8_t> datagram) {
  Header header;
  ngtcp2_version_cid found;
  // kCidSize tells the decoder how long the destination id of a short header is, as the packet
  // itself does not say.
  const int decoded =
      ngtcp2_pkt_decode_version_cid(&found, datagram.data(), datagram.size(), kCidSize);
  if (decoded == NGTCP2_ERR_VERSION_NEGOTIATION) {
    header.kind = Header::Kind::kNegotiation;
  } else if (decoded != 0) {
    return header;
  }
  header.version = found.version;
  header.dcid = bytes_of(found.dcid, found.dcidlen);
  if (found.scid) header.scid = bytes_of(found.scid, found.scidlen);
  if (decoded != 0) return header;
  // The top bit of the first byte marks a long header. Reading it is fine here because decoding
  // has succeeded, so the datagram is not empty.
  if ((datagram[0] & 0x80) == 0) {
    header.kind = Header::Kind::kShort;
    return header;
  }
  // Version 0 is a Version Negotiation packet, which a server never takes.
  if (found.version == 0) return header;
  ngtcp2_pkt_hd packet;
  // Both accepted results fill in the packet header, so the token can be read after either. With
  // any other result its fields must not be used.
  const int accepted = ngtcp2_accept(&packet, datagram.data(), datagram.size());
  if (accepted == 0 || accepted == NGTCP2_ERR_RETRY) {
    header.kind = Header::Kind::kInitial;
    header.token = bytes_of(packet.token.base, packet.token.len);
  } else {
    header.kind = Header::Kind::kLong;
  }
  return header;
}

// Answers an unsupported version with the single one spoken here. Any other kind of packet gets
// nothing.
std::optional<Bytes> version_negotiation(const Header& header) {
  // Version 0 is itself a negotiation packet: never answered.
  if (header.kind != Header::Kind::kNegotiation || header.version == 0) return std::nullopt;
  const std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
  std::uint8_t unused = 0;
  fill_random(&unused, 1);
  Bytes packet(kLongestInitial);
  // The ids are swapped: the client's source id becomes the destination, so the client can match
  // the answer to its attempt.
  const auto written = ngtcp2_pkt_write_version_negotiation(
      packet.data(), packet.size(), unused, header.scid.data(), header.scid.size(),
      header.dcid.data(), header.dcid.size(), versions, 1);
  if (written < 0) return std::nullopt;
  packet.resize(static_cast<std::size_t>(written));
  return packet;
}

// Asks the client to prove its address without storing anything about it. Say the client sent from
// id C to id A: the Retry goes to C from a fresh id B, and the token seals A, B, the client's
// address and the time. The client's next Initial goes to B and carries the token, from which
// verify_retry() recovers A.
Bytes retry(const Header& header, const Endpoint& remote, const Secrets& secrets,
            Clock::time_point now) {
  const ngtcp2_cid scid = random_cid();
  const ngtcp2_cid dcid = cid_of(header.scid);
  const ngtcp2_cid odcid = cid_of(header.dcid);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token;
  const auto token_size = ngtcp2_crypto_generate_retry_token(
      token.data(), secrets.token.data(), secrets.token.size(), header.version,
      reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
      static_cast<ngtcp2_socklen>(remote.size()), &scid, &odcid, timestamp(now));
  if (token_size < 0) throw Error("Retry token could not be made");
  Bytes packet(kLongestInitial);
  const auto written =
      ngtcp2_crypto_write_retry(packet.data(), packet.size(), header.version, &dcid, &scid, &odcid,
                                token.data(), static_cast<std::size_t>(token_size));
  if (written < 0) throw Error("Retry could not be written");
  packet.resize(static_cast<std::size_t>(written));
  return packet;
}

// The counterpart of retry(): returns the destination id of the client's first Initial, or
// nothing. The token must come from the same address, be addressed to the id the Retry introduced
// and be within kRetryTokenLife.
std::optional<Bytes> verify_retry(const Header& header, const Endpoint& remote,
                                  const Secrets& secrets, Clock::time_point now) {
  // The first byte tells Retry tokens from other kinds. The emptiness test has to come first, as
  // there is no byte to look at otherwise.
  if (header.token.empty() || header.token[0] != NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    return std::nullopt;
  }
  ngtcp2_cid original;
  const ngtcp2_cid dcid = cid_of(header.dcid);
  const int verified = ngtcp2_crypto_verify_retry_token(
      &original, header.token.data(), header.token.size(), secrets.token.data(),
      secrets.token.size(), header.version, reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()),
      static_cast<ngtcp2_socklen>(remote.size()), &dcid, kRetryTokenLife, timestamp(now));
  if (verified != 0) return std::nullopt;
  return bytes_of(original.data, original.datalen);
}

// Writes a close packet for an attempt that gets no Connection, with the client's ids swapped as
// in version_negotiation(). Returns nothing when the library cannot write it.
std::optional<Bytes> refusal(const Header& header, Refusal reason) {
  const ngtcp2_cid dcid = cid_of(header.scid);
  const ngtcp2_cid scid = cid_of(header.dcid);
  const std::uint64_t code =
      reason == Refusal::kInvalidToken ? NGTCP2_INVALID_TOKEN : NGTCP2_CONNECTION_REFUSED;
  Bytes packet(kLongestInitial);
  const auto written = ngtcp2_crypto_write_connection_close(
      packet.data(), packet.size(), header.version, &dcid, &scid, code, nullptr, 0);
  if (written <= 0) return std::nullopt;
  packet.resize(static_cast<std::size_t>(written));
  return packet;
}

// Tells a peer that its connection is unknown here. The token is recomputed from the secret and
// the id the peer used, so it equals the one announced when that id was issued, even though no
// state about the connection remains.
std::optional<Bytes> stateless_reset(std::span<const std::uint8_t> dcid, const Secrets& secrets,
                                     std::size_t trigger_size) {
  if (trigger_size < kSmallestResetTrigger) return std::nullopt;
  const ngtcp2_cid cid = cid_of(dcid);
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token;
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), secrets.reset.data(),
                                                   secrets.reset.size(), &cid) != 0) {
    return std::nullopt;
  }
  // One byte less than the trigger, up to the cap: a trigger of 41 bytes gives 40, one of 43 gives
  // 42, and one of 1200 gives 43. The random part is what remains after the 16-byte token, so 24
  // to 27 bytes.
  const std::size_t size = std::min(trigger_size - 1, kLargestReset);
  std::array<std::uint8_t, kLargestReset> random;
  fill_random(random.data(), random.size());
  Bytes packet(size);
  const auto written = ngtcp2_pkt_write_stateless_reset(packet.data(), packet.size(), token.data(),
                                                        random.data(), size - token.size());
  if (written <= 0) return std::nullopt;
  packet.resize(static_cast<std::size_t>(written));
  return packet;
}

// The library state behind a Connection. path points at the local and remote members of this same
// object, and the TLS session points at ref, so a Native must stay at one address; the Connection
// holds it through a pointer.
struct Connection::Native {
  std::shared_ptr<const ServerConfig> config;
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  ngtcp2_crypto_conn_ref ref{};
  sockaddr_storage local{};
  sockaddr_storage remote{};
  ngtcp2_path path{};
  std::array<std::uint8_t, 32> reset_secret{};
  ngtcp2_connection_close_error close_error{};

  ~Native() {
    // The connection goes first because it holds the session as its TLS handle.
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
  }

  // Overwrites the addresses in place. The pointers in path were set once by the constructor and
  // stay valid, so just the bytes and lengths change.
  void set_path(const Endpoint& to_us, const Endpoint& from) {
    std::memcpy(&local, to_us.data(), to_us.size());
    path.local.addrlen = static_cast<ngtcp2_socklen>(to_us.size());
    std::memcpy(&remote, from.data(), from.size());
    path.remote.addrlen = static_cast<ngtcp2_socklen>(from.size());
  }
};

// Called by ngtcp2 from inside its read, write and expiry calls. They record what happened in the
// Connection and its streams and leave sending to a later write(). user_data is the Connection
// passed when the library's object was created.
struct Connection::Callbacks {
  static Connection& of(void* user_data) { return *static_cast<Connection*>(user_data); }

  static void random(std::uint8_t* data, std::size_t size, const ngtcp2_rand_ctx*) {
    if (gnutls_rnd(GNUTLS_RND_NONCE, data, size) != 0) std::memset(data, 0, size);
  }

  // Invents a further id for the peer to address us by, together with its reset token. The token
  // must come from the same secret as in stateless_reset(), or the peer would not recognise a
  // later reset. new_ids_ records that the result of ids() has changed.
  static int new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t size,
                               void* user_data) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, size) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    cid->datalen = size;
    of(user_data).new_ids_ = true;
    const auto& secret = of(user_data).native_->reset_secret;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, secret.data(), secret.size(), cid) !=
        0) {
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int handshake_completed(ngtcp2_conn*, void* user_data) {
    of(user_data).state_ = State::kOpen;
    return 0;
  }

  // Creates the stream's state before its first data arrives and queues the id for next_stream().
  static int stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
    Connection& self = of(user_data);
    self.streams_.try_emplace(id);
    self.opened_.push_back(id);
    return 0;
  }

  // Copies the data, as the library's buffer is valid just for this call. No flow-control credit
  // is returned here: take() does that when the bytes are consumed, so a slow reader holds the
  // peer back.
  static int receive(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t size, void* user_data, void*) {
    Stream* stream = of(user_data).stream(id);
    if (!stream) return 0;
    stream->received.insert(stream->received.end(), data, data + size);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) stream->fin_received = true;
    return 0;
  }

  // Drops chunks that are acknowledged to their end. With chunks of 1000 and 500 bytes from offset
  // 0, an acknowledgement up to 1200 frees the first and moves unacked_front to 1000; the second
  // ends at 1500 and stays whole, because the library may still resend from it.
  static int acked(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                   void* user_data, void*) {
    Stream* stream = of(user_data).stream(id);
    if (!stream) return 0;
    stream->acked = std::max(stream->acked, offset + size);
    while (!stream->unacked.empty() &&
           stream->unacked_front + stream->unacked.front().size() <= stream->acked) {
      stream->unacked_front += stream->unacked.front().size();
      stream->unacked.pop_front();
    }
    return 0;
  }

  // Marks the stream instead of erasing it, since its owner may still read what was received.
  // write() erases it once it has been released too.
  static int stream_close(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                          void* user_data, void*) {
    if (Stream* stream = of(user_data).stream(id)) stream->closed = true;
    // A peer's bidirectional stream that ended makes room for another.
    if ((id & 0x3) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
    return 0;
  }

  static int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code,
                          void* user_data, void*) {
    if (Stream* stream = of(user_data).stream(id)) stream->reset = code;
    return 0;
  }

  static int stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data,
                          void*) {
    if (Stream* stream = of(user_data).stream(id)) stream->stopped = code;
    return 0;
  }

  // The peer raised the stream's limit, so pending_stream() may pick it again.
  static int more_credit(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
    if (Stream* stream = of(user_data).stream(id)) stream->blocked = false;
    return 0;
  }

  // Lets the GnuTLS helper find the library's connection from the session, by way of ref.
  static ngtcp2_conn* conn_of(ngtcp2_crypto_conn_ref* ref) {
    return static_cast<Connection*>(ref->user_data)->native_->conn;
  }
};

// Sets up the server side for an attempt that has passed a Retry. The two ids are easily confused:
// `original` is the one the client first chose, while header.dcid, stored in original_dcid_, is
// the one our Retry gave it. If a step throws, native_ frees what exists so far. The library keeps
// `this`, so a Connection must not move.
Connection::Connection(std::shared_ptr<const ServerConfig> config, const Header& header,
                       Bytes original, const Endpoint& local, const Endpoint& remote,
                       const Secrets& secrets, Clock::time_point now)
    : native_(std::make_unique<Native>()), original_dcid_(header.dcid) {
  Native& native = *native_;
  native.config = std::move(config);
  native.reset_secret = secrets.reset;
  native.path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&native.local);
  native.path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&native.remote);
  native.set_path(local, remote);

  ngtcp2_callbacks callbacks{};
  callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
  callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
  callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
  callbacks.update_key = ngtcp2_crypto_update_key_cb;
  callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  callbacks.rand = Callbacks::random;
  callbacks.get_new_connection_id = Callbacks::new_connection_id;
  callbacks.handshake_completed = Callbacks::handshake_completed;
  callbacks.stream_open = Callbacks::stream_open;
  callbacks.recv_stream_data = Callbacks::receive;
  callbacks.acked_stream_data_offset = Callbacks::acked;
  callbacks.stream_close = Callbacks::stream_close;
  callbacks.stream_reset = Callbacks::stream_reset;
  callbacks.stream_stop_sending = Callbacks::stop_sending;
  callbacks.extend_max_stream_data = Callbacks::more_credit;

  const Transport& limits = *native.config->transport;
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp(now);
  settings.max_tx_udp_payload_size = kPacketSize;
  // CUBIC, the library's default, named here because it was chosen: BBR was
  // no faster on loopback and overran the receiver's socket buffer.
  settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = limits.max_bidi_streams;
  params.initial_max_streams_uni = limits.max_uni_streams;
  params.initial_max_data = limits.max_data;
  params.initial_max_stream_data_bidi_remote = limits.stream_window;
  params.initial_max_stream_data_bidi_local = limits.stream_window;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(limits.idle_timeout.count()) * NGTCP2_SECONDS;
  // The client compares both ids with what it saw during the Retry and aborts the handshake on a
  // mismatch. In the exchange described at retry(), original_dcid is A and retry_scid is B. The
  // presence flag is set unconditionally, so this constructor fits just those attempts that went
  // through a Retry.
  params.original_dcid = cid_of(original);
  params.retry_scid = cid_of(header.dcid);
  params.retry_scid_present = 1;

  const ngtcp2_cid dcid = cid_of(header.scid);
  // A new id for the handshake, different from the Retry's. Its reset token travels in the
  // transport parameters; later ids get theirs in new_connection_id().
  const ngtcp2_cid scid = random_cid();
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token,
                                                   native.reset_secret.data(),
                                                   native.reset_secret.size(), &scid) != 0) {
    throw Error("Stateless reset token could not be made");
  }
  const int created =
      ngtcp2_conn_server_new(&native.conn, &dcid, &scid, &native.path, header.version, &callbacks,
                             &settings, &params, nullptr, this);
  if (created != 0)
    throw Error(std::string("QUIC connection refused: ") + ngtcp2_strerror(created));
  ngtcp2_conn_set_keep_alive_timeout(
      native.conn, static_cast<ngtcp2_duration>(limits.keep_alive.count()) * NGTCP2_SECONDS);

  if (gnutls_init(&native.session, GNUTLS_SERVER | GNUTLS_NO_END_OF_EARLY_DATA) != 0 ||
      gnutls_priority_set(native.session, native.config->priority) != 0 ||
      ngtcp2_crypto_gnutls_configure_server_session(native.session) != 0 ||
      gnutls_credentials_set(native.session, GNUTLS_CRD_CERTIFICATE, native.config->credentials) !=
          0) {
    throw Error("TLS session could not be made");
  }
  // Clients are not asked for a certificate at the TLS level.
  gnutls_certificate_server_set_request(native.session, GNUTLS_CERT_IGNORE);
  const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(kAlpn.data())),
                            static_cast<unsigned>(kAlpn.size())};
  // The mandatory flag makes the handshake fail when the client offers no matching protocol,
  // instead of going on without one.
  if (gnutls_alpn_set_protocols(native.session, &alpn, 1, GNUTLS_ALPN_MANDATORY) != 0) {
    throw Error("TLS session could not be made");
  }
  native.ref.get_conn = Callbacks::conn_of;
  native.ref.user_data = this;
  // The helper callbacks go from the session to ref and from there to the connection, so both
  // links must be in place before the first packet is read.
  gnutls_session_set_ptr(native.session, &native.ref);
  ngtcp2_conn_set_tls_native_handle(native.conn, native.session);
}

// Defined here because the owning pointer needs the complete Native type to delete it.
Connection::~Connection() = default;

// Feeds one datagram to the library, which runs the callbacks above. The path is updated first, so
// the library sees which addresses this datagram used. Once the connection is closing, draining or
// closed, input is ignored.
void Connection::read(std::span<const std::uint8_t> datagram, const Endpoint& local,
                      const Endpoint& from, Clock::time_point now) {
  if (state_ != State::kHandshake && state_ != State::kOpen) return;
  native_->set_path(local, from);
  ngtcp2_pkt_info info{};
  const int read = ngtcp2_conn_read_pkt(native_->conn, &native_->path, &info, datagram.data(),
                                        datagram.size(), timestamp(now));
  // A discarded packet says nothing about the connection's health; any other error ends it.
  if (read != 0 && read != NGTCP2_ERR_DISCARD_PKT) fail(read);
}

// Turns a library error into the final state and the Fault that users see. A close by the peer, a
// dropped connection and an idle timeout return early, as no packet may or need follow. The
// remaining errors break out of the switch and schedule a close packet.
void Connection::fail(int error) {
  Native& native = *native_;
  switch (error) {
    case NGTCP2_ERR_DRAINING: {
      state_ = State::kDraining;
      ngtcp2_connection_close_error peer;
      ngtcp2_conn_get_connection_close_error(native.conn, &peer);
      const std::string reason(reinterpret_cast<const char*>(peer.reason), peer.reasonlen);
      if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        error_ = Fault::quic(Fault::Quic::kPeerApplicationClose, peer.error_code,
                             "The peer closed the connection: " + reason);
      } else {
        error_ = Fault::quic(Fault::Quic::kPeerTransportClose, peer.error_code,
                             "The peer closed the connection: " + reason);
      }
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
      state_ = State::kClosed;
      error_ = Fault::quic(Fault::Quic::kLocallyClosed, std::nullopt, "QUIC connection dropped");
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      state_ = State::kClosed;
      error_ = Fault::quic(Fault::Quic::kIdleTimeout, std::nullopt, "QUIC connection timed out");
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::uint8_t alert = ngtcp2_conn_get_tls_alert(native.conn);
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&native.close_error, alert,
                                                                  nullptr, 0);
      // QUIC carries TLS alerts in the codes from 0x100 on: alert 40 becomes 0x128.
      error_ = Fault::quic(Fault::Quic::kTransport, NGTCP2_CRYPTO_ERROR | alert,
                           "QUIC handshake failed with TLS alert " + std::to_string(alert));
      break;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&native.close_error, error, nullptr,
                                                               0);
      error_ = Fault::quic(Fault::Quic::kTransport, native.close_error.error_code,
                           std::string("QUIC connection failed: ") + ngtcp2_strerror(error));
      break;
  }
  close_due_ = true;
  state_ = State::kClosing;
}

// Ends the connection from our side; the packet itself goes out with the next write(). Later calls
// do nothing because the state has already left the open ones.
void Connection::close(std::uint64_t code, std::string_view reason) {
  if (state_ != State::kHandshake && state_ != State::kOpen) return;
  ngtcp2_connection_close_error_set_application_error(
      &native_->close_error, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
      reason.size());
  // An error recorded earlier is kept, so users see the first cause.
  if (!error_) error_ = Fault::quic(Fault::Quic::kLocallyClosed, std::nullopt, std::string(reason));
  close_due_ = true;
  state_ = State::kClosing;
}

// Builds the close packet and stores it for write(). If the library has nothing to send, the
// connection skips the closing period and is closed at once.
void Connection::write_close(Clock::time_point now) {
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  Bytes packet(kPacketSize);
  const auto written =
      ngtcp2_conn_write_connection_close(native_->conn, &storage.path, &info, packet.data(),
                                         packet.size(), &native_->close_error, timestamp(now));
  if (written <= 0) {
    state_ = State::kClosed;
    return;
  }
  packet.resize(static_cast<std::size_t>(written));
  close_packet_ = Outgoing{std::move(packet), endpoint_of(storage.path.remote),
                           endpoint_of(storage.path.local)};
}

// Finds a stream with unsent bytes, or one that has sent all its bytes but still owes the FIN. The
// -1 for none is also the library's value for a packet without stream data, so write() passes it
// on unchanged.
std::int64_t Connection::pending_stream() const {
  for (const auto& [id, stream] : streams_) {
    if (stream.blocked || stream.stopped || stream.closed) continue;
    if (stream.sent < stream.queued_end || (stream.fin_queued && !stream.fin_sent)) return id;
  }
  return -1;
}

// Collects everything due now, up to kMostPerCall packets, joining equal-sized ones for a
// segmented send. While closing it yields the close packet once for each time close_due_ is
// raised.
std::vector<Outgoing> Connection::write(Clock::time_point now) {
  std::vector<Outgoing> out;
  if (state_ == State::kClosing) {
    if (close_due_) {
      close_due_ = false;
      if (!close_packet_) write_close(now);
      if (close_packet_) out.push_back(*close_packet_);
    }
    return out;
  }
  if (state_ != State::kHandshake && state_ != State::kOpen) return out;
  // Erasing needs both conditions: released means the owner is done with the stream, closed means
  // the library no longer refers to its queued bytes.
  std::erase_if(streams_,
                [](const auto& entry) { return entry.second.released && entry.second.closed; });
  // `blocked` holds for a single call: it stops the loop below from picking a refused stream
  // again, and the next call gives each stream another chance.
  for (auto& [id, stream] : streams_) stream.blocked = false;
  ngtcp2_path_storage storage;
  ngtcp2_path_storage_zero(&storage);
  ngtcp2_pkt_info info{};
  Bytes packet(kPacketSize);
  constexpr std::size_t kMostPerCall = 128;
  constexpr std::size_t kMostVectors = 16;
  std::size_t packets = 0;
  // Whether the last Outgoing takes more packets: all so far had its size.
  bool batch_open = false;
  // Some rounds produce no packet, because a stream was refused or the packet still has room. The
  // second limit, twice the packet limit, keeps such rounds from looping without end.
  for (std::size_t round = 0; round < kMostPerCall * 2 && packets < kMostPerCall; ++round) {
    const std::int64_t id = pending_stream();
    Stream* stream = id >= 0 ? &streams_[id] : nullptr;
    std::array<ngtcp2_vec, kMostVectors> vectors;
    std::size_t count = 0;
    // Lets the library hold a packet open for data of further streams; it then returns
    // NGTCP2_ERR_WRITE_MORE. The packet buffer must stay untouched until a later round completes
    // it.
    std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (stream) {
      // Gathers the unsent bytes without copying. With unacked_front 1000, chunks of 300 and 500
      // bytes and 1100 sent, the first chunk ends at 1300 and gives its last 200 bytes after a
      // skip of 100, and the second gives all 500. The subtraction cannot wrap, because
      // acknowledged bytes have been sent, so `sent` is not below unacked_front.
      std::uint64_t offset = stream->unacked_front;
      std::uint64_t covered = stream->sent;
      for (auto& chunk : stream->unacked) {
        const std::uint64_t end = offset + chunk.size();
        if (end > covered && count < kMostVectors) {
          const std::size_t skip = static_cast<std::size_t>(covered - offset);
          vectors[count++] = {chunk.data() + skip, chunk.size() - skip};
          covered = end;
        }
        offset = end;
      }
      // The FIN may be offered only with the stream's last byte. If the vectors ran out first,
      // covered is short of queued_end and the flag stays off. With no bytes left, both are equal
      // and the FIN goes alone.
      if (stream->fin_queued && covered == stream->queued_end)
        flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize taken = -1;
    const auto written =
        ngtcp2_conn_writev_stream(native_->conn, &storage.path, &info, packet.data(), packet.size(),
                                  &taken, flags, id, vectors.data(), count, timestamp(now));
    // Books what the library took, which can be less than offered: of 5000 bytes with a FIN, a
    // packet might take 1100, and then the FIN has not gone out either. A negative count means no
    // stream data was accepted, while 0 can still carry a lone FIN.
    auto advance = [&] {
      if (!stream || taken < 0) return;
      stream->sent += static_cast<std::uint64_t>(taken);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->sent == stream->queued_end) {
        stream->fin_sent = true;
      }
    };
    if (written < 0) {
      if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
          written == NGTCP2_ERR_STREAM_NOT_FOUND) {
        // Without this mark pending_stream() would return the same stream each round and starve
        // the others.
        if (stream) stream->blocked = true;
        continue;
      }
      if (written == NGTCP2_ERR_WRITE_MORE) {
        advance();
        continue;
      }
      fail(static_cast<int>(written));
      if (state_ == State::kClosing) {
        // The close packet is written and returned here, so the flag fail() raised is cleared to
        // keep the next write() from sending it again.
        close_due_ = false;
        write_close(now);
        if (close_packet_) out.push_back(*close_packet_);
      }
      return out;
    }
    advance();
    // Nothing more is due, or congestion control or pacing holds it back.
    if (written == 0) break;
    ++packets;
    const auto size = static_cast<std::size_t>(written);
    const Endpoint to = endpoint_of(storage.path.remote);
    const Endpoint from = endpoint_of(storage.path.local);
    // A segmented send cuts its data into equal pieces for one pair of addresses. Packets of 1200,
    // 1200 and 700 bytes share one batch with segment 1200, and the 700 ends it. A packet larger
    // than the segment, or one for another path, starts a new batch.
    if (batch_open && out.back().to == to && out.back().from == from &&
        size <= out.back().segment && out.back().datagrams() < kMostSegments) {
      out.back().data.insert(out.back().data.end(), packet.begin(), packet.begin() + written);
      // A shorter packet ends the batch: only the last segment may be short.
      batch_open = size == out.back().segment;
      continue;
    }
    Outgoing batch{{}, to, from, size};
    batch.data.reserve(size * kMostSegments);
    batch.data.assign(packet.begin(), packet.begin() + written);
    out.push_back(std::move(batch));
    batch_open = true;
  }
  // Tells the pacer when this burst left; it is called once after all packets, not for each.
  ngtcp2_conn_update_pkt_tx_time(native_->conn, timestamp(now));
  return out;
}

// When expire() should next be called. A connection that has ended has no library timer, so it
// reports the far future.
Clock::time_point Connection::expiry() const {
  if (state_ != State::kHandshake && state_ != State::kOpen) return Clock::time_point::max();
  const ngtcp2_tstamp at = ngtcp2_conn_get_expiry(native_->conn);
  // The library's value for no deadline. Cast to a signed count it would become -1, a time long
  // past.
  if (at == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::nanoseconds(static_cast<std::int64_t>(at))));
}

// Runs the timers that are due, such as loss detection and the idle timeout. Packets this makes
// necessary leave with the next write().
void Connection::expire(Clock::time_point now) {
  if (state_ != State::kHandshake && state_ != State::kOpen) return;
  const int handled = ngtcp2_conn_handle_expiry(native_->conn, timestamp(now));
  if (handled != 0) fail(handled);
}

// Three probe timeouts, the usual length of QUIC's closing period: at 100 ms each, late packets
// are expected for 300 ms.
Clock::duration Connection::linger() const {
  return std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(native_->conn));
}

// All ids under which datagrams for this connection can arrive. The Retry's id is added by hand,
// because the client keeps using it until it has learned the id chosen in the constructor.
std::vector<Bytes> Connection::ids() const {
  std::vector<ngtcp2_cid> found(ngtcp2_conn_get_num_scid(native_->conn));
  found.resize(ngtcp2_conn_get_scid(native_->conn, found.data()));
  std::vector<Bytes> ids;
  ids.push_back(original_dcid_);
  for (const auto& cid : found) ids.push_back(bytes_of(cid.data, cid.datalen));
  return ids;
}

// Hands out each stream the peer opened once, in the order they were opened.
std::optional<std::int64_t> Connection::next_stream() {
  if (opened_.empty()) return std::nullopt;
  const std::int64_t id = opened_.front();
  opened_.pop_front();
  return id;
}

// Null when the id is unknown or its stream has been erased. The pointer must not be kept across a
// write(), which may erase the entry.
Connection::Stream* Connection::stream(std::int64_t id) {
  const auto found = streams_.find(id);
  return found == streams_.end() ? nullptr : &found->second;
}

// Removes up to `limit` received bytes. An empty result can mean that nothing has arrived yet; the
// end of the stream is told by fin_received.
Bytes Connection::take(std::int64_t id, std::size_t limit) {
  Stream* found = stream(id);
  if (!found) return {};
  const std::size_t size = std::min(limit, found->received.size());
  Bytes bytes(found->received.begin(), found->received.begin() + static_cast<long>(size));
  found->received.erase(found->received.begin(), found->received.begin() + static_cast<long>(size));
  if (size > 0 && !found->closed && (state_ == State::kOpen || state_ == State::kHandshake)) {
    // Stream and connection have separate windows, so the bytes are credited to both: taking 4096
    // lets the peer send 4096 more on each. Without the second call the whole connection would
    // stall in the end.
    ngtcp2_conn_extend_max_stream_offset(native_->conn, id, size);
    ngtcp2_conn_extend_max_offset(native_->conn, size);
  }
  return bytes;
}

// Queues bytes for write(). Bytes for an unknown stream or after finish() are dropped, as the
// stream's final length is fixed once the FIN is queued. The chunk must not be altered afterwards,
// because the library points into it until it is acknowledged.
void Connection::send(std::int64_t id, Bytes bytes) {
  Stream* found = stream(id);
  if (!found || bytes.empty() || found->fin_queued) return;
  found->queued_end += bytes.size();
  found->unacked.push_back(std::move(bytes));
}

// Marks the end; write() attaches the FIN when the last queued byte goes out.
void Connection::finish(std::int64_t id) {
  if (Stream* found = stream(id)) found->fin_queued = true;
}

// Shuts down both directions with application code 0. The library is called only while the
// connection lives and the stream is still open.
void Connection::abort(std::int64_t id) {
  Stream* found = stream(id);
  if (!found) return;
  if (!found->closed && (state_ == State::kOpen || state_ == State::kHandshake)) {
    ngtcp2_conn_shutdown_stream(native_->conn, id, 0);
  }
}

// Its owner is finished with the stream. One that is still open is aborted, and the entry goes in
// a write() after the library has reported it closed.
void Connection::release(std::int64_t id) {
  if (Stream* found = stream(id)) {
    if (!found->closed) abort(id);
    // The queued bytes stay until the library closed the stream: a packet in
    // flight may still point into them.
    found->received.clear();
    found->released = true;
  }
}

// Counts streams the library has not closed yet, including released ones whose shutdown is still
// under way.
std::size_t Connection::open_streams() const {
  std::size_t open = 0;
  for (const auto& [id, stream] : streams_) open += stream.closed ? 0 : 1;
  return open;
}

}  // namespace direct::quic
