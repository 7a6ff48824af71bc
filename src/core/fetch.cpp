/*
 * Performs blocking HTTPS requests with libcurl and follows redirects itself, one curl transfer
 * per address. Both get and post run Client::exchange, which builds the header list once and then
 * loops: each round makes a new easy handle and a new Exchange, lets the callbacks fill that
 * Exchange, and reads their verdict before curl's result code. A redirect that may_follow accepts
 * replaces the address and starts the next round under the same deadline. Connections, TLS
 * sessions and DNS entries outlive the rounds in Client::Shared, which copies of a client hold
 * together.
 */
#include "core/fetch.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace core::fetch {
namespace {

void global_init() {
  // However many clients are built, and from however many threads, curl's process-wide setup runs
  // once.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using List = std::unique_ptr<curl_slist, ListDeleter>;

// curl_url_get hands over memory that must go back through curl_free, so the part is copied first.
// An absent part, such as the user in a URL without one, comes back as nothing rather than as an
// empty string.
std::optional<std::string> url_part(CURLU* handle, CURLUPart part, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(handle, part, &value, flags) != CURLUE_OK || value == nullptr)
    return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

// Accepts tab and the bytes from 0x20 up except 0x7f. CR and LF are thereby refused; a line break
// inside a value would otherwise begin a header of its own. The unsigned cast matters where char
// is signed: a byte such as 0xe9 would be negative there and fail the range test.
bool valid_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7f);
  });
}

// The state of one exchange, filled by curl's callbacks.
struct Exchange {
  std::size_t limit = 0;
  long status = 0;
  // Stays empty when the header is absent or not a plain decimal number; the count in on_body then
  // enforces the limit alone.
  std::optional<std::uint64_t> content_length;
  std::optional<std::string> location;
  std::string body;
  std::optional<Error::Kind> stopped;  // why a callback ended the transfer
  std::stop_token stop;
  // Borrowed from the client's options, which must outlive the transfer; null when there are no
  // extra anchors.
  const std::string* anchors = nullptr;
  // Carries an exception's text out of on_tls_context, since no exception may pass through curl's
  // C code.
  std::optional<std::string> anchor_error;
};

// Called once the exchange's progress moves, and about once a second while it
// waits: a non-zero answer ends the transfer.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* exchange = static_cast<Exchange*>(user);
  return exchange->stop.stop_requested() ? 1 : 0;
}

// Adds the extra trust anchors to the roots curl loaded into the TLS context.
CURLcode on_tls_context(CURL*, void* context, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  try {
    crypto::trust(static_cast<ssl_ctx_st*>(context),
                  crypto::certificates_from_pem(*exchange->anchors));
  } catch (const std::exception& error) {
    exchange->anchor_error = error.what();
    return CURLE_SSL_CERTPROBLEM;
  }
  return CURLE_OK;
}

// Only the text is lowered, so the prefix must be given in lower case.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  return ascii_lower(text.substr(0, prefix.size())) == prefix;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Sees every header line of every answer in the exchange. At the end of a final
// answer's headers it stops the transfer early when the status is not a success or
// the announced length is over the limit, so no such body is ever read.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  const std::string_view line(data, length);
  // A status line opens a new answer, so whatever an earlier one (an interim 103, say) left behind
  // is cleared. From "HTTP/1.1 200 OK" the number is read after the first space up to the next
  // non-digit, giving 200; a line without a readable number leaves the status at 0.
  if (line.starts_with("HTTP/")) {
    exchange->status = 0;
    exchange->content_length.reset();
    exchange->location.reset();
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      long status = 0;
      const char* first = line.data() + space + 1;
      std::from_chars(first, line.data() + line.size(), status);
      exchange->status = status;
    }
    return length;
  }
  if (starts_with_ignoring_case(line, "content-length:")) {
    const std::string_view value = trimmed(line.substr(15));
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
    // The whole value must be digits: "12x", or a number too large for 64 bits, is not recorded.
    if (error == std::errc() && end == value.data() + value.size())
      exchange->content_length = number;
    return length;
  }
  if (starts_with_ignoring_case(line, "location:")) {
    exchange->location = std::string(trimmed(line.substr(9)));
    return length;
  }
  // The blank line ends one answer's headers. Interim answers below 200 pass through, because the
  // final one is still to come.
  if (trimmed(line).empty() && exchange->status >= 200) {
    if (exchange->status > 299) {
      // Returning 0 for a line that is not empty makes curl give up with a general write error, so
      // the real reason is kept here for exchange to read.
      exchange->stopped = Error::Kind::kStatus;
      return 0;
    }
    if (exchange->content_length && *exchange->content_length > exchange->limit) {
      exchange->stopped = Error::Kind::kTooLarge;
      return 0;
    }
  }
  return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* exchange = static_cast<Exchange*>(user);
  const std::size_t length = size * count;
  // Tested before the append, so the body never grows past the limit. With a limit of 10 and 8
  // bytes held, 2 more fit exactly, while 3 more make 11 and end the transfer.
  if (exchange->body.size() + length > exchange->limit) {
    exchange->stopped = Error::Kind::kTooLarge;
    return 0;
  }
  exchange->body.append(data, length);
  return length;
}

// The absolute address a Location value names, resolved against the current one.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  // With the base already set, curl resolves this value against it: "/b" keeps the base's scheme
  // and host and replaces its path, while an absolute address replaces everything. The flag lets
  // schemes unknown to curl parse too, leaving the decision to may_follow and to the https-only
  // transfer.
  if (curl_url_set(handle.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  return url_part(handle.get(), CURLUPART_URL);
}

}  // namespace

// Wraps curl's share handle with one mutex for each kind of shared data, indexed by curl's own
// constant, because curl leaves the locking to its user. The constructor registers this object's
// address for the callbacks, so the object must stay where it was built; the deleted copy
// operations also rule out moves.
struct Client::Shared {
  std::mutex locks[CURL_LOCK_DATA_LAST];
  CURLSH* handle = curl_share_init();

  Shared() {
    if (!handle) return;
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  }
  ~Shared() {
    // A destructor's body runs before the members are destroyed, so the mutexes still exist if
    // curl locks them during the cleanup.
    if (handle) curl_share_cleanup(handle);
  }
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->locks[data].unlock();
  }
};

std::optional<Url> parse_url(std::string_view text) {
  UrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  // curl reads a C string and would stop at an embedded NUL, so a shorter address than the given
  // one would be parsed.
  if (owned.find('\0') != std::string::npos) return std::nullopt;
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return std::nullopt;
  }
  Url url;
  url.scheme = ascii_lower(url_part(handle.get(), CURLUPART_SCHEME).value_or(""));
  url.host = ascii_lower(url_part(handle.get(), CURLUPART_HOST).value_or(""));
  // The flag fills in the scheme's usual port, such as 443 for https, when the URL names none.
  // When curl knows no port for the scheme, url.port stays 0.
  const auto port = url_part(handle.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (port) {
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    if (error != std::errc() || end != port->data() + port->size() || number > 65535) {
      return std::nullopt;
    }
    url.port = static_cast<std::uint16_t>(number);
  }
  const auto user = url_part(handle.get(), CURLUPART_USER);
  const auto password = url_part(handle.get(), CURLUPART_PASSWORD);
  url.has_user = user && !user->empty();
  url.has_password = password && !password->empty();
  if (url.scheme.empty() || url.host.empty()) return std::nullopt;
  return url;
}

Client::Client(Options options) : options_(std::move(options)) {
  if (!valid_header_value(options_.user_agent)) {
    throw std::invalid_argument("The user agent is not a valid header value");
  }
  // Must come before Shared is built, whose construction already calls into curl.
  global_init();
  shared_ = std::make_shared<Shared>();
}

std::string read_anchors(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  // Inserting an empty buffer sets the stream's fail bit, so an empty file is reported here as
  // unreadable, not below as holding no certificate.
  if (!file || !(text << file.rdbuf())) {
    throw std::runtime_error("The extra trust anchors cannot be read: " + path);
  }
  if (crypto::certificates_from_pem(text.str()).empty()) {
    throw std::runtime_error("The extra trust anchors hold no certificate: " + path);
  }
  return text.str();
}

std::string Client::get(const std::string& url, const Headers& headers, std::size_t limit) const {
  // The null body selects GET, and a default stop token can never be triggered, so exchange leaves
  // the progress callback off.
  return exchange(url, headers, nullptr, limit, {});
}

std::string Client::post(const std::string& url, const Headers& headers, const std::string& body,
                         std::size_t limit, std::stop_token stop) const {
  // The body's address is passed even when the body is empty, so an empty body is still sent as a
  // POST.
  return exchange(url, headers, &body, limit, std::move(stop));
}

std::string Client::exchange(const std::string& url, const Headers& headers,
                             const std::string* body, std::size_t limit,
                             std::stop_token stop) const {
  using Clock = std::chrono::steady_clock;
  // One deadline covers all redirects. With 12000 ms in total and 9000 ms spent on the first
  // address, the second gets 3000 ms, and its connect limit becomes the smaller of 3000 and 5000.
  const auto deadline = Clock::now() + options_.total_timeout;
  std::string address = url;
  std::size_t requested = 0;

  List header_list;
  for (const auto& [name, value] : headers) {
    if (!valid_header_value(value)) throw Error(Error::Kind::kTransport, "Invalid header value");
    // On failure curl returns null and leaves the old list intact, still owned by header_list. On
    // success the result contains the old nodes, so ownership is released before the reset, which
    // would otherwise free them.
    curl_slist* grown = curl_slist_append(header_list.get(), (name + ": " + value).c_str());
    if (!grown) throw Error(Error::Kind::kTransport, "Out of memory");
    static_cast<void>(header_list.release());
    header_list.reset(grown);
  }
  List connect_to;
  if (options_.connect_to) {
    // An entry reads host:port:connect-host:connect-port; the two empty leading fields match every
    // host and port.
    curl_slist* list = curl_slist_append(nullptr, ("::" + *options_.connect_to).c_str());
    if (!list) throw Error(Error::Kind::kTransport, "Out of memory");
    connect_to.reset(list);
  }

  for (;;) {
    ++requested;
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // curl takes a timeout of 0 as no limit, so a spent deadline has to fail before it is passed
    // on. Less than one millisecond left counts as spent.
    if (remaining.count() <= 0) throw Error(Error::Kind::kTimeout, "Timeout was reached");

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) throw Error(Error::Kind::kTransport, "Could not start a request");
    CURL* handle = easy.get();
    // Without a share handle each exchange simply opens its own connection.
    if (shared_->handle) curl_easy_setopt(handle, CURLOPT_SHARE, shared_->handle);
    Exchange exchange;
    exchange.limit = limit;
    exchange.stop = stop;
    curl_easy_setopt(handle, CURLOPT_URL, address.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // curl must not follow by itself, since each target has to pass may_follow first.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy turns proxies off, whatever the environment says.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    if (options_.ca_file) curl_easy_setopt(handle, CURLOPT_CAINFO, options_.ca_file->c_str());
    if (options_.extra_anchors) {
      exchange.anchors = &*options_.extra_anchors;
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_FUNCTION, on_tls_context);
      curl_easy_setopt(handle, CURLOPT_SSL_CTX_DATA, &exchange);
    }
    if (body) {
      curl_easy_setopt(handle, CURLOPT_POST, 1L);
      // curl keeps only the pointer, so the body must live until the transfer returns. The
      // explicit size lets it contain NUL bytes.
      curl_easy_setopt(handle, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    if (stop.stop_possible()) {
      curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, on_progress);
      curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &exchange);
    }
    if (connect_to) curl_easy_setopt(handle, CURLOPT_CONNECT_TO, connect_to.get());
    // Keeps curl from using signals for its time limits, which does not suit a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(remaining, options_.connect_timeout).count()));
    curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &exchange);

    const CURLcode result = curl_easy_perform(handle);
    // The callbacks' verdict is read before curl's result, which would show only a write error for
    // a transfer they ended.
    if (exchange.stopped == Error::Kind::kTooLarge) {
      throw Error(Error::Kind::kTooLarge, "The answer is over the size limit");
    }
    if (exchange.stopped == Error::Kind::kStatus || (result == CURLE_OK && exchange.status > 299)) {
      const bool redirect = exchange.status >= 300 && exchange.status <= 399;
      // With the default of 5 addresses, up to four redirects are followed: the fifth request
      // finds 5 < 5 false. A redirect without a Location, without a rule or refused by the rule
      // likewise ends as a status error below.
      if (redirect && exchange.location && requested < options_.max_addresses &&
          options_.may_follow) {
        const auto target = resolve(address, *exchange.location);
        const auto parsed = target ? parse_url(*target) : std::nullopt;
        if (parsed && options_.may_follow(*parsed)) {
          // The next round repeats the same method, headers and body at this address, so
          // may_follow also decides who may receive them.
          address = *target;
          continue;
        }
      }
      throw Error(Error::Kind::kStatus, "HTTP status " + std::to_string(exchange.status),
                  static_cast<unsigned>(exchange.status));
    }
    // Comes before the result checks so that the anchors' own message is reported instead of
    // curl's general certificate error.
    if (exchange.anchor_error) throw Error(Error::Kind::kTransport, *exchange.anchor_error);
    if (result == CURLE_OPERATION_TIMEDOUT) {
      throw Error(Error::Kind::kTimeout, curl_easy_strerror(result));
    }
    if (result == CURLE_ABORTED_BY_CALLBACK) {
      throw Error(Error::Kind::kTransport, "The request was cancelled");
    }
    if (result != CURLE_OK) throw Error(Error::Kind::kTransport, curl_easy_strerror(result));
    if (exchange.status < 200) throw Error(Error::Kind::kStatus, "No final answer");
    return std::move(exchange.body);
  }
}

}  // namespace core::fetch
