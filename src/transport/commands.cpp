// The relay children's command lines and the proxy's configuration text. Pure:
// nothing here touches the file system or the process.
#include <boost/url/parse.hpp>

#include "transport/transport.hpp"

namespace transport {
namespace {

// The proxy's configuration up to the TLS protocols, the client-certificate
// block, and the rest. Indented in steps of 4 spaces; every line ends with a line
// feed.
constexpr std::string_view kHead =
    R"(# Run this on the HOME Mac. HTTPS terminates here, after the opaque TCP relay.
# Supply VORLIN_DOMAIN, VORLIN_TLS_CERT, and VORLIN_TLS_KEY in the process environment.
{
    admin off
    auto_https off
    servers {
        protocols h1 h2
    }
}
https://{$VORLIN_DOMAIN}:19475 {
    bind 127.0.0.1
    tls {$VORLIN_TLS_CERT} {$VORLIN_TLS_KEY} {
        protocols tls1.2 tls1.3
)";
constexpr std::string_view kClientAuth = R"(        client_auth {
            mode require_and_verify
            trust_pool file {$VORLIN_CLIENT_CA}
        }
)";
constexpr std::string_view kTail = R"(    }
    header {
        Strict-Transport-Security "max-age=31536000"
        Referrer-Policy "no-referrer"
        -Server
    }
    reverse_proxy 127.0.0.1:19476 {
        header_up Host {$VORLIN_DOMAIN}
        header_up X-Forwarded-Proto https
        header_up -X-Vorlin-Local-Key
    }
}
)";

}  // namespace

Address origin_address(std::string_view origin) {
  Address address;
  const auto url = boost::urls::parse_absolute_uri(origin);
  if (!url) return address;
  address.host = std::string(url->encoded_host());
  if (url->has_port()) address.port = url->port_number();
  return address;
}

std::string caddyfile(bool client_ca) {
  std::string text(kHead);
  if (client_ca) text += kClientAuth;
  text += kTail;
  return text;
}

Command proxy_command(const std::filesystem::path& caddy, const std::filesystem::path& config_file,
                      const std::string& domain, const Settings& settings) {
  Command command{caddy, {"run", "--config", config_file.string()}, {}};
  command.environment = {{"VORLIN_DOMAIN", domain},
                         {"VORLIN_TLS_CERT", settings.tls_cert.string()},
                         {"VORLIN_TLS_KEY", settings.tls_key.string()}};
  if (settings.client_ca) command.environment.emplace_back("VORLIN_CLIENT_CA", *settings.client_ca);
  return command;
}

Command tunnel_command(const std::filesystem::path& ssh, const Settings& settings) {
  // The relay text comes last, after every option: validation refuses a leading
  // "-", so ssh can never take it for one.
  return Command{ssh,
                 {"-N",          "-T",
                  "-i",          settings.ssh_key.string(),
                  "-o",          "BatchMode=yes",
                  "-o",          "IdentitiesOnly=yes",
                  "-o",          "StrictHostKeyChecking=yes",
                  "-o",          "ExitOnForwardFailure=yes",
                  "-o",          "ServerAliveInterval=20",
                  "-o",          "ServerAliveCountMax=3",
                  "-o",          "ConnectTimeout=15",
                  "-o",          "ForwardAgent=no",
                  "-R",          "127.0.0.1:19475:127.0.0.1:19475",
                  settings.relay},
                 {}};
}

}  // namespace transport
