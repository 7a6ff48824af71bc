#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

struct App;

// The local network: the ".local" host rule and the home TLS identity (the
// encrypted local listener that serves with it: lan/listener.hpp).
namespace lan {

// Whether `host` is a valid ".local" host name for the local-network origin.
bool valid_host(std::string_view host);

// The home TLS identity: an EC P-256 key and its self-signed certificate for the
// ".local" host, both as PEM.
struct Identity {
  std::string host;
  std::string certificate;
  std::string key;  // unencrypted PKCS #8
};

// A refusal of prepare(), with the text start-up and the callers show.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Loads "lan-identity.json" from the state directory, or creates it once when
// there is none, and checks it: the host it was made for, a key that matches its
// certificate, a certificate that has not expired. Blocking file and key work.
Identity prepare(const std::filesystem::path& state_dir, const std::string& host);

// The lowercase hex SHA-256 of the home certificate's DER when the configured
// public origin is a ".local" origin; nothing for any other origin. Throws
// core::ApiError: 400 when the stored identity belongs to another host, the
// internal error when the file cannot be read. Blocking; never creates the file.
std::optional<std::string> fingerprint(App& app);

}  // namespace lan
