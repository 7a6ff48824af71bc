#pragma once
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Our session descriptions: exactly one data-channel section over DTLS and
// SCTP, with every candidate in it (no trickling).
namespace direct::assoc {

// A description that this side cannot use, with its reason.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The SHA-256 digest of a DTLS certificate.
using Fingerprint = std::array<std::uint8_t, 32>;

// Which end starts the DTLS handshake: the offer leaves it to the answer.
enum class Setup { kActpass, kActive, kPassive };

struct Description {
  std::uint64_t session_id = 0;
  std::string ice_ufrag;
  std::string ice_pwd;
  Fingerprint fingerprint{};
  Setup setup = Setup::kActpass;
  std::string mid = "0";
  std::uint16_t sctp_port = 5000;
  std::uint64_t max_message_size = 262144;
  // Whole "a=candidate:" lines.
  std::vector<std::string> candidates;
};

constexpr std::size_t kDescriptionLimit = 16384;
constexpr std::size_t kCandidateLimit = 16;

// The lines of a description: cut at each line feed, one carriage return
// before it dropped; a break at the very end makes no empty last line.
std::vector<std::string_view> split_lines(std::string_view text);

// The fields of a candidate line after "a=candidate:", split at ASCII white
// space (space, tab, CR, LF, form feed).
std::vector<std::string_view> candidate_fields(std::string_view rest);

// "AB:CD:…", 32 upper-case pairs.
std::string fingerprint_text(const Fingerprint& fingerprint);

// The description in CR LF lines, ending with "a=end-of-candidates".
std::string write_description(const Description& description);
// Reads another side's description; throws Error for one that is too long, has
// no or several data-channel sections, lacks its SHA-256 fingerprint or ICE
// credentials, or carries more than 16 candidates.
Description read_description(std::string_view text);

// Whether this side is the DTLS client, from its own setup and the other's;
// throws Error for a pair that does not decide it.
bool dtls_client(Setup local, Setup remote);

}  // namespace direct::assoc
