/*
 * Turns the command line into an Args value, and converts a socket address to and from text.
 * Args::parse walks the words from left to right and stores what each option carries as it meets
 * it. The first word it can't accept ends the process through refuse, so a caller gets an Args
 * back only when the whole line was accepted. Help goes to standard output with status 0, a
 * refusal to standard error with status 2.
 */
#include "cli.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>

#include "core/http.hpp"

namespace {

constexpr const char* kUsage =
    "Usage: vorlin [OPTIONS]\n";

std::string usage_text(const std::string& program) {
  std::ostringstream out;
  out << "Usage: " << program << " [OPTIONS]\n\n"
      << "Options:\n"
      << "      --direct-client\n"
      << "      --ice-probe\n"
      << "      --state <STATE>\n"
      << "      --listen <LISTEN>              [default: 127.0.0.1:19473]\n"
      << "      --root <ROOT>\n"
      << "      --enable-heos\n"
      << "      --local-only\n"
      << "      --video-root <VIDEO_ROOT>\n"
      << "      --public-origin <PUBLIC_ORIGIN>\n"
      << "      --lan-host <LAN_HOST>\n"
      << "      --photo-root <PHOTO_ROOT>\n"
      << "      --file-root <FILE_ROOT>\n"
      << "  -h, --help                         Print help\n";
  return out.str();
}

// Being noreturn matters to the callers: Args::parse dereferences its optional endpoint right
// after the check that ends here.
[[noreturn]] void refuse(const std::string& program, const std::string& message) {
  std::cerr << "error: " << message << "\n\nUsage: " << program << " [OPTIONS]\n\n"
            << "For more information, try '--help'.\n";
  std::exit(2);
}

std::optional<boost::asio::ip::tcp::endpoint> parse_endpoint(const std::string& text) {
  boost::system::error_code error;
  std::string host;
  std::string port;
  if (!text.empty() && text.front() == '[') {
    // In [::1]:19473 the closing pair is at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    auto address = boost::asio::ip::make_address_v6(host, error);
    if (error) return std::nullopt;
    // With one to five digits and nothing else, stoul can't throw. 99999 passes this test and is
    // caught by the range check below; port 0 is accepted.
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const unsigned long number = std::stoul(port);
    if (number > 65535) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  host = text.substr(0, colon);
  port = text.substr(colon + 1);
  auto address = boost::asio::ip::make_address_v4(host, error);
  if (error) return std::nullopt;
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, static_cast<unsigned short>(number));
}

}  // namespace

// IPv6 text has colons of its own, so it gets the brackets that parse_endpoint looks for: ::1 with
// port 80 becomes [::1]:80.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
  }
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

Args Args::parse(int argc, char** argv) {
  const std::string program = argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "vorlin";
  (void)kUsage;
  Args args;
  // One marker for each option that may occur once. The root options have none, since they may be
  // repeated and append in the order given.
  bool seen_state = false, seen_listen = false, seen_origin = false, seen_host = false;
  bool seen_direct = false, seen_probe = false, seen_heos = false, seen_local = false;
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    if (word == "-h" || word == "--help") {
      std::cout << usage_text(program);
      std::exit(0);
    }
    if (!word.starts_with("--")) refuse(program, "unexpected argument '" + word + "' found");
    std::optional<std::string> inline_value;
    // Only the first equals sign splits, so --root=/a=b gives the value /a=b.
    if (auto equals = word.find('='); equals != std::string::npos) {
      inline_value = word.substr(equals + 1);
      word = word.substr(0, equals);
    }
    auto flag = [&](bool& seen, bool& target) {
      if (inline_value) refuse(program, "unexpected value '" + *inline_value + "' for '" + word + "' found; no more were expected");
      if (seen) refuse(program, "the argument '" + word + "' cannot be used multiple times");
      seen = true;
      target = true;
    };
    // Without an inline value this takes the next word, whatever it looks like, and moves i past
    // it. It must therefore run at most once per option, or it would swallow the following one. An
    // empty value is refused in both forms.
    auto value = [&]() -> std::string {
      std::string text;
      if (inline_value) {
        text = *inline_value;
      } else {
        if (i + 1 >= argc) refuse(program, "a value is required for '" + word + "' but none was supplied");
        text = argv[++i];
      }
      if (text.empty()) refuse(program, "a value is required for '" + word + "' but none was supplied");
      return text;
    };
    // Runs before value(), so a repeated option is reported as such even when its value is missing
    // too.
    auto once = [&](bool& seen) {
      if (seen) refuse(program, "the argument '" + word + "' cannot be used multiple times");
      seen = true;
    };
    auto utf8_text = [&]() {
      std::string text = value();
      if (!core::http::valid_utf8(text)) refuse(program, "invalid UTF-8 was detected in '" + word + "'");
      return text;
    };
    if (word == "--direct-client") flag(seen_direct, args.direct_client);
    else if (word == "--ice-probe") flag(seen_probe, args.ice_probe);
    else if (word == "--enable-heos") flag(seen_heos, args.enable_heos);
    else if (word == "--local-only") flag(seen_local, args.local_only);
    else if (word == "--state") { once(seen_state); args.state = value(); }
    else if (word == "--listen") {
      once(seen_listen);
      const std::string text = value();
      auto endpoint = parse_endpoint(text);
      if (!endpoint) refuse(program, "invalid value '" + text + "' for '--listen <LISTEN>': invalid socket address syntax");
      args.listen = *endpoint;
    }
    else if (word == "--root") args.root.push_back(value());
    else if (word == "--video-root") args.video_root.push_back(value());
    else if (word == "--photo-root") args.photo_root.push_back(value());
    else if (word == "--file-root") args.file_root.push_back(value());
    else if (word == "--public-origin") { once(seen_origin); args.public_origin = utf8_text(); }
    else if (word == "--lan-host") { once(seen_host); args.lan_host = utf8_text(); }
    else refuse(program, "unexpected argument '" + word + "' found");
  }
  return args;
}
