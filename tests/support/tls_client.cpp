/*
 * Opens a TLS session to a loopback port with one certificate as its trust anchor. The constructor
 * does all the connecting and records the result in secured_; sending and receiving do nothing
 * unless it is true. The OpenSSL objects and the socket live in State, whose destructor also
 * cleans up after a constructor that returned early or threw.
 */
#include "support/tls_client.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace test {

struct TlsClient::State {
  int descriptor = -1;
  SSL_CTX* context = nullptr;
  SSL* ssl = nullptr;
  ~State() {
    if (ssl) SSL_free(ssl);
    if (context) SSL_CTX_free(context);
    if (descriptor >= 0) ::close(descriptor);
  }
};

TlsClient::TlsClient(std::uint16_t port, const std::string& certificate_pem,
                     const std::string& host, int version)
    : state_(std::make_unique<State>()) {
  state_->context = SSL_CTX_new(TLS_client_method());
  if (version != 0) {
    // Equal bounds leave a single protocol version to negotiate.
    SSL_CTX_set_min_proto_version(state_->context, version);
    SSL_CTX_set_max_proto_version(state_->context, version);
  }
  BIO* bio = BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size()));
  X509* anchor = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!anchor) throw std::runtime_error("the trusted certificate does not parse");
  X509_STORE_add_cert(SSL_CTX_get_cert_store(state_->context), anchor);
  // The store holds its own reference, so ours can go.
  X509_free(anchor);
  SSL_CTX_set_verify(state_->context, SSL_VERIFY_PEER, nullptr);

  state_->descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(state_->descriptor, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // A refused connection doesn't throw; it shows as secured() being false, like a failed
    // handshake.
    return;
  }
  // Keeps a silent server from blocking a read in the handshake for more than 10 s.
  timeval limit{10, 0};
  ::setsockopt(state_->descriptor, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  state_->ssl = SSL_new(state_->context);
  SSL_set_fd(state_->ssl, state_->descriptor);
  SSL_set_tlsext_host_name(state_->ssl, host.c_str());
  // The line above only sends the name; this one makes verification compare it with the
  // certificate.
  SSL_set1_host(state_->ssl, host.c_str());
  secured_ = SSL_connect(state_->ssl) == 1 && SSL_get_verify_result(state_->ssl) == X509_V_OK;
}

TlsClient::~TlsClient() = default;

void TlsClient::send(std::string_view bytes) {
  if (!secured_) return;
  std::size_t written = 0;
  while (written < bytes.size()) {
    const int count =
        SSL_write(state_->ssl, bytes.data() + written, static_cast<int>(bytes.size() - written));
    if (count <= 0) return;
    written += static_cast<std::size_t>(count);
  }
}

std::string TlsClient::receive_all(std::chrono::milliseconds timeout) {
  std::string out;
  if (!secured_) return out;
  const auto end = std::chrono::steady_clock::now() + timeout;
  char buffer[16384];
  while (true) {
    // Bytes already decrypted wait inside the library, where poll can't see them; polling first
    // could sit out the timeout with data at hand.
    if (SSL_pending(state_->ssl) == 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd waiting{state_->descriptor, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) break;
    }
    const int count = SSL_read(state_->ssl, buffer, sizeof buffer);
    if (count <= 0) break;
    out.append(buffer, static_cast<std::size_t>(count));
  }
  return out;
}

void TlsClient::hang_up() {
  if (state_->descriptor >= 0) ::close(state_->descriptor);
  // SSL_set_fd leaves the descriptor ours to close. Without -1, State would close the same number
  // again, perhaps by then another file's.
  state_->descriptor = -1;
  secured_ = false;
}

std::string tls_exchange(std::uint16_t port, const std::string& certificate_pem,
                         const std::string& host, std::string_view request,
                         std::chrono::milliseconds timeout) {
  TlsClient client(port, certificate_pem, host);
  if (!client.secured()) return "";
  client.send(request);
  return client.receive_all(timeout);
}

}  // namespace test
