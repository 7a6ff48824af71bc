#pragma once
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The one wrapper around OpenSSL's TLS: the server profile of the encrypted
// listener, the client profile of outgoing connections with their host check,
// and the non-blocking session both run on a connection. Failures of
// the library are thrown as core::crypto::Error with OpenSSL's own text.
struct ssl_ctx_st;
struct ssl_st;

namespace core::tls {

// ---- TLS server -------------------------------------------------------------

// A TLS server context with one fixed profile: TLS 1.2 and 1.3 only (1.2 set
// as the minimum), no compression, forward-secret AEAD ciphers only, the
// ffdhe2048 group for DHE, no client certificates and no ALPN. Shared by every
// connection of a listener; immutable once built.
class ServerContext {
 public:
  // The certificate and its private key as PEM. Throws when either does not
  // parse or the key does not belong to the certificate.
  static ServerContext create(std::string_view certificate_pem, std::string_view key_pem);

 private:
  friend class ServerSession;
  std::shared_ptr<ssl_ctx_st> context_;
};

// Where a non-blocking step of a session stands.
enum class Status {
  kDone,       // finished; `bytes` tells how many bytes it moved
  kWantRead,   // try again once the socket is readable
  kWantWrite,  // try again once the socket is writable
  kClosed,     // the peer ended the session (close_notify or end of stream)
  kFailed,     // a protocol or socket error: the connection is lost
};

struct Step {
  Status status = Status::kDone;
  std::size_t bytes = 0;
};

// One TLS session over a connected, non-blocking socket that the caller owns
// and keeps open for the session's life. Records are read from and written to
// the descriptor directly. One read and one write may be outstanding at once
// (renegotiation is refused), on one thread at a time.
class Session {
 public:
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Step handshake();
  // Up to `size` bytes of plaintext.
  Step read(void* data, std::size_t size);
  // Writes at least one record of `data` when it can. After kWantWrite the
  // next write must offer the same bytes again (it may offer more).
  Step write(const void* data, std::size_t size);
  // Whether more is there without taking it: kDone once plaintext is ready,
  // kClosed when the peer has ended the session, kWantRead while nothing is.
  Step peek();
  // Sends close_notify when the socket takes it at once; never waits.
  void close();
  // Why the last step failed: "certificate verify failed: <reason>" when the
  // peer's certificate was refused, otherwise OpenSSL's text.
  const std::string& error() const { return error_; }

 protected:
  Session(ssl_st* ssl, int descriptor);
  ssl_st* ssl() const { return ssl_.get(); }

 private:
  Step outcome(int result);

  std::unique_ptr<ssl_st, void (*)(ssl_st*)> ssl_;
  bool failed_ = false;  // after a fatal error the session may send nothing more
  std::string error_;
};

// The server side of one session.
class ServerSession : public Session {
 public:
  ServerSession(const ServerContext& context, int descriptor);
};

// ---- TLS client -------------------------------------------------------------

// A TLS client context: TLS 1.2 and 1.3, no compression, no client certificate
// and no ALPN; a server's chain must lead to one of the system's public roots
// or to an extra anchor. Shared by many sessions; immutable once built.
class ClientContext {
 public:
  // `extra_anchors_pem`: more trusted certificates as PEM, or empty. Throws
  // core::crypto::Error when given anchors hold no certificate.
  static ClientContext create(std::string_view extra_anchors_pem = {});

 private:
  friend class ClientSession;
  std::shared_ptr<ssl_ctx_st> context_;
};

// The client side of one session: sends `server_name` as SNI and accepts only a
// trusted certificate issued to that name.
class ClientSession : public Session {
 public:
  ClientSession(const ClientContext& context, const std::string& server_name, int descriptor);
};

}  // namespace core::tls

// ---- DTLS 1.2 over datagrams --------------------------------------------------

namespace core::tls {

// The SHA-256 digest of a DER certificate.
using Digest = std::array<std::uint8_t, 32>;

// A self-signed P-256 certificate made for one connection, and the DTLS 1.2
// context that presents it: ECDHE-ECDSA AEAD ciphers only, and a peer
// certificate required but judged by its pinned digest alone.
class DtlsIdentity {
 public:
  static DtlsIdentity generate();  // throws core::crypto::Error
  const Digest& fingerprint() const { return fingerprint_; }

 private:
  friend class DtlsSession;
  std::shared_ptr<ssl_ctx_st> context_;
  Digest fingerprint_{};
};

// One DTLS 1.2 session, without I/O of its own: datagrams from the peer go in,
// datagrams for the peer and received application records come out. One
// record is at most one datagram of up to 1200 bytes during the handshake.
// Single-threaded.
class DtlsSession {
 public:
  enum class State { kHandshaking, kConnected, kClosed, kFailed };

  // `client` starts the handshake; the peer's certificate must have `peer` as
  // its SHA-256 digest.
  DtlsSession(const DtlsIdentity& identity, bool client, const Digest& peer);
  ~DtlsSession();
  DtlsSession(const DtlsSession&) = delete;
  DtlsSession& operator=(const DtlsSession&) = delete;

  // Sends the first flight (client) or waits for it (server).
  void start();
  // One datagram from the peer.
  void received(std::span<const std::uint8_t> datagram);
  // One application record; false unless connected.
  bool send(std::span<const std::uint8_t> bytes);
  // Sends close_notify; the session is closed.
  void close();

  // The time until a flight must be sent again, when one waits for an answer.
  std::optional<std::chrono::milliseconds> timeout() const;
  // The timer of timeout() ran out: sends the flight again when it is due.
  void timed_out();

  State state() const { return state_; }
  // Why the session failed, in OpenSSL's or our words.
  const std::string& error() const { return error_; }
  // The datagrams for the peer and the application records received, in order,
  // since the last call.
  std::vector<std::vector<std::uint8_t>> take_datagrams();
  std::vector<std::vector<std::uint8_t>> take_records();

 private:
  friend struct DtlsGlue;
  void advance();
  void fail(std::string why);

  std::unique_ptr<ssl_st, void (*)(ssl_st*)> ssl_;
  Digest peer_;
  State state_ = State::kHandshaking;
  std::string error_;
  std::vector<std::vector<std::uint8_t>> datagrams_;
  std::vector<std::vector<std::uint8_t>> records_;
};

}  // namespace core::tls

// ---- end of DTLS ----------------------------------------------------------------
