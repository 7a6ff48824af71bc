/*
 * Wraps OpenSSL for TLS over a caller's socket and for DTLS 1.2 without any I/O. For TLS, a
 * context is built once, sessions are made from it, and each session call makes one non-blocking
 * attempt whose result outcome() turns into a Step that says what to wait for. For DTLS,
 * received() feeds a datagram to a memory BIO and advance() drives the handshake or decrypts
 * records, while what OpenSSL writes collects in a queue. The caller must therefore empty
 * take_datagrams() after each call that may write, and take_records() after received(). Setup
 * failures throw crypto::Error; failures of a running session are kept in its error().
 */
#include "core/tls.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <utility>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/crypto.hpp"

namespace core::tls {

// ---- TLS server -------------------------------------------------------------

namespace {

// OpenSSL sets the TLS 1.2 ciphers and the TLS 1.3 suites through separate calls, so each list
// needs its own. The DHE entries can be negotiated only because use_ffdhe2048() supplies their
// group.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

[[noreturn]] void fail(const char* what) {
  throw crypto::Error(crypto::library_error(what));
}

// The RFC 7919 group as the parameters of the DHE suites.
void use_ffdhe2048(SSL_CTX* context) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> generator(
      EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr), EVP_PKEY_CTX_free);
  if (!generator || EVP_PKEY_paramgen_init(generator.get()) <= 0) fail("DH parameters");
  // A writable array because the OSSL_PARAM constructor takes a non-const pointer; the size of 0
  // passed with it makes OpenSSL measure the string.
  char group[] = "ffdhe2048";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_end()};
  // Must start as null: EVP_PKEY_paramgen() then allocates the key object, which belongs to this
  // function until the context accepts it.
  EVP_PKEY* parameters = nullptr;
  if (EVP_PKEY_CTX_set_params(generator.get(), params) <= 0 ||
      EVP_PKEY_paramgen(generator.get(), &parameters) <= 0) {
    fail("ffdhe2048");
  }
  // The context takes the parameters over when it accepts them.
  if (SSL_CTX_set0_tmp_dh_pkey(context, parameters) != 1) {
    EVP_PKEY_free(parameters);
    fail("SSL_CTX_set0_tmp_dh_pkey");
  }
}

// The session's socket as a BIO that sends with MSG_NOSIGNAL: a peer that is
// gone fails the write instead of raising SIGPIPE in a process that does not
// ignore it.
int socket_write(BIO* bio, const char* data, int size) {
  // SSL_get_error() reads these flags to tell "try again" from a failure. A flag left over from an
  // earlier call would make a lost connection look like a socket that is merely busy.
  BIO_clear_retry_flags(bio);
  const auto descriptor = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  const ssize_t sent = ::send(descriptor, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(sent);
}

int socket_read(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  const auto descriptor = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  const ssize_t received = ::recv(descriptor, data, static_cast<std::size_t>(size), 0);
  // An interrupted call counts as "try again" too, so a signal shows up as kWantRead and does not
  // end the session.
  if (received < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(received);
}

long socket_control(BIO*, int command, long, void*) {
  return command == BIO_CTRL_FLUSH ? 1 : 0;
}

const BIO_METHOD* socket_method() {
  // Built once, on first use, and never freed, because BIOs made from it refer to it for as long
  // as they live. If building it throws, the next call tries again.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vorlin socket");
    if (!made || BIO_meth_set_write(made, socket_write) != 1 ||
        BIO_meth_set_read(made, socket_read) != 1 || BIO_meth_set_ctrl(made, socket_control) != 1) {
      fail("socket BIO");
    }
    return made;
  }();
  return method;
}

}  // namespace

// The parsed certificate and key may go at the end of this function, since the SSL_CTX holds
// references of its own. The shared_ptr frees a half-built context when a step throws, so a caller
// only ever gets a fully configured one.
ServerContext ServerContext::create(std::string_view certificate_pem, std::string_view key_pem) {
  const crypto::Certificate certificate = crypto::certificate_from_pem(certificate_pem);
  const crypto::Key key = crypto::private_key_from_pem(key_pem);
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!context) fail("SSL_CTX_new");
  SSL_CTX* raw = context.get();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) fail("minimum TLS version");
  // Renegotiation is refused so that a read and a write can be outstanding at
  // once without either having to drive a handshake; an unexpected end of
  // stream counts as the end of the session, as it does for plain HTTP.
  SSL_CTX_set_options(raw, SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 | SSL_OP_NO_TLSv1_1 |
                               SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (SSL_CTX_set_cipher_list(raw, kTls12Ciphers) != 1) fail("TLS 1.2 ciphers");
  if (SSL_CTX_set_ciphersuites(raw, kTls13Suites) != 1) fail("TLS 1.3 cipher suites");
  use_ffdhe2048(raw);
  if (SSL_CTX_use_certificate(raw, certificate.get()) != 1) fail("certificate");
  if (SSL_CTX_use_PrivateKey(raw, key.get()) != 1) fail("private key");
  if (SSL_CTX_check_private_key(raw) != 1) fail("private key against certificate");
  SSL_CTX_set_verify(raw, SSL_VERIFY_NONE, nullptr);
  // Writes return after each record (the caller offers the rest again), may be
  // retried from a moved buffer, and idle sessions give their buffers back.
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  ServerContext made;
  made.context_ = std::move(context);
  return made;
}

// `ssl_` owns the handle before the first check, so a throw from here frees it. The descriptor is
// kept as a number in the BIO's data pointer; destroying the session does not close the socket.
Session::Session(SSL* ssl, int descriptor) : ssl_(ssl, SSL_free) {
  if (!ssl_) fail("SSL_new");
  BIO* socket = BIO_new(socket_method());
  if (!socket) fail("BIO_new");
  BIO_set_data(socket, reinterpret_cast<void*>(static_cast<std::intptr_t>(descriptor)));
  BIO_set_init(socket, 1);
  // One BIO both ways: the session takes its one reference.
  SSL_set_bio(ssl_.get(), socket, socket);
}

Session::~Session() = default;

// Must run straight after the SSL call it judges, on the same thread, because SSL_get_error() also
// looks at the thread's error queue. That is why each step clears the queue first: an old entry
// would turn a plain "want read" into a failure.
Step Session::outcome(int result) {
  if (result > 0) return {Status::kDone, static_cast<std::size_t>(result)};
  const int error = SSL_get_error(ssl_.get(), result);
  switch (error) {
    case SSL_ERROR_WANT_READ:
      return {Status::kWantRead};
    case SSL_ERROR_WANT_WRITE:
      return {Status::kWantWrite};
    case SSL_ERROR_ZERO_RETURN:
      return {Status::kClosed};
    default: {
      failed_ = true;
      // Looked at before the queue, so that a refused certificate is reported with its own reason
      // and not with OpenSSL's general handshake error.
      const long verified = SSL_get_verify_result(ssl_.get());
      const unsigned long first = ERR_peek_error();
      if (verified != X509_V_OK) {
        error_ =
            std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
      } else if (first != 0) {
        char text[256];
        ERR_error_string_n(first, text, sizeof text);
        error_ = text;
      } else if (error == SSL_ERROR_SYSCALL) {
        error_ = "connection lost";
      } else {
        error_ = "TLS failure";
      }
      // The errors of this session are its own: none may be read by another
      // session later on the same thread.
      ERR_clear_error();
      return {Status::kFailed};
    }
  }
}

Step Session::handshake() {
  ERR_clear_error();
  const int result = SSL_do_handshake(ssl_.get());
  // Answered here because outcome() would take the 1 for a byte count and report one byte moved.
  if (result == 1) return {Status::kDone};
  return outcome(result);
}

Step Session::read(void* data, std::size_t size) {
  ERR_clear_error();
  // OpenSSL takes the length as an int; a larger request is cut to INT_MAX and simply reads less
  // than asked.
  const int result =
      SSL_read(ssl_.get(), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  return outcome(result);
}

Step Session::write(const void* data, std::size_t size) {
  // outcome() counts no result below 1 as success, so an empty write is answered without asking
  // OpenSSL.
  if (size == 0) return {Status::kDone};
  ERR_clear_error();
  // With partial writes on, the result can be smaller than `size`: a TLS record holds at most
  // 16384 bytes, so a write of 40000 may report 16384, and the caller goes on from there.
  const int result =
      SSL_write(ssl_.get(), data, static_cast<int>(std::min<std::size_t>(size, INT_MAX)));
  return outcome(result);
}

Step Session::peek() {
  // Plaintext that is already decrypted no longer makes the socket readable, so it has to be asked
  // for here; waiting on the descriptor could stall with data at hand. Only the status of the
  // result counts: this path reports 0 bytes, the one below 1.
  if (SSL_pending(ssl_.get()) > 0) return {Status::kDone};
  char byte = 0;
  ERR_clear_error();
  const int result = SSL_peek(ssl_.get(), &byte, 1);
  return outcome(result);
}

void Session::close() {
  ERR_clear_error();
  // Only once the handshake is done has the peer anything to be told.
  if (!failed_ && SSL_is_init_finished(ssl_.get())) static_cast<void>(SSL_shutdown(ssl_.get()));
  // The shutdown may leave errors behind, and the queue is shared by all sessions of the thread.
  ERR_clear_error();
}

// The session takes its own reference to the SSL_CTX, so it may outlive `context`. A null from
// SSL_new() is caught in the base constructor, before the role is set.
ServerSession::ServerSession(const ServerContext& context, int descriptor)
    : Session(SSL_new(context.context_.get()), descriptor) {
  SSL_set_accept_state(ssl());
}

// ---- TLS client -------------------------------------------------------------

ClientContext ClientContext::create(std::string_view extra_anchors_pem) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) fail("SSL_CTX_new");
  SSL_CTX* raw = context.get();
  if (SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION) != 1) fail("minimum TLS version");
  SSL_CTX_set_options(raw, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);
  // The public roots as the system keeps them (ca-certificates).
  if (SSL_CTX_set_default_verify_paths(raw) != 1) fail("the system's root certificates");
  if (!extra_anchors_pem.empty()) {
    // The BIO reads the caller's text in place, without a copy; the explicit length means that the
    // view needs no terminating NUL.
    std::unique_ptr<BIO, decltype(&BIO_free)> text(
        BIO_new_mem_buf(extra_anchors_pem.data(), static_cast<int>(extra_anchors_pem.size())),
        BIO_free);
    if (!text) fail("BIO_new_mem_buf");
    X509_STORE* store = SSL_CTX_get_cert_store(raw);
    int added = 0;
    while (X509* anchor = PEM_read_bio_X509(text.get(), nullptr, nullptr, nullptr)) {
      const int result = X509_STORE_add_cert(store, anchor);
      // The store holds its own reference, so this one is released before the result is tested and
      // neither path leaks.
      X509_free(anchor);
      if (result != 1) fail("trust anchor");
      ++added;
    }
    ERR_clear_error();  // the end of the text
    if (added == 0) throw crypto::Error("the trust anchors hold no certificate");
  }
  // An untrusted chain ends the handshake. This covers trust alone; the host name is set for each
  // session in ClientSession.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(raw, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_RELEASE_BUFFERS);
  ClientContext made;
  made.context_ = std::move(context);
  return made;
}

ClientSession::ClientSession(const ClientContext& context, const std::string& server_name,
                             int descriptor)
    : Session(SSL_new(context.context_.get()), descriptor) {
  // SNI, and the name the certificate must carry (no partial wildcards).
  if (SSL_set_tlsext_host_name(ssl(), server_name.c_str()) != 1) fail("server name");
  SSL_set_hostflags(ssl(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // The name check becomes part of certificate verification, so it must be set before handshake().
  // A wrong name then appears as a failed step whose error() starts with "certificate verify
  // failed".
  if (SSL_set1_host(ssl(), server_name.c_str()) != 1) fail("host name check");
  SSL_set_connect_state(ssl());
}

}  // namespace core::tls

// ---- DTLS 1.2 over datagrams --------------------------------------------------

namespace core::tls {
namespace {

constexpr long kDtlsMtu = 1200;
// ECDSA only, to match the P-256 key that DtlsIdentity::generate() makes; an RSA suite could not
// be served with it.
constexpr const char* kDtlsCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305";
constexpr const char* kDtlsName = "vorlin";

// OpenSSL's reason for the last failure, the queue emptied.
std::string dtls_reason(const char* what) {
  // Reasons are appended oldest first, as "what: first: second"; with an empty queue the caller's
  // words stand alone.
  std::string text = what;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  return text;
}

[[noreturn]] void dtls_fail(const char* what) {
  throw crypto::Error(dtls_reason(what));
}

// Nothing when the library fails.
std::optional<Digest> digest_of(X509* certificate) {
  Digest digest{};
  unsigned size = 0;
  if (X509_digest(certificate, EVP_sha256(), digest.data(), &size) != 1 || size != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

}  // namespace

// The session's hooks into OpenSSL.
struct DtlsGlue {
  // The peer's certificate counts by its digest alone; no chain is built. A
  // mismatch ends the handshake with an alert to the peer.
  static int check_pinned(int, X509_STORE_CTX* store) {
    // Certificates above the peer's own pass without a look, because the verdict rests on the one
    // at depth 0.
    if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    const auto* session = static_cast<const DtlsSession*>(SSL_get_app_data(ssl));
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    // A digest that could not be computed is an empty optional, which equals no pinned value, so a
    // library failure is a refusal too.
    if (certificate && digest_of(certificate) == session->peer_) return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
    return 0;
  }
  // The write side: every write is one datagram for the peer.
  static int write(BIO* bio, const char* data, int size) {
    // Taking the whole datagram means that OpenSSL never has to retry a write. The queue has no
    // limit of its own and grows until take_datagrams() is called.
    auto* session = static_cast<DtlsSession*>(BIO_get_data(bio));
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
    session->datagrams_.emplace_back(bytes, bytes + size);
    return size;
  }
  static long control(BIO*, int command, long, void*) {
    // Flushing is all there is; the MTU is fixed, never queried.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
  }
  // With a create hook a new BIO starts uninitialised, and OpenSSL refuses to write to it until
  // this flag is set.
  static int create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }
  static BIO_METHOD* method() {
    static BIO_METHOD* const kMethod = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagrams");
      if (!made || BIO_meth_set_write(made, write) != 1 || BIO_meth_set_ctrl(made, control) != 1 ||
          BIO_meth_set_create(made, create) != 1) {
        dtls_fail("BIO_meth_new");
      }
      return made;
    }();
    return kMethod;
  }
};

DtlsIdentity DtlsIdentity::generate() {
  const crypto::Key key = crypto::generate_p256();
  const crypto::Certificate certificate = crypto::self_signed(key, kDtlsName, std::time(nullptr));
  // DTLS_method() serves both roles, so one identity can back a client or a server; DtlsSession
  // picks the role.
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(DTLS_method()), SSL_CTX_free);
  if (!context) dtls_fail("SSL_CTX_new");
  SSL_CTX* raw = context.get();
  if (SSL_CTX_set_min_proto_version(raw, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(raw, DTLS1_2_VERSION) != 1 ||
      SSL_CTX_set_cipher_list(raw, kDtlsCiphers) != 1 ||
      SSL_CTX_use_certificate(raw, certificate.get()) != 1 ||
      SSL_CTX_use_PrivateKey(raw, key.get()) != 1 || SSL_CTX_check_private_key(raw) != 1) {
    dtls_fail("DTLS context");
  }
  // Both flags matter on the server side: without the first no client certificate is requested,
  // and without the second a client that sends none would get through with check_pinned() never
  // called.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     DtlsGlue::check_pinned);
  SSL_CTX_set_options(raw, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
  DtlsIdentity identity;
  identity.context_ = std::move(context);
  // Taken from the very certificate the context presents, so it is the value the other end has to
  // pin.
  const auto fingerprint = digest_of(certificate.get());
  if (!fingerprint) dtls_fail("X509_digest");
  identity.fingerprint_ = *fingerprint;
  return identity;
}

DtlsSession::DtlsSession(const DtlsIdentity& identity, bool client, const Digest& peer)
    : ssl_(SSL_new(identity.context_.get()), SSL_free), peer_(peer) {
  if (!ssl_) dtls_fail("SSL_new");
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(DtlsGlue::method());
  if (!in || !out) {
    // BIO_free() accepts null, so whichever of the two was made is released. After SSL_set_bio()
    // below they belong to `ssl_` instead.
    BIO_free(in);
    BIO_free(out);
    dtls_fail("BIO_new");
  }
  // An empty read side is "try again", not the end of the stream.
  BIO_set_mem_eof_return(in, -1);
  // The write hook and check_pinned() find the session through this address, so the object must
  // not move while it lives; the deleted copy operations rule out moves as well.
  BIO_set_data(out, this);
  SSL_set_app_data(ssl_.get(), this);
  SSL_set_bio(ssl_.get(), in, out);
  SSL_set_options(ssl_.get(), SSL_OP_NO_QUERY_MTU);
  // Handshake messages too large for this size go out as fragments in several datagrams.
  SSL_set_mtu(ssl_.get(), kDtlsMtu);
  if (client) {
    SSL_set_connect_state(ssl_.get());
  } else {
    SSL_set_accept_state(ssl_.get());
  }
}

DtlsSession::~DtlsSession() = default;

void DtlsSession::start() {
  // A server has nothing to send first; its handshake moves on only through received().
  if (state_ == State::kHandshaking && !SSL_is_server(ssl_.get())) advance();
}

void DtlsSession::received(std::span<const std::uint8_t> datagram) {
  if (state_ == State::kClosed || state_ == State::kFailed || datagram.empty()) return;
  // A memory BIO keeps no borders between datagrams. advance() follows at once and reads until
  // OpenSSL wants more, so one datagram is dealt with before the next is added.
  BIO_write(SSL_get_rbio(ssl_.get()), datagram.data(), static_cast<int>(datagram.size()));
  advance();
}

bool DtlsSession::send(std::span<const std::uint8_t> bytes) {
  if (state_ != State::kConnected || bytes.empty()) return false;
  const int written = SSL_write(ssl_.get(), bytes.data(), static_cast<int>(bytes.size()));
  // The write hook accepts everything, so there is no "try again" here: a refused write ends the
  // session for good, whereas the early return above leaves it as it was.
  if (written <= 0) {
    fail(dtls_reason("DTLS write failed"));
    return false;
  }
  return true;
}

void DtlsSession::close() {
  // The close_notify only lands in the queue, so take_datagrams() must be called once more to get
  // it to the peer. A handshake that is still under way is dropped without a word, and a failed
  // session stays failed.
  if (state_ == State::kConnected) SSL_shutdown(ssl_.get());
  if (state_ != State::kFailed) state_ = State::kClosed;
}

std::optional<std::chrono::milliseconds> DtlsSession::timeout() const {
  if (state_ != State::kHandshaking) return std::nullopt;
  timeval left{};
  if (DTLSv1_get_timeout(ssl_.get(), &left) != 1) return std::nullopt;
  // For example 1 s and 500000 µs give 1500 ms. Part of a millisecond is cut off, so the caller's
  // timer may fire slightly early.
  return std::chrono::milliseconds(left.tv_sec * 1000 + left.tv_usec / 1000);
}

void DtlsSession::timed_out() {
  if (state_ != State::kHandshaking) return;
  // OpenSSL answers 0 when the flight is not due yet and 1 when it was sent again, so only a
  // negative result is a failure. A repeated flight waits in the queue, and timeout() then has a
  // new value to ask for.
  if (DTLSv1_handle_timeout(ssl_.get()) < 0) fail(dtls_reason("DTLS handshake timed out"));
}

std::vector<std::vector<std::uint8_t>> DtlsSession::take_datagrams() {
  return std::exchange(datagrams_, {});
}

std::vector<std::vector<std::uint8_t>> DtlsSession::take_records() {
  return std::exchange(records_, {});
}

void DtlsSession::advance() {
  SSL* ssl = ssl_.get();
  if (state_ == State::kHandshaking) {
    const int result = SSL_do_handshake(ssl);
    if (result != 1) {
      const int error = SSL_get_error(ssl, result);
      if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
        fail(dtls_reason("DTLS handshake failed"));
      }
      return;
    }
    // No return here: the datagram that completes the handshake may be followed in the BIO by
    // application records, which the loop below picks up.
    state_ = State::kConnected;
  }
  // Every whole record that has arrived, through one buffer per thread: a
  // fresh one per datagram cost a zeroed 16 KiB each time, one per session
  // that much memory per link.
  thread_local std::vector<std::uint8_t> plain(16384);
  while (state_ == State::kConnected) {
    // One call yields the plaintext of at most one record, and a record carries no more than 16384
    // bytes, so none is split. It is copied out because the next read on this thread, by any
    // session, overwrites the buffer.
    const int read = SSL_read(ssl, plain.data(), static_cast<int>(plain.size()));
    if (read > 0) {
      records_.emplace_back(plain.begin(), plain.begin() + read);
      continue;
    }
    const int error = SSL_get_error(ssl, read);
    if (error == SSL_ERROR_ZERO_RETURN) {
      // The peer said goodbye: records read before it stay available through take_records().
      state_ = State::kClosed;
    } else if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
      fail(dtls_reason("DTLS read failed"));
    }
    return;
  }
}

void DtlsSession::fail(std::string why) {
  // The queues are left alone, so an alert that OpenSSL wrote while failing can still be fetched
  // and sent to the peer.
  state_ = State::kFailed;
  error_ = std::move(why);
}

}  // namespace core::tls

// ---- end of DTLS ----------------------------------------------------------------
