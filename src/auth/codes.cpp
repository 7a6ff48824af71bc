// Enrollment codes and invitation links.
#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "auth/enroll.hpp"
#include "auth/handlers.hpp"
#include "core/crypto.hpp"
#include "core/descriptor.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"

namespace auth {
namespace {

using namespace std::chrono_literals;

constexpr auto kCodeLifetime = 600s;
// Codes past their lifetime do not count towards this limit, because make_code purges them before
// it compares.
constexpr std::size_t kCodeLimit = 8;
constexpr std::size_t kCertificateFileLimit = 1 << 20;

// Makes a code after the owner check; the answer is {"code", "expires_in", "origin"}.
nlohmann::json make_code(App& app, const core::http::Request& request) {
  admin(app, request);
  if (!app.security.webauthn()) throw core::bad(kNoRelyingParty);
  const std::string code = core::random();
  const auto now = Clock::now();
  auto codes = app.security.codes().lock();
  // An entry expiring exactly now is dropped, in line with consume_code, which needs an expiry
  // later than now. With eight entries of which three have expired, five remain and a new code is
  // accepted.
  std::erase_if(*codes, [now](const auto& entry) { return entry.second <= now; });
  if (codes->size() >= kCodeLimit) {
    throw core::bad("Use or wait for an existing enrollment code to expire.");
  }
  (*codes)[core::digest(code)] = now + kCodeLifetime;
  return {
      {"code", code}, {"expires_in", kCodeLifetime.count()}, {"origin", *app.security.origin()}};
}

// The fingerprint of the relay's certificate file; 400 when it cannot be read.
std::string relay_fingerprint(const std::string& path) {
  try {
    core::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file) throw std::runtime_error("unreadable");
    std::string pem;
    char buffer[8192];
    ssize_t got = 0;
    // The size is checked after each append, so the text can pass the limit by at most one buffer
    // before the throw. A read of 0 ends the file normally; a negative one is told apart below.
    while ((got = ::read(file.get(), buffer, sizeof buffer)) > 0) {
      pem.append(buffer, static_cast<std::size_t>(got));
      if (pem.size() > kCertificateFileLimit) throw std::runtime_error("too large");
    }
    if (got < 0) throw std::runtime_error("unreadable");
    // The digest covers the DER bytes, so the line wrapping of the PEM text does not change the
    // fingerprint.
    return core::digest(core::crypto::certificate_der(core::crypto::certificate_from_pem(pem)));
  } catch (const std::exception&) {
    throw core::bad("Could not read the configured home HTTPS certificate.");
  }
}

}  // namespace

// Lookup and removal share one hold of the lock, so of two simultaneous calls with the same code
// only one gets true. An expired code is removed as well, but answers false.
bool consume_code(Security& security, std::string_view code) {
  const auto now = Clock::now();
  auto codes = security.codes().lock();
  const auto entry = codes->find(core::digest(code));
  if (entry == codes->end()) return false;
  const bool live = entry->second > now;
  codes->erase(entry);
  return live;
}

Reply enrollment(std::shared_ptr<App> app, core::http::Request& request) {
  co_return core::http::json(make_code(*app, request));
}

Reply invitation(std::shared_ptr<App> app, core::http::Request& request,
                 HomeFingerprint home_fingerprint) {
  // The owner check runs inside make_code, before the configuration or a certificate is looked at.
  nlohmann::json answer = make_code(*app, request);
  const auto relay_certificate = app->config.with([](const Config& config) {
    std::optional<std::string> path;
    if (config.transport) path = config.transport->tls_cert.string();
    return path;
  });
  // Reading the certificate blocks, so it runs on the blocking pool; the lambda owns its copies
  // and a share of the app.
  auto find_fingerprint = [app, relay_certificate, home_fingerprint]() {
    return relay_certificate ? std::optional<std::string>(relay_fingerprint(*relay_certificate))
                             : home_fingerprint(*app);
  };
  const std::optional<std::string> fingerprint = co_await core::blocking(find_fingerprint);

  // Both values are lowercase hex, so the form encoding of the fragment escapes nothing.
  std::string url = *app->security.origin() + "/#vorlin-pair=" + answer["code"].get<std::string>();
  if (fingerprint) url += "&cert=" + *fingerprint;
  answer["certificate"] = fingerprint ? nlohmann::json(*fingerprint) : nlohmann::json(nullptr);
  answer["url"] = std::move(url);
  co_return core::http::json(answer);
}

}  // namespace auth
