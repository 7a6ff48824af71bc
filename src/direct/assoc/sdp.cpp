// Writing and reading the one data-channel section of our descriptions.
#include "direct/assoc/sdp.hpp"

#include <charconv>
#include <optional>
#include <utility>

namespace direct::assoc {
namespace {

// The text between this start and kMediaEnd, the port, is not compared, so a section passes with 9
// or another port.
constexpr std::string_view kMediaStart = "m=application ";
constexpr std::string_view kMediaEnd = " UDP/DTLS/SCTP webrtc-datachannel";
constexpr std::string_view kFingerprint = "a=fingerprint:sha-256 ";
constexpr std::string_view kCandidate = "a=candidate:";

// Gives 0 to 15, or -1 for a character that is no hex digit, so that a bad digit stays distinct
// from the digit 0.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Fingerprint> read_fingerprint(std::string_view text) {
  // 32 pairs and 31 colons make 95 characters; this check is what keeps the indexing below within
  // the text.
  if (text.size() != 32 * 3 - 1) return std::nullopt;
  Fingerprint fingerprint{};
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    const int high = hex_value(text[i * 3]);
    const int low = hex_value(text[i * 3 + 1]);
    // The last pair has no colon after it: at i = 31 the digits are at 93 and 94, and index 95
    // would be past the end.
    if (high < 0 || low < 0 || (i + 1 < fingerprint.size() && text[i * 3 + 2] != ':')) {
      return std::nullopt;
    }
    // "AB" gives 10 * 16 + 11 = 171.
    fingerprint[i] = static_cast<std::uint8_t>(high * 16 + low);
  }
  return fingerprint;
}

template <class Number>
std::optional<Number> read_number(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be the number: "5000x" stops early, an empty text has no digits, and 65536
  // overflows a 16-bit Number; each gives nullopt.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<Setup> read_setup(std::string_view text) {
  if (text == "actpass") return Setup::kActpass;
  if (text == "active") return Setup::kActive;
  if (text == "passive") return Setup::kPassive;
  return std::nullopt;
}

std::string_view setup_text(Setup setup) {
  switch (setup) {
    case Setup::kActive:
      return "active";
    case Setup::kPassive:
      return "passive";
    case Setup::kActpass:
      break;
  }
  // kActpass leaves the switch by its break and ends here, so the function returns on every path.
  return "actpass";
}

// The name and value of an "a=<name>:<value>" line.
std::optional<std::pair<std::string_view, std::string_view>> attribute(std::string_view line) {
  if (!line.starts_with("a=")) return std::nullopt;
  line.remove_prefix(2);
  // The first colon splits, so a value may hold more of them. A line without one, such as
  // "a=end-of-candidates", gives nullopt, and read_description passes over it.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return std::pair{line.substr(0, colon), line.substr(colon + 1)};
}

// The session id of "o=- <id> <version> IN IP4 <address>"; 0 when it does not read.
std::uint64_t read_session_id(std::string_view line) {
  const auto start = line.find(' ');
  if (start == std::string_view::npos) return 0;
  const auto end = line.find(' ', start + 1);
  if (end == std::string_view::npos) return 0;
  return read_number<std::uint64_t>(line.substr(start + 1, end - start - 1)).value_or(0);
}

// The attributes of the section that this side uses; others are ignored.
void read_attribute(Description& description, std::string_view name, std::string_view value) {
  if (name == "ice-ufrag") {
    // The assignment copies the text, so the description does not depend on the input staying
    // alive. When an attribute is repeated, the last value stands.
    description.ice_ufrag = value;
  } else if (name == "ice-pwd") {
    description.ice_pwd = value;
  } else if (name == "setup") {
    const auto setup = read_setup(value);
    if (!setup) throw Error("Description has an unknown DTLS role");
    description.setup = *setup;
  } else if (name == "mid") {
    description.mid = value;
  } else if (name == "sctp-port") {
    const auto port = read_number<std::uint16_t>(value);
    if (!port || *port == 0) throw Error("Description has an invalid SCTP port");
    description.sctp_port = *port;
  } else if (name == "max-message-size") {
    const auto size = read_number<std::uint64_t>(value);
    if (!size) throw Error("Description has an invalid message size");
    description.max_message_size = *size;
  }
}

}  // namespace

// The lines are views into `text`, so the caller must keep its characters alive while using them.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto feed = text.find('\n');
    std::string_view line = text.substr(0, feed);
    // A carriage return is dropped only together with a line feed; on an unterminated last line it
    // stays part of the line.
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    text.remove_prefix(feed + 1);
  }
  return lines;
}

// Returns views into `rest`. A run of white space counts as one separator, so "1  udp " gives "1"
// and "udp" with no empty field.
std::vector<std::string_view> candidate_fields(std::string_view rest) {
  const auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
  };
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && space(rest[i])) ++i;
    const std::size_t start = i;
    while (i < rest.size() && !space(rest[i])) ++i;
    // Nothing follows trailing white space: both inner loops then stop at the end with i equal to
    // start, and no field is added.
    if (i > start) fields.push_back(rest.substr(start, i - start));
  }
  return fields;
}

std::string fingerprint_text(const Fingerprint& fingerprint) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // Room for 96 characters, one more than the 95 that 32 pairs and 31 colons take.
  text.reserve(fingerprint.size() * 3);
  for (const std::uint8_t byte : fingerprint) {
    if (!text.empty()) text += ':';
    // The high half comes first, as read_fingerprint expects: 171 is 10 and 11, written "AB".
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0f];
  }
  return text;
}

std::string write_description(const Description& description) {
  std::string text;
  // Appends both parts at once, so a temporary string passed as `rest` need only live for the
  // call.
  auto line = [&text](std::string_view part, std::string_view rest = {}) {
    text.append(part);
    text.append(rest);
    text.append("\r\n");
  };
  line("v=0");
  line("o=- ", std::to_string(description.session_id) + " 2 IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  // The group names the section by its mid, so this must be the same value as in the "a=mid:" line
  // below.
  line("a=group:BUNDLE ", description.mid);
  // Must keep matching kMediaStart and kMediaEnd, or read_description would refuse what is written
  // here.
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:", description.ice_ufrag);
  line("a=ice-pwd:", description.ice_pwd);
  line(kFingerprint, fingerprint_text(description.fingerprint));
  line("a=setup:", setup_text(description.setup));
  line("a=mid:", description.mid);
  line("a=sctp-port:", std::to_string(description.sctp_port));
  line("a=max-message-size:", std::to_string(description.max_message_size));
  // Candidates are stored with their "a=candidate:" prefix, the way read_description keeps them,
  // so none is added.
  for (const auto& candidate : description.candidates) line(candidate);
  line("a=end-of-candidates");
  return text;
}

Description read_description(std::string_view text) {
  if (text.size() > kDescriptionLimit) throw Error("Description too long");
  Description description;
  // RFC 8841: without the attribute the other side takes 64 KiB.
  description.max_message_size = 65536;
  std::size_t media = 0;
  bool fingerprint = false;
  bool setup = false;
  // The fingerprint and candidate prefixes are tested before the general attribute form, which
  // would match them too. A fingerprint of another hash falls through to read_attribute and is
  // ignored there.
  for (const auto line : split_lines(text)) {
    if (line.starts_with("m=")) {
      if (!line.starts_with(kMediaStart) || !line.ends_with(kMediaEnd)) {
        throw Error("Description has a section other than data channels");
      }
      if (++media > 1) throw Error("Description has more than one section");
    } else if (line.starts_with(kFingerprint)) {
      const auto digest = read_fingerprint(line.substr(kFingerprint.size()));
      if (!digest) throw Error("Description has an invalid fingerprint");
      // The same digest may be repeated; a second, different one is refused instead of replacing
      // the first.
      if (fingerprint && *digest != description.fingerprint) {
        throw Error("Description has two fingerprints");
      }
      description.fingerprint = *digest;
      fingerprint = true;
    } else if (line.starts_with(kCandidate)) {
      // Tested before adding, so 16 candidates pass and the 17th throws.
      if (description.candidates.size() == kCandidateLimit) {
        throw Error("Description has more than 16 candidates");
      }
      description.candidates.emplace_back(line);
    } else if (line.starts_with("o=")) {
      description.session_id = read_session_id(line);
    } else if (const auto value = attribute(line)) {
      read_attribute(description, value->first, value->second);
      // Remembered apart from the value, because description.setup starts as kActpass and cannot
      // show whether the line was there.
      setup = setup || value->first == "setup";
    }
  }
  // What is required can be judged only after the loop, since the lines are accepted in whatever
  // order they come.
  if (media == 0) throw Error("Description has no data-channel section");
  if (!fingerprint) throw Error("Description has no SHA-256 fingerprint");
  if (description.ice_ufrag.empty() || description.ice_pwd.empty()) {
    throw Error("Description has no ICE credentials");
  }
  if (!setup) throw Error("Description has no DTLS role");
  return description;
}

// The two ends, calling with the arguments swapped, get opposite answers: active against actpass
// is true, actpass against active is false. Equal roles, actpass on both sides included, match no
// case and throw.
bool dtls_client(Setup local, Setup remote) {
  if (local == Setup::kActive && remote != Setup::kActive) return true;
  if (local == Setup::kPassive && remote != Setup::kPassive) return false;
  if (local == Setup::kActpass && remote == Setup::kActive) return false;
  if (local == Setup::kActpass && remote == Setup::kPassive) return true;
  throw Error("The descriptions do not decide the DTLS role");
}

}  // namespace direct::assoc
