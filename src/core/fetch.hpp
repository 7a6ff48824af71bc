#pragma once
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A small blocking HTTPS client for the outside services (run it on the blocking
// pool). HTTPS only, certificates verified, never a proxy, redirects followed only
// where the caller's rule allows, bodies capped while they stream in.
namespace core::fetch {

// The parts of an absolute URL as URL parsing produces them (host lower-cased).
struct Url {
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;  // the given port, or the scheme's default
  bool has_user = false;
  bool has_password = false;
};

// Nothing when the text is not an absolute URL.
std::optional<Url> parse_url(std::string_view text);

// A failed exchange. The kind says what failed: an answer outside 2xx (with its
// status), a body over the limit, the time limit passing, or any other failure
// to connect, secure or carry the exchange.
struct Error : std::runtime_error {
  enum class Kind { kStatus, kTooLarge, kTimeout, kTransport };
  Kind kind;
  std::optional<unsigned> status;
  Error(Kind error_kind, const std::string& text, std::optional<unsigned> http_status = {})
      : std::runtime_error(text), kind(error_kind), status(http_status) {}
};

struct Options {
  std::string user_agent;
  std::chrono::milliseconds total_timeout{12000};  // the whole redirect chain
  std::chrono::milliseconds connect_timeout{5000};
  std::size_t max_addresses = 5;               // addresses per chain, the first included
  std::function<bool(const Url&)> may_follow;  // redirect targets; none follows nothing
  // Test-only: every connection goes to this loopback "127.0.0.1:port", and this
  // CA file replaces the system's roots.
  std::optional<std::string> connect_to;
  std::optional<std::string> ca_file;
  // PEM text of trust anchors added to the system's roots.
  std::optional<std::string> extra_anchors;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

class Client {
 public:
  // Throws std::invalid_argument when the user agent is not a valid header value.
  explicit Client(Options options);

  // GET: the body of a 2xx answer at most `limit` bytes long. Throws Error: a
  // non-2xx answer (a redirect that may not be followed included) is kStatus, a
  // content-length or body over the limit kTooLarge, the total time limit passing
  // kTimeout, anything else kTransport.
  std::string get(const std::string& url, const Headers& headers, std::size_t limit) const;
  // POST of `body`: as get, with the answer's status in kStatus errors. A stop
  // request ends the exchange within about a second (kTransport).
  std::string post(const std::string& url, const Headers& headers, const std::string& body,
                   std::size_t limit, std::stop_token stop = {}) const;

 private:
  std::string exchange(const std::string& url, const Headers& headers, const std::string* body,
                       std::size_t limit, std::stop_token stop) const;

  // The open connections and TLS sessions that this client's exchanges (and its
  // copies') share, so that the next exchange with a host reuses the connection
  // instead of a new handshake and a new load of the trust store. Thread-safe.
  struct Shared;

  Options options_;
  std::shared_ptr<Shared> shared_;
};

// The PEM trust anchors in a file, checked to hold at least one certificate.
// Throws std::runtime_error when the file cannot be read or holds none.
std::string read_anchors(const std::string& path);

}  // namespace core::fetch
