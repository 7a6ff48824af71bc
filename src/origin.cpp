/*
 * Reduces a public address to scheme, host and port, and refuses anything but an absolute HTTPS
 * URI with a host.
 */
#include <stdexcept>

#include <boost/url/parse.hpp>

#include "auth.hpp"

namespace auth {

std::string validate_origin(std::string_view origin) {
  auto parsed = boost::urls::parse_absolute_uri(origin);
  if (!parsed || parsed->scheme() != "https" || parsed->host().empty()) {
    throw std::invalid_argument("Public origin must be an HTTPS origin such as https://music.example.com.");
  }
  std::string text = "https://" + std::string(parsed->host());
  // 443 is the HTTPS default and is dropped, while 8443 is kept; a path or query is not copied.
  if (parsed->has_port() && parsed->port() != "443") text += ":" + std::string(parsed->port());
  return text;
}

}  // namespace auth
