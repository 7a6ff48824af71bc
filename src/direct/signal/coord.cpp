// The coordination service's client: one signed envelope per POST.
#include "direct/signal/coord.hpp"

#include <cstdlib>
#include <stop_token>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/http/status.hpp>

#include "core/crypto.hpp"
#include "core/fetch.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "direct/signal/lines.hpp"

namespace direct {
namespace {

namespace asio = boost::asio;

// Bytes of reply the HTTP client may accept; going over it surfaces as kTooLarge in fail.
constexpr std::size_t kReplyLimit = 131072;
constexpr std::size_t kSignatureReplyLimit = 1024;
constexpr auto kSignatureWait = std::chrono::seconds(10);

// An empty variable counts as unset, so callers never see an empty string.
std::optional<std::string> setting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// "<VORLIN_COORDINATION_URL>/api/direct"; a missing or unusable setting fails
// every send as a transport error.
std::string endpoint() {
  const auto base = setting("VORLIN_COORDINATION_URL");
  if (!base) throw Fault::http("No coordination service is configured", std::nullopt);
  const auto url = core::fetch::parse_url(*base);
  // User names and passwords in the address are refused along with other schemes, so the base used
  // below carries no credentials.
  if (!url || url->scheme != "https" || url->has_user || url->has_password) {
    throw Fault::http("The coordination service address is not an https URL", std::nullopt);
  }
  // Every trailing slash is dropped, so a base ending in "//" still yields a single slash before
  // "api".
  std::string text = *base;
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text + "/api/direct";
}

// The host application's signature over the text, through the line protocol.
asio::awaitable<std::string> host_signature(LineReader* signer, const std::string& text) {
  // The request line goes out before the reply is awaited; the host application answers with one
  // JSON line holding "signature".
  emit({{"event", "sign"}, {"message", text}});
  if (!signer) throw Error("No signing channel");
  auto read_reply = [signer] {
    return signer->read(kSignatureReplyLimit, kSignatureWait, "Invalid signing reply");
  };
  // The read waits in poll for up to ten seconds, so it runs through core::blocking instead of
  // holding up the executor's thread.
  const std::optional<std::string> line = co_await core::blocking(read_reply);
  // No line means that the input ended, whereas a host that is merely slow raises the reader's
  // deadline fault.
  if (!line) throw Error("Signing channel closed");
  const nlohmann::json reply = nlohmann::json::parse(*line);
  if (!reply.is_object()) throw Error("Signature unavailable");
  const auto signature = reply.find("signature");
  if (signature == reply.end() || !signature->is_string()) throw Error("Signature unavailable");
  co_return signature->get<std::string>();
}

// The HTTP client's failure as the coordination client reports it.
[[noreturn]] void fail(const core::fetch::Error& error) {
  using Kind = core::fetch::Error::Kind;
  switch (error.kind) {
    case Kind::kTooLarge:
      // An oversized reply is a plain Error, not a Fault: the service did answer, so this is not
      // reported as a transport failure.
      throw Error("Address exchange exceeded limit");
    case Kind::kTimeout:
      throw Fault::http_timeout(error.what());
    case Kind::kStatus:
      if (error.status) {
        // The reason phrase comes from the status number, not from the server. For 503 the message
        // ends in "(503 Service Unavailable)".
        const auto reason = boost::beast::http::obsolete_reason(
            static_cast<boost::beast::http::status>(*error.status));
        throw Fault::http("Address exchange is unavailable (" + std::to_string(*error.status) +
                              " " + std::string(reason.data(), reason.size()) + ")",
                          static_cast<std::uint16_t>(*error.status));
      }
      break;
    case Kind::kTransport:
      break;
  }
  throw Fault::http(error.what(), std::nullopt);
}

}  // namespace

std::shared_ptr<const core::fetch::Client> http() {
  core::fetch::Options options;
  options.user_agent = "vorlin";
  options.total_timeout = std::chrono::seconds(12);
  options.connect_timeout = std::chrono::seconds(5);
  if (const auto anchors = setting("VORLIN_EXTRA_CA_FILE")) {
    options.extra_anchors = core::fetch::read_anchors(*anchors);
  }
  return std::make_shared<const core::fetch::Client>(std::move(options));
}

// The signer stays null here; with a key present, send seals the envelope itself and never asks
// for a host signature.
Coord Coord::home(Grant grant, core::crypto::Key key) {
  Coord coord;
  coord.client = http();
  coord.grant = std::move(grant);
  coord.key = std::move(key);
  return coord;
}

asio::awaitable<nlohmann::json> Coord::send(std::string op, std::optional<std::string> session,
                                            nlohmann::json body) {
  // The grant is copied, so the same Coord can send again. The body is turned into text once, and
  // that text is both signed and posted.
  Envelope envelope = draft(grant, std::move(op), std::move(session), body.dump());
  if (key) {
    seal(envelope, *key);
  } else {
    envelope.signature = co_await host_signature(signer, signing_text(envelope));
  }

  // The exchange runs on the blocking pool; a cancellation of this task asks it
  // to stop, which curl notices within about a second.
  auto stop = std::make_shared<std::stop_source>();
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.slot().is_connected()) {
    // The handler shares ownership of the stop source, so it stays usable for as long as the slot
    // holds the handler.
    state.slot().assign([stop](asio::cancellation_type) { stop->request_stop(); });
  }
  // The lambda owns copies of all it needs and touches neither this Coord nor the envelope while
  // it runs. endpoint() is evaluated here, so an unusable setting throws before any request is
  // made.
  auto post = [client = client, address = endpoint(), text = to_json(envelope),
               token = stop->get_token()] {
    return client->post(address, {{"Content-Type", "application/json"}}, text, kReplyLimit, token);
  };
  std::string reply;
  try {
    reply = co_await core::blocking(post);
  } catch (const core::fetch::Error& error) {
    if (state.slot().is_connected()) state.slot().clear();
    fail(error);
  }
  // Taken out on success as on a fetch error, so a later cancellation does not reach the stop
  // source of a finished exchange.
  if (state.slot().is_connected()) state.slot().clear();
  nlohmann::json parsed = nlohmann::json::parse(reply);
  const auto ok = parsed.is_object() ? parsed.find("ok") : parsed.end();
  // Only a JSON true counts: a missing "ok", the number 1, the text "true" or a reply that is not
  // an object is declined.
  if (ok == parsed.end() || !ok->is_boolean() || !ok->get<bool>()) {
    throw Error("Address exchange declined");
  }
  co_return parsed;
}

}  // namespace direct
