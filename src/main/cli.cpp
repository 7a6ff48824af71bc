/*
 * Parses the command line into Args from one table of options, which also produces the help text.
 * Args::parse() takes each word, splits off a value attached with "=", finds the option in the
 * table, fetches a value where the kind needs one, and stores it in the matching field. A bad word
 * ends the process through refuse() at once, so a returned Args has passed these checks.
 * endpoint_text() writes an address in the form the parser accepts.
 */
#include "main/cli.hpp"

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

#include "core/http/message.hpp"
#include "core/text.hpp"

namespace {

// Decides how parse() treats an option: a flag takes no value, an address must parse as an IP
// endpoint, text must be valid UTF-8, and a path is stored without a check.
enum class Kind { kFlag, kPath, kAddress, kText };

struct Option {
  const char* name;
  const char* value_name;  // empty for a flag
  Kind kind;
  bool repeatable;
  const char* description;  // one line of the help text
};

// In the order of the fields of Args, which is also the order of the help text.
constexpr Option kOptions[] = {
    {"--direct-client", "", Kind::kFlag, false,
     "Run the native remote client instead of the server"},
    {"--ice-probe", "", Kind::kFlag, false,
     "Run the connection (ICE) probe client instead of the server"},
    {"--state", "STATE", Kind::kPath, false,
     "State directory: configuration, password, database and caches"},
    {"--listen", "LISTEN", Kind::kAddress, false,
     "Loopback address of the web client and management listener"},
    {"--root", "ROOT", Kind::kPath, true, "Add a music folder (repeat for more)"},
    {"--enable-heos", "", Kind::kFlag, false,
     "Enable casting to HEOS speakers (media listener on port 19474)"},
    {"--local-only", "", Kind::kFlag, false,
     "Serve this machine only: no remote access, relay or LAN listener"},
    {"--video-root", "VIDEO_ROOT", Kind::kPath, true, "Add a movie folder (repeat for more)"},
    {"--public-origin", "PUBLIC_ORIGIN", Kind::kText, false,
     "Public HTTPS origin for remote sign-in with passkeys"},
    {"--lan-host", "LAN_HOST", Kind::kText, false,
     "This machine's \".local\" host name for the local-network origin"},
    {"--photo-root", "PHOTO_ROOT", Kind::kPath, true,
     "Add a photo folder, shown read-only (repeat for more)"},
    {"--file-root", "FILE_ROOT", Kind::kPath, true, "Add a folder of files (repeat for more)"},
};
constexpr std::size_t kOptionCount = std::size(kOptions);

std::string label(const Option& option) {
  std::string text = option.name;
  if (option.kind != Kind::kFlag) text += std::string(" <") + option.value_name + ">";
  return text;
}

std::string help_text(const std::string& program) {
  std::ostringstream out;
  out << "Usage: " << program << " [OPTIONS]\n\nOptions:\n";
  for (const auto& option : kOptions) {
    std::string line = "      " + label(option);
    // Descriptions start at column 40, or two spaces after a longer label. The longest label,
    // "--public-origin <PUBLIC_ORIGIN>", ends at 37 with its indent, so it still fits.
    line.resize(std::max<std::size_t>(line.size() + 2, 40), ' ');
    line += option.description;
    if (std::string_view(option.name) == "--listen") line += " [default: 127.0.0.1:19473]";
    out << line << "\n";
  }
  out << "  -h, --help                            Print help\n";
  return out.str();
}

// Never returns, which is why callers go on to use an index or an optional without a further
// check.
[[noreturn]] void refuse(const std::string& program, const std::string& message) {
  std::cerr << "error: " << message << "\n\nUsage: " << program << " [OPTIONS]\n\n"
            << "For more information, try '--help'.\n";
  std::exit(2);
}

std::optional<unsigned short> parse_port(std::string_view text) {
  // Admitting digits only also rules out signs and spaces, and makes the subtraction of '0' below
  // valid.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  unsigned long number = 0;
  for (char digit : text) {
    number = number * 10 + static_cast<unsigned long>(digit - '0');
    // Checked after every digit, so a long string of digits cannot overflow the number: "70000" is
    // refused at its fifth digit. Port 0 and leading zeros pass.
    if (number > 65535) return std::nullopt;
  }
  return static_cast<unsigned short>(number);
}

// An IP socket address: "a.b.c.d:port" or "[v6]:port"; never a host name.
std::optional<boost::asio::ip::tcp::endpoint> parse_endpoint(const std::string& text) {
  boost::system::error_code error;
  if (text.starts_with('[')) {
    // For "[::1]:19473" the "]:" is at index 4, so the address is the 3 characters from index 1
    // and the port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string::npos) return std::nullopt;
    const auto address = boost::asio::ip::make_address_v6(text.substr(1, close - 1), error);
    const auto port = parse_port(std::string_view(text).substr(close + 2));
    if (error || !port) return std::nullopt;
    return boost::asio::ip::tcp::endpoint(address, *port);
  }
  // An IPv6 address without brackets ends up here and fails: "::1:80" splits into "::1" and "80",
  // and "::1" is no IPv4 address.
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  const auto address = boost::asio::ip::make_address_v4(text.substr(0, colon), error);
  const auto port = parse_port(std::string_view(text).substr(colon + 1));
  if (error || !port) return std::nullopt;
  return boost::asio::ip::tcp::endpoint(address, *port);
}

}  // namespace

std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) {
    // The brackets separate the port from the colons of the address itself.
    return "[" + endpoint.address().to_string() + "]:" + std::to_string(endpoint.port());
  }
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

Args Args::parse(int argc, char** argv) {
  // argv[0] may be absent or null, so a fixed name stands in for the usage lines.
  const std::string program =
      argc > 0 && argv[0] ? std::filesystem::path(argv[0]).filename().string() : "vorlin";
  Args args;
  bool seen[kOptionCount] = {};
  for (int i = 1; i < argc; ++i) {
    std::string word = argv[i];
    // Words are handled in order: help wins over errors further right, but a bad word to its left
    // has already been refused.
    if (word == "-h" || word == "--help") {
      std::cout << help_text(program) << std::flush;
      std::exit(0);
    }
    // Refuses positional arguments, single-dash options and a bare "--".
    if (!word.starts_with("--") || word == "--") {
      refuse(program, "unexpected argument '" + word + "' found");
    }
    std::optional<std::string> attached;
    // Only the first '=' splits, so "--root=a=b" gives the value "a=b".
    if (const auto equals = word.find('='); equals != std::string::npos) {
      attached = word.substr(equals + 1);
      word.resize(equals);
    }
    std::size_t index = 0;
    while (index < kOptionCount && word != kOptions[index].name) ++index;
    // Names must match in full; an abbreviation such as "--stat" is refused.
    if (index == kOptionCount) refuse(program, "unexpected argument '" + word + "' found");
    const Option& option = kOptions[index];
    if (seen[index] && !option.repeatable) {
      refuse(program, "the argument '" + label(option) + "' cannot be used multiple times");
    }
    seen[index] = true;

    if (option.kind == Kind::kFlag) {
      if (attached) {
        refuse(program, "unexpected value '" + *attached + "' for '" + word +
                            "' found; no more were expected");
      }
      // A flag needs a line here as well as a table entry; without it the option would be accepted
      // and do nothing.
      if (word == "--direct-client") args.direct_client = true;
      if (word == "--ice-probe") args.ice_probe = true;
      if (word == "--enable-heos") args.enable_heos = true;
      if (word == "--local-only") args.local_only = true;
      continue;
    }

    std::string value;
    if (attached) {
      value = *attached;
    } else if (i + 1 < argc && !(argv[i + 1][0] == '-' && argv[i + 1][1] != '\0')) {
      // A following word that looks like an option is never taken as a value.
      value = argv[++i];
    }
    // Catches a missing value, an empty word and "--root=" alike. A value that starts with '-' can
    // still be given attached, as in "--root=-x"; a lone "-" is also accepted as a separate word.
    if (value.empty()) {
      refuse(program, "a value is required for '" + label(option) + "' but none was supplied");
    }
    switch (option.kind) {
      case Kind::kAddress: {
        const auto endpoint = parse_endpoint(value);
        if (!endpoint) {
          refuse(program, "invalid value '" + value + "' for '" + label(option) +
                              "': invalid socket address syntax");
        }
        args.listen = *endpoint;
        break;
      }
      case Kind::kText:
        // A path skips this test, since file names need not be UTF-8.
        if (!core::valid_utf8(value)) {
          refuse(program, "invalid UTF-8 was detected in one or more arguments");
        }
        (word == "--public-origin" ? args.public_origin : args.lan_host) = value;
        break;
      case Kind::kPath:
        if (word == "--state") args.state = value;
        if (word == "--root") args.root.push_back(value);
        if (word == "--video-root") args.video_root.push_back(value);
        if (word == "--photo-root") args.photo_root.push_back(value);
        if (word == "--file-root") args.file_root.push_back(value);
        break;
      // Flags have already left through the continue above; the case only completes the switch.
      case Kind::kFlag:
        break;
    }
  }
  return args;
}
