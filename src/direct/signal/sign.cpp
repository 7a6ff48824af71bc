// Signatures and the home identity that makes them.
#include <boost/url/parse.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/direct.hpp"
#include "lan/lan.hpp"

namespace direct {
namespace {

// Counted in hex characters, so at most 80 bytes are decoded.
constexpr std::size_t kSignatureTextLimit = 160;

}  // namespace

std::string sign(const core::crypto::Key& key, std::string_view text) {
  return core::hex(core::crypto::sign_sha256(key, text));
}

void verify(const core::crypto::Key& key, std::string_view text, std::string_view signature) {
  // These checks must precede the decoding below, which dereferences the result of from_hex
  // directly.
  if (signature.size() > kSignatureTextLimit || signature.size() % 2 != 0 ||
      !core::lowercase_hex(signature)) {
    throw Error("Invalid signature");
  }
  if (!core::crypto::verify_sha256(key, text, *core::crypto::from_hex(signature))) {
    throw Error("Signature rejected");
  }
}

lan::Identity identity(App& app) {
  const auto& origin = app.security.origin();
  if (!origin) throw Error("Home identity is unavailable");
  const auto url = boost::urls::parse_absolute_uri(*origin);
  if (!url) throw Error(url.error().message());
  // Only the host of the origin goes to prepare; its scheme and port play no part.
  const std::string host(url->encoded_host());
  if (host.empty()) throw Error("No home hostname");
  return lan::prepare(app.state_dir, host);
}

// Signer and verifier must build the same bytes, so a changed order, separator or placeholder
// makes existing signatures fail.
std::string canonical(std::string_view fingerprint, std::string_view role,
                      const std::optional<std::string>& device, const Envelope& envelope) {
  std::string text = "tamorix-direct-signal-v1\n";
  text.append(fingerprint).append("\n");
  text.append(role).append("\n");
  // The dash keeps the line in place when there is no device, so the later fields do not move up.
  text.append(device ? *device : "-").append("\n");
  text.append(envelope.op).append("\n");
  // The session line is the UUID's lowercase hyphenated form, whatever spelling
  // the envelope carried.
  if (envelope.session) {
    text.append(normalize_uuid(*envelope.session).value_or(*envelope.session)).append("\n");
  } else {
    text.append("-\n");
  }
  text.append(std::to_string(envelope.issued)).append("\n");
  text.append(envelope.nonce).append("\n");
  // The body enters only as its digest, so its length and line breaks do not affect the layout. No
  // line feed follows.
  text.append(core::digest(envelope.body));
  return text;
}

}  // namespace direct
