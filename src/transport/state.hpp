#pragma once
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace transport {

// A refusal of the relay settings or of the relay's start, with the text the
// owner sees.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The integrated relay's settings, kept in the configuration under "transport".
// A plain value: copying it is the field-by-field clone.
struct Settings {
  std::string relay;  // "user@host", the ssh destination
  std::filesystem::path ssh_key;
  std::filesystem::path tls_cert;
  std::filesystem::path tls_key;
  std::optional<std::filesystem::path> client_ca;

  // The relay text, then the key, certificate and CA files, in that order; the
  // first failing rule throws transport::Error with its message. Reads file
  // metadata only, never a file's content: blocking, but never stalled by a FIFO.
  void validate() const;
};

}  // namespace transport
