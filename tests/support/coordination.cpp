/*
 * Runs an HTTPS signalling service on a loopback port, on its own thread, for tests to talk to.
 * Each connection is a coroutine that reads a POST, verifies the envelope, records it with any
 * refusal, and then replies from the installed fault, the refusal or the service's own answer, in
 * that order. Requests wait in a queue per home and offers and answers in a mailbox per session
 * and op, until a poll collects them. The test's threads and the service thread share this state
 * under one mutex, and a condition variable signals each recorded envelope.
 */
#include "support/coordination.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <mutex>
#include <stdexcept>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "support/https.hpp"

namespace test {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Json = nlohmann::json;

constexpr std::size_t kRequestLimit = 1 << 20;

// The digits are lowercase, which matters because check() compares the certificate's hash with the
// route as plain text: a route in uppercase is refused.
std::string hex(const unsigned char* data, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 15];
  }
  return text;
}

// Takes digits of either case, so "4a" and "4A" both give the byte 74. An odd length or a foreign
// character gives nullopt, but empty text gives an empty string, which callers have to rule out
// themselves.
std::optional<std::string> unhex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto value = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    const int high = value(text[i]);
    const int low = value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes += static_cast<char>(high * 16 + low);
  }
  return bytes;
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

struct KeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyDeleter>;

// Checks a hex signature over the text with SHA-256. Malformed or empty hex counts as a failed
// check instead of an error, and only a result of 1 from OpenSSL is success, since its error codes
// may be negative.
bool verified(EVP_PKEY* key, const std::string& text, const std::string& signature_hex) {
  const auto signature = unhex(signature_hex);
  if (!signature || signature_hex.empty()) return false;
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  bool good =
      EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature->data()),
                       signature->size(), reinterpret_cast<const unsigned char*>(text.data()),
                       text.size()) == 1;
  EVP_MD_CTX_free(context);
  return good;
}

// The exception text ends up as the envelope's refusal, so a test sees which key was absent or not
// a string, such as "missing nonce".
std::string text_of(const Json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) {
    throw std::runtime_error(std::string("missing ") + key);
  }
  return found->get<std::string>();
}

// Checks one envelope on its own terms: the grant's certificate names the home,
// the grant is signed by it, and the envelope is signed by the grant's key.
void check(Coordination::Received& received) {
  const Json& envelope = received.envelope;
  if (!envelope.is_object()) throw std::runtime_error("not an object");
  const Json& grant = envelope.at("grant");
  const auto certificate_der = unhex(text_of(grant, "certificate"));
  if (!certificate_der) throw std::runtime_error("certificate not hex");
  // d2i_X509 moves the pointer it is given past the bytes it reads, so it gets a separate cursor.
  const auto* cursor = reinterpret_cast<const unsigned char*>(certificate_der->data());
  X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(certificate_der->size()));
  if (!certificate) throw std::runtime_error("certificate not DER");
  // X509_get_pubkey returns a reference of its own, which is why the certificate can be freed
  // before the key is used.
  Key home_key(X509_get_pubkey(certificate));
  X509_free(certificate);
  const std::string payload = text_of(grant, "payload");
  if (!verified(home_key.get(), payload, text_of(grant, "signature"))) {
    throw std::runtime_error("grant signature");
  }
  const Json claim = Json::parse(payload);
  // The claim is read only after the grant's signature holds. The route must then equal the
  // SHA-256 of the certificate's DER, which ties the grant to the home whose key signed it.
  received.route = text_of(claim, "route");
  received.role = text_of(claim, "role");
  if (sha256_hex(*certificate_der) != received.route) throw std::runtime_error("grant route");
  std::optional<std::string> device;
  if (claim.contains("device") && claim["device"].is_string()) device = claim["device"];
  // A host signs its envelopes with the home key itself; for another role the grant must name the
  // device's public key, and that key signs.
  Key signer;
  if (received.role == "host") {
    signer = std::move(home_key);
  } else {
    const auto key_der = unhex(text_of(claim, "device_key"));
    if (!key_der) throw std::runtime_error("device key not hex");
    cursor = reinterpret_cast<const unsigned char*>(key_der->data());
    signer.reset(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(key_der->size())));
    if (!signer) throw std::runtime_error("device key not DER");
  }
  // A refusal before this point leaves op empty, so received(op) and wait_for() do not count that
  // envelope under its op. One that fails only the final signature does count.
  received.op = text_of(envelope, "op");
  received.body = text_of(envelope, "body");
  // The session key has to be present, but a value that is not a string, such as null, means no
  // session.
  const Json& session = envelope.at("session");
  if (session.is_string()) {
    std::string lower = session.get<std::string>();
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    received.session = lower;
  }
  // The signer must have built exactly this text: nine lines joined by newlines, with "-" for an
  // absent device or session, the session in lowercase and the time in plain decimal. The body
  // enters as its hash, so newlines inside it cannot shift the lines.
  const std::string text = "tamorix-direct-signal-v1\n" + received.route + "\n" + received.role +
                           "\n" + device.value_or("-") + "\n" + received.op + "\n" +
                           received.session.value_or("-") + "\n" +
                           std::to_string(envelope.at("issued").get<std::uint64_t>()) + "\n" +
                           text_of(envelope, "nonce") + "\n" + sha256_hex(received.body);
  if (!verified(signer.get(), text, text_of(envelope, "signature"))) {
    throw std::runtime_error("envelope signature");
  }
}

std::string base64(const std::string& bytes) {
  // EVP_EncodeBlock also writes a closing NUL, hence the extra byte, which the resize drops. A
  // 20-byte HMAC needs 4 * 7 + 1 = 29 bytes and yields 28 characters.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                   reinterpret_cast<const unsigned char*>(bytes.data()),
                                   static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(size));
  return text;
}

std::string hmac_sha1(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  std::size_t size = 0;
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA1", nullptr, key.data(), key.size(),
                 reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                 &size)) {
    throw std::runtime_error("HMAC");
  }
  return std::string(reinterpret_cast<char*>(out), size);
}

Json ok(Json extra = Json::object()) {
  extra["ok"] = true;
  return extra;
}

}  // namespace

// The service thread works on this through a raw pointer while tests call in from their own
// threads. The mutex guards the fault, the repeat flag, the received list, the queues and the
// mailboxes. The io_context comes first because the acceptor is built on it and must be destroyed
// before it.
struct Coordination::State {
  asio::io_context io;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  asio::ip::tcp::acceptor acceptor{io};
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  Fault fault;
  bool repeat = false;
  std::vector<Received> received;
  std::map<std::string, std::deque<Json>> pending;                            // by home fingerprint
  std::map<std::pair<std::string, std::string>, std::deque<Json>> mailboxes;  // (session, op)

  // The service's own answer to a checked envelope (under the mutex).
  Json answer(const Received& received);
};

// Picks the answer by op, role and session; an op whose role or session does not fit falls through
// to "unknown op". It locks nothing itself, so the caller must hold the mutex, and the envelope
// must have passed check().
Json Coordination::State::answer(const Received& received) {
  static const std::vector<std::string> requests = {"connect-request", "browser-connect-request",
                                                    "ice-request", "request"};
  // Where an envelope posted under a session waits, by its op.
  static const std::map<std::string, std::string> waits = {
      {"connect-offer", "connect-offer-poll"},
      {"browser-connect-offer", "connect-offer-poll"},
      {"connect-answer", "connect-answer-poll"},
      {"browser-connect-answer", "browser-connect-answer-poll"},
      {"ice-offer", "ice-answer"},
      {"offer", "offer"}};
  const std::string& op = received.op;
  if (op == "probe" && received.role == "host") return ok();
  if (op == "poll" && received.role == "host") {
    auto& queue = pending[received.route];
    Json messages = Json::array();
    // Entries are copied, not moved, because with repeat set the queue stays for the next poll.
    for (const auto& entry : queue) messages.push_back(entry);
    if (!repeat) queue.clear();
    return ok({{"messages", messages}});
  }
  if (std::find(requests.begin(), requests.end(), op) != requests.end() &&
      received.role == "device" && received.session) {
    pending[received.route].push_back(received.envelope);
    return ok();
  }
  // The box is keyed by the op that will collect it, not the op that posted it. A "connect-offer"
  // in session s lands under (s, "connect-offer-poll"), where the branch below finds it.
  if (const auto wait = waits.find(op); wait != waits.end() && received.session) {
    mailboxes[{*received.session, wait->second}].push_back(received.envelope);
    return ok();
  }
  if ((op == "connect-offer-poll" || op == "connect-answer-poll" ||
       op == "browser-connect-answer-poll" || op == "ice-answer") &&
      received.session) {
    // Mailboxes empty on reading whatever the repeat flag says; that flag concerns only a home's
    // pending requests.
    auto& box = mailboxes[{*received.session, op}];
    Json messages = Json::array();
    for (auto& entry : box) messages.push_back(std::move(entry));
    box.clear();
    return ok({{"messages", messages}});
  }
  if (op == "turn-credentials" && received.role == "host" && received.session) {
    const Json body = Json::parse(received.body);
    // The username is the expiry in Unix seconds, 24 hours ahead, then a colon and the device, or
    // "-" when the body names none.
    const std::string user =
        std::to_string(std::time(nullptr) + 86400) + ":" + body.value("device", std::string("-"));
    // The password is the base64 HMAC-SHA1 of that username. The key must stay equal to what
    // turn_secret() returns, or tests that recompute the credential will fail.
    const std::string credential = base64(hmac_sha1("stand-in turn secret", user));
    const char* stun = std::getenv("VORLIN_STUN_HOST");
    const char* turn = std::getenv("VORLIN_TURN_HOST");
    // A variable that is set but empty counts as unset and gives the default host.
    const std::string stun_host = stun && *stun ? stun : "stun.cloudflare.com";
    const std::string turn_host = turn && *turn ? turn : "turn.cloudflare.com";
    const Json servers = Json::array(
        {{{"urls", {"stun:" + stun_host + ":3478"}}, {"username", ""}, {"credential", ""}},
         {{"urls",
           {"turn:" + turn_host + ":3478?transport=udp", "turn:" + turn_host + ":443?transport=udp",
            "turns:" + turn_host + ":443?transport=tcp"}},
          {"username", user},
          {"credential", credential}}});
    return ok(
        {{"configured", true}, {"host_ice_servers", servers}, {"client_ice_servers", servers}});
  }
  return Json{{"ok", false}, {"error", "unknown op"}};
}

namespace {

// Serves one connection until an error or a request without keep-alive. The state pointer is not
// owned, so the State must outlive the coroutine.
asio::awaitable<void> serve(Coordination::State* state, asio::ip::tcp::socket socket) {
  asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), state->tls);
  auto [handshake_error] = co_await stream.async_handshake(asio::ssl::stream_base::server,
                                                           asio::as_tuple(asio::use_awaitable));
  if (handshake_error) co_return;
  boost::beast::flat_buffer buffer;
  for (;;) {
    // A parser handles a single message, so each round needs a new one. The buffer stays outside
    // the loop because it may already hold the start of the next request.
    http::request_parser<http::string_body> parser;
    // A body above this limit turns into a read error, which closes the connection with no reply
    // and no record.
    parser.body_limit(kRequestLimit);
    auto [read_error, read_bytes] =
        co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
    static_cast<void>(read_bytes);
    if (read_error) co_return;
    auto request = parser.release();

    Coordination::Received received;
    received.at = std::chrono::steady_clock::now();
    Coordination::Reply reply;
    if (request.method() != http::verb::post || request.target() != "/api/direct") {
      reply.status = 404;
      reply.body = R"({"ok":false})";
    } else {
      // Kept before parsing, so a body that is not JSON can still be inspected.
      received.text = request.body();
      try {
        received.envelope = Json::parse(request.body());
        check(received);
      } catch (const std::exception& error) {
        received.refusal = error.what();
      }
      // The fault is copied under the lock and called after it is released, so it may call methods
      // such as received() that take the same mutex without a deadlock.
      Coordination::Fault fault;
      {
        std::lock_guard lock(state->mutex);
        state->received.push_back(received);
        fault = state->fault;
      }
      state->changed.notify_all();
      // A fault comes before the refusal and may answer a refused envelope too. When it replies,
      // answer() does not run: a faulted poll leaves its queue untouched, and a faulted request is
      // not queued.
      std::optional<Coordination::Reply> faulty = fault ? fault(received) : std::nullopt;
      if (faulty) {
        reply = std::move(*faulty);
      } else if (received.refusal) {
        reply.status = 403;
        reply.body = Json{{"ok", false}, {"error", *received.refusal}}.dump();
      } else {
        std::lock_guard lock(state->mutex);
        reply.body = state->answer(received).dump();
      }
    }
    // The wait suspends this connection alone; others go on being served on the same thread.
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(co_await asio::this_coro::executor, reply.delay);
      auto [ignored] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      static_cast<void>(ignored);
    }
    http::response<http::string_body> response(static_cast<http::status>(reply.status), 11);
    response.set(http::field::content_type, "application/json");
    // set() replaces a header of the same name, so a reply can override the content type.
    for (const auto& [name, value] : reply.headers) response.set(name, value);
    response.body() = std::move(reply.body);
    // Derives Content-Length from the body, so it has to come after the body is in place.
    response.prepare_payload();
    response.keep_alive(request.keep_alive());
    auto [write_error, written] =
        co_await http::async_write(stream, response, asio::as_tuple(asio::use_awaitable));
    static_cast<void>(written);
    if (write_error || !request.keep_alive()) co_return;
  }
}

asio::awaitable<void> accept_loop(Coordination::State* state) {
  for (;;) {
    auto [error, socket] =
        co_await state->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    asio::co_spawn(state->io, serve(state, std::move(socket)), asio::detached);
  }
}

}  // namespace

// The order counts: the certificate is installed before a client can connect, port 0 lets the
// system choose, and the real port is known only after bind. The accept loop is spawned before the
// thread starts because run() returns at once when it has no work.
Coordination::Coordination() : state_(std::make_shared<State>()) {
  ca_file_ = files_.path() / "coordination-ca.pem";
  const TestAuthority authority(ca_file_);
  authority.serve(state_->tls.native_handle(), "coordination", "IP:127.0.0.1,DNS:localhost");
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->acceptor.open(endpoint.protocol());
  state_->acceptor.bind(endpoint);
  state_->acceptor.listen();
  port_ = state_->acceptor.local_endpoint().port();
  asio::co_spawn(state_->io, accept_loop(state_.get()), asio::detached);
  thread_ = std::thread([state = state_.get()] { state->io.run(); });
}

// Stopping makes run() return without waiting for open connections or delayed replies. The join
// must come before state_ is released, since the thread uses it through a raw pointer.
Coordination::~Coordination() {
  state_->io.stop();
  thread_.join();
}

std::map<std::string, std::optional<std::string>> Coordination::environment() const {
  return {{"VORLIN_COORDINATION_URL", url()}, {"VORLIN_EXTRA_CA_FILE", ca_file_.string()}};
}

void Coordination::install() const {
  ::setenv("VORLIN_COORDINATION_URL", url().c_str(), 1);
  ::setenv("VORLIN_EXTRA_CA_FILE", ca_file_.c_str(), 1);
}

// Applies to envelopes recorded from now on; one whose fault was already copied keeps the old one.
// An empty Fault brings back the service's own answers.
void Coordination::fault(Fault fault) {
  std::lock_guard lock(state_->mutex);
  state_->fault = std::move(fault);
}

void Coordination::repeat_requests(bool repeat) {
  std::lock_guard lock(state_->mutex);
  state_->repeat = repeat;
}

// The envelope skips check() and the received list. The fingerprint must be the lowercase hex that
// a poll's route carries, or no poll will find it.
void Coordination::queue_request(const std::string& fingerprint, nlohmann::json envelope) {
  std::lock_guard lock(state_->mutex);
  state_->pending[fingerprint].push_back(std::move(envelope));
}

std::vector<Coordination::Received> Coordination::received() const {
  std::lock_guard lock(state_->mutex);
  return state_->received;
}

std::vector<Coordination::Received> Coordination::received(const std::string& op) const {
  std::vector<Received> matching;
  // received() takes the lock and returns a copy, so this must not lock as well, and it may move
  // entries out.
  for (auto& entry : received()) {
    if (entry.op == op) matching.push_back(std::move(entry));
  }
  return matching;
}

// Counts from construction on, so envelopes that came before the call are included and may satisfy
// it at once. Returns false on timeout. Recording precedes the reply, so true does not mean that
// the sender has its answer.
bool Coordination::wait_for(const std::string& op, std::size_t count,
                            std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::count_if(state_->received.begin(), state_->received.end(),
                             [&](const Received& entry) { return entry.op == op; })) >= count;
  });
}

Coordination::Fault Coordination::always(Reply reply) {
  return [reply](const Received&) { return std::optional<Reply>(reply); };
}

Coordination::Reply Coordination::declined() {
  return Reply{200, R"({"ok":false})", {}, {}};
}

Coordination::Reply Coordination::text_ok() {
  return Reply{200, R"({"ok":"true"})", {}, {}};
}

// The body says ok even for a failing code, leaving the status as the only sign of the failure.
Coordination::Reply Coordination::status(unsigned code) {
  Reply reply{code, R"({"ok":true})", {}, {}};
  if (code >= 300 && code < 400) reply.headers.emplace_back("Location", "https://127.0.0.1:1/");
  return reply;
}

Coordination::Reply Coordination::sized(std::size_t bytes) {
  std::string body = R"({"ok":true,"pad":")";
  const std::string end = "\"}";
  // The fixed parts take 18 and 2 bytes, so 20 is the least possible and gives an empty pad;
  // sized(100) adds 80 letters.
  if (bytes < body.size() + end.size()) throw std::invalid_argument("reply too small");
  body.append(bytes - body.size() - end.size(), 'x');
  body += end;
  return Reply{200, std::move(body), {}, {}};
}

Coordination::Reply Coordination::slow(std::chrono::milliseconds delay) {
  return Reply{200, R"({"ok":true})", {}, delay};
}

// Used as a fault, this bypasses the pending queue, so requests waiting there remain for a later
// poll.
Coordination::Reply Coordination::messages(nlohmann::json entries) {
  return Reply{200, nlohmann::json{{"ok", true}, {"messages", std::move(entries)}}.dump(), {}, {}};
}

}  // namespace test
