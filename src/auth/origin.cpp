// The check and normal form of a public origin. Browsers compare origins by the
// WHATWG URL standard, so the origin is parsed by that standard's rules for
// special schemes (host lower-cased and IDNA-mapped, IPv4 shorthand recognised,
// default port dropped) rather than by the looser generic URI grammar.
#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "auth/auth.hpp"
#include "core/text.hpp"

namespace auth {
namespace {

constexpr const char* kNotAnOrigin =
    "Use an HTTPS origin, such as https://music.example.com, with no path or credentials.";
constexpr const char* kAddressHost = "Use a DNS hostname for passkeys.";

// The URL parser's own failures.
constexpr const char* kRelative = "relative URL without a base";
constexpr const char* kEmptyHost = "empty host";
constexpr const char* kBadPort = "invalid port number";
constexpr const char* kBadIpv4 = "invalid IPv4 address";
constexpr const char* kBadIpv6 = "invalid IPv6 address";
constexpr const char* kBadIdna = "invalid international domain name";
constexpr const char* kBadDomainCharacter = "invalid domain character";

// Every rejection in the parser leaves through this exception, so the code after a failed check
// can rely on that check having passed.
[[noreturn]] void fail(const char* message) {
  throw std::invalid_argument(message);
}

// What parse_url learned about a URL. The strings are copies, since the cleaned text they are cut
// from is local to the parser.
struct Parsed {
  std::string scheme;
  bool special_authority = false;  // parsed below; false for schemes we only identify
  // Set only when something other than a lone ":" stands before the "@".
  bool credentials = false;
  // In ASCII after IDNA mapping; an IPv6 host keeps its brackets.
  std::string host;
  bool address_host = false;
  std::optional<std::string> port;  // absent or the scheme's default
  // At least "/" once the authority has been parsed, since normalize_path does not return an empty
  // string.
  std::string path;
  bool query = false;
  bool fragment = false;
};

// Doubles as the list of schemes that parse_url reads beyond the colon; nothing means the rest is
// left unparsed.
std::optional<unsigned> default_port(const std::string& scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_ascii_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Returns -1 for a character that is not a hex digit. ipv4_number uses it for decimal and octal
// too and compares the result with the radix.
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A "%" without two hex digits after it is copied as it stands: "%41" becomes "A", while "%4"
    // stays "%4". In a host, the leftover "%" is then refused by forbidden_in_domain.
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Gives at least one part, so back() is valid on the result. Empty parts are kept: "a..b" gives
// "a", "" and "b". The parts are views into the text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto next = text.find(separator, start);
    parts.push_back(
        text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start));
    if (next == std::string_view::npos) return parts;
    start = next + 1;
  }
}

// One part of an IPv4 address in decimal, octal (leading 0) or hex (0x); nothing
// when it is not a number. Saturates far above 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // The size tests let a single "0" stay decimal. "010" is octal 8, "0x10" is 16, and a bare "0x"
  // has no digits left and yields 0.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    // Also turns away "08", which has a leading zero but is not octal.
    if (digit < 0 || static_cast<unsigned>(digit) >= radix) return std::nullopt;
    // The cap keeps a long run of digits from wrapping round to a small, valid-looking value: 2^40
    // times 16 still fits in 64 bits, and once capped the value stays capped.
    value = std::min<std::uint64_t>(value * radix + static_cast<unsigned>(digit), 1ull << 40);
  }
  return value;
}

// Decides whether a host must be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_number(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const auto last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ipv4_number(last).has_value();
}

// Called only for hosts that end in a number: they are IPv4 addresses or invalid.
void check_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) fail(kBadIpv4);
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = ipv4_number(part);
    if (!number) fail(kBadIpv4);
    numbers.push_back(*number);
  }
  // Each part but the last stands for one byte.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) fail(kBadIpv4);
  }
  if (numbers.back() >= (1ull << (8 * (5 - numbers.size())))) fail(kBadIpv4);
}

// UTS #46 processing as the URL standard's "domain to ASCII" asks for it:
// non-transitional, bidi and joiner checks on, hyphen and length checks off.
std::string domain_to_ascii(const std::string& domain) {
  // Opened once, on first use, and shared by later calls. If opening fails, the null handle stays
  // and each later host is refused.
  static const std::unique_ptr<UIDNA, decltype(&uidna_close)> idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* handle = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    if (U_FAILURE(status)) handle = nullptr;
    return std::unique_ptr<UIDNA, decltype(&uidna_close)>(handle, &uidna_close);
  }();
  if (!idna) fail(kBadIdna);
  // The errors to overlook, which leaves hyphens, lengths and empty labels unchecked.
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Room for the growth that Punycode brings. Should it still be too small, ICU reports a failure
  // status and the host is refused, not cut short.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()),
                             out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // A length of 0 means that mapping left nothing of the name.
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || length <= 0) fail(kBadIdna);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

bool forbidden_in_domain(unsigned char c) {
  // Control characters, the space and DEL.
  if (c <= 0x20 || c == 0x7f) return true;
  return std::string_view("#/:<>?@[\\]^|%").find(static_cast<char>(c)) != std::string_view::npos;
}

void parse_host(std::string_view input, Parsed& url) {
  if (input.starts_with('[')) {
    if (!input.ends_with(']')) fail(kBadIpv6);
    // inet_pton wants the address without its brackets.
    const std::string inner(input.substr(1, input.size() - 2));
    in6_addr address{};
    // A "%" would introduce a zone identifier, which is refused whatever inet_pton makes of it.
    if (inner.find('%') != std::string::npos ||
        ::inet_pton(AF_INET6, inner.c_str(), &address) != 1) {
      fail(kBadIpv6);
    }
    url.host = std::string(input);
    url.address_host = true;
    return;
  }
  // Decoding and mapping come before the checks below, so those see the final characters: "a%2Fb"
  // becomes "a/b" and is refused for its slash, and full-width digits are plain digits by the time
  // ends_in_number looks.
  const std::string domain = domain_to_ascii(percent_decode(input));
  for (unsigned char c : domain) {
    if (forbidden_in_domain(c)) fail(kBadDomainCharacter);
  }
  if (ends_in_number(domain)) {
    check_ipv4(domain);
    url.address_host = true;
  }
  // An IPv4 host keeps its written form, so "127.1" is not expanded; address_host is what tells
  // validate_origin about it.
  url.host = domain;
}

// The path as the URL standard serialises it, enough to tell "/" from anything
// else: dot segments (also percent-encoded) are applied, other segments kept.
std::string normalize_path(std::string_view path) {
  // A backslash separates segments just as a slash does.
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) path.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < path.size() && path[end] != '/' && path[end] != '\\') ++end;
    const bool last = end == path.size();
    // Lower-cased for the comparison only, so that "%2E" matches; the segment itself is stored as
    // written.
    const std::string segment = core::ascii_lower(path.substr(start, end - start));
    const bool single = segment == "." || segment == "%2e";
    const bool dots =
        segment == ".." || segment == ".%2e" || segment == "%2e." || segment == "%2e%2e";
    if (dots) {
      // Going up from the root stays at the root.
      if (!segments.empty()) segments.pop_back();
      // A final dot segment leaves an empty one, the trailing slash: in "/a/.." the "a" is
      // dropped, the empty segment added, and the result is "/".
      if (last) segments.emplace_back();
    } else if (single) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(std::string(path.substr(start, end - start)));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) out += "/" + segment;
  return out;
}

// Cuts the text from the left: scheme, authority, path, then query and fragment. Broken syntax
// throws, while a well-formed URL that is no origin is returned for validate_origin to judge.
Parsed parse_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces are stripped; tabs and newlines
  // anywhere are removed.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string text;
  for (char c : raw) {
    if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
  }

  Parsed url;
  const auto colon = text.find(':');
  // A bare "music.example.com" fails here for want of a colon. With ":8443" added, the name reads
  // as a scheme and is returned below without a host.
  if (colon == std::string::npos || colon == 0 || !is_ascii_alpha(text[0])) fail(kRelative);
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    if (!(is_ascii_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) fail(kRelative);
  }
  url.scheme = core::ascii_lower(text.substr(0, colon));
  const auto port_default = default_port(url.scheme);
  // Other schemes can never be an HTTPS origin; their further syntax is not needed.
  if (!port_default) return url;
  url.special_authority = true;

  // A view into the local text. Any number of slashes may follow the colon, none included, so
  // "https:example.com" still finds its host.
  std::string_view rest = std::string_view(text).substr(colon + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  const auto authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);

  // The last "@" ends the credentials, so in "a@b@host" the host is "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    const auto credentials = authority.substr(0, at);
    url.credentials = !credentials.empty() && credentials != ":";
    authority.remove_prefix(at + 1);
    if (authority.empty()) fail(kEmptyHost);
  }
  // Colons inside brackets belong to an IPv6 address: "[::1]:8443" splits into the host "[::1]"
  // and the port "8443".
  std::size_t port_colon = std::string_view::npos;
  bool in_brackets = false;
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') in_brackets = true;
    if (authority[i] == ']') in_brackets = false;
    if (authority[i] == ':' && !in_brackets) {
      port_colon = i;
      break;
    }
  }
  const auto host = authority.substr(0, port_colon);
  if (host.empty()) fail(kEmptyHost);
  if (port_colon != std::string_view::npos) {
    const auto port = authority.substr(port_colon + 1);
    // A colon with nothing after it means the default port.
    if (!port.empty()) {
      if (port.find_first_not_of("0123456789") != std::string_view::npos) fail(kBadPort);
      unsigned long value = 0;
      for (char digit : port) {
        value = value * 10 + static_cast<unsigned long>(digit - '0');
        // Tested after every digit, so a long number is refused before it can overflow.
        if (value > 65535) fail(kBadPort);
      }
      // Rebuilt from the number, which drops leading zeros: "08443" becomes "8443", and "0443" is
      // the HTTPS default and is left out.
      if (value != *port_default) url.port = std::to_string(value);
    }
  }
  parse_host(host, url);

  const auto path_end = rest.find_first_of("?#");
  url.path = normalize_path(rest.substr(0, path_end));
  if (path_end != std::string_view::npos) {
    const auto hash = rest.find('#');
    // Only a "?" that comes before any "#" opens a query. A bare "?" or "#" counts too, even with
    // nothing after it.
    url.query = rest[path_end] == '?';
    url.fragment = hash != std::string_view::npos;
  }
  return url;
}

}  // namespace

std::string validate_origin(std::string_view origin) {
  const Parsed url = parse_url(origin);
  // The path of a URL without one is "/", so input with and without a final slash both pass.
  if (url.scheme != "https" || !url.special_authority || url.host.empty() || url.credentials ||
      url.query || url.fragment || url.path != "/") {
    fail(kNotAnOrigin);
  }
  // Asked last, so an address with a path or credentials is told about those first.
  if (url.address_host) fail(kAddressHost);
  // No final slash, which is how browsers write an origin.
  std::string text = "https://" + url.host;
  if (url.port) text += ":" + *url.port;
  return text;
}

}  // namespace auth
