#pragma once
// Test support: a certificate authority made at test time and the server
// certificates it signs, for the HTTPS stand-ins of outside services.
#include <filesystem>
#include <memory>
#include <string>

struct ssl_ctx_st;

namespace test {

class TestAuthority {
 public:
  // A fresh P-256 CA; its certificate is written as PEM to `ca_file`.
  explicit TestAuthority(std::filesystem::path ca_file);
  ~TestAuthority();
  TestAuthority(const TestAuthority&) = delete;
  TestAuthority& operator=(const TestAuthority&) = delete;

  const std::filesystem::path& ca_file() const { return ca_file_; }
  // Loads a new server certificate signed by this CA, and its key, into a TLS
  // server context. `names` is the subjectAltName value ("DNS:a,IP:127.0.0.1").
  void serve(ssl_ctx_st* context, const std::string& common_name, const std::string& names) const;
  // Writes a new server certificate signed by this CA and its key (mode 0600) as
  // PEM files, for servers that read their certificate from files.
  void issue(const std::filesystem::path& certificate_file, const std::filesystem::path& key_file,
             const std::string& common_name, const std::string& names) const;

  struct Keys;

 private:
  std::unique_ptr<Keys> keys_;
  std::filesystem::path ca_file_;
};

}  // namespace test
