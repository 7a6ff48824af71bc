// Connectivity checks, nomination and consent of our own ICE agent.
#include "direct/ice/socket_agent.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <sstream>
#include <string_view>

#include "core/crypto.hpp"

namespace direct::ice {
namespace {

constexpr auto kPacing = std::chrono::milliseconds(50);
constexpr auto kFirstRetransmit = std::chrono::milliseconds(250);
constexpr auto kLongestRetransmit = std::chrono::milliseconds(1600);
// Counts the first transmission as well, since start_check sets sent to 1.
constexpr int kMostSends = 7;
constexpr auto kConsentInterval = std::chrono::milliseconds(5000);
constexpr auto kConsentLifetime = std::chrono::seconds(30);
constexpr auto kIdle = std::chrono::seconds(1);
constexpr int kHostPreference = 126;
constexpr int kPeerReflexivePreference = 110;
constexpr int kServerReflexivePreference = 100;
constexpr std::uint16_t kRoleConflict = 487;

// ice-char (RFC 8839): letters, digits, "+" and "/".
std::string ice_text(std::size_t length) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string random = core::crypto::random_bytes(length);
  std::string text;
  for (const char byte : random) text += kChars[static_cast<unsigned char>(byte) & 63];
  return text;
}

TransactionId new_transaction_id() {
  TransactionId id;
  const std::string random = core::crypto::random_bytes(id.size());
  std::memcpy(id.data(), random.data(), id.size());
  return id;
}

std::uint64_t random64() {
  const std::string random = core::crypto::random_bytes(8);
  std::uint64_t value = 0;
  for (const char byte : random) value = value << 8 | static_cast<unsigned char>(byte);
  return value;
}

// Fills the bytes from the last to the first: the value 0x0102 with size 4 gives 00 00 01 02. Bits
// that do not fit the size are dropped.
std::string big_endian(std::uint64_t value, std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    bytes[size - 1 - i] = static_cast<char>(value & 0xff);
    value >>= 8;
  }
  return bytes;
}

// Takes the pointer that StunMessage::find returns, so an absent attribute and one of the wrong
// length both give nullopt.
std::optional<std::uint64_t> read_big_endian(const std::string* bytes, std::size_t size) {
  if (!bytes || bytes->size() != size) return std::nullopt;
  std::uint64_t value = 0;
  for (const char byte : *bytes) value = value << 8 | static_cast<unsigned char>(byte);
  return value;
}

bool same_text_ignoring_case(std::string_view left, std::string_view right) {
  // The four-iterator form of std::equal also compares lengths, so "udp" does not match "udp6".
  // The casts are needed because std::tolower is undefined for negative char values.
  return std::equal(left.begin(), left.end(), right.begin(), right.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

struct RemoteCandidate {
  Endpoint address;
  std::uint32_t priority;
};

// A usable "candidate:" line: component 1, UDP, host, srflx or prflx.
std::optional<RemoteCandidate> read_candidate(std::string_view line) {
  if (line.starts_with("a=")) line.remove_prefix(2);
  if (!line.starts_with("candidate:")) return std::nullopt;
  line.remove_prefix(10);
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const auto end = line.find_first_of(" \t");
    fields.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  // Field order is foundation, component, transport, priority, address, port, "typ", type. The
  // size test comes first because the later tests index up to field 7; further fields such as
  // raddr are ignored.
  if (fields.size() < 8 || fields[1] != "1" || !same_text_ignoring_case(fields[2], "udp") ||
      fields[6] != "typ" || (fields[7] != "host" && fields[7] != "srflx" && fields[7] != "prflx")) {
    return std::nullopt;
  }
  std::uint32_t priority = 0;
  std::uint16_t port = 0;
  const auto [priority_end, priority_error] =
      std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), priority);
  const auto [port_end, port_error] =
      std::from_chars(fields[5].data(), fields[5].data() + fields[5].size(), port);
  // Both numbers must use up their whole field and fit their type, so "5000x" or a priority above
  // 32 bits drops the line.
  if (priority_error != std::errc() || port_error != std::errc() ||
      priority_end != fields[3].data() + fields[3].size() ||
      port_end != fields[5].data() + fields[5].size() || port == 0) {
    return std::nullopt;
  }
  boost::system::error_code error;
  const auto address = boost::asio::ip::make_address(std::string(fields[4]), error);
  if (error || address.is_unspecified()) return std::nullopt;
  return RemoteCandidate{{address, port}, priority};
}

}  // namespace

// Credentials and tie-breaker are drawn once and stay fixed for the agent's life; only the role
// may change later, when a conflict is settled.
SocketAgent::SocketAgent(Role role, const Endpoint& base, Clock::time_point now)
    : role_(role),
      base_(base),
      local_{ice_text(8), ice_text(24)},
      tie_breaker_(random64()),
      next_check_(now),
      next_consent_(now),
      consent_until_(now),
      now_(now) {}

// Only candidates() uses this endpoint, so it has to be set before the lines are handed to the
// other side.
void SocketAgent::add_server_reflexive(const Endpoint& public_endpoint) {
  public_ = public_endpoint;
}

// The RFC 8445 formula with local preference 65535 and component 1. For a host candidate, 126 <<
// 24 | 65535 << 8 | 255 gives 2130706431; for a server-reflexive one, 100 gives 1694498815.
std::uint32_t SocketAgent::priority(int type_preference) const {
  return static_cast<std::uint32_t>(type_preference) << 24 | 65535u << 8 | (256u - 1u);
}

std::vector<std::string> SocketAgent::candidates() const {
  std::vector<std::string> lines;
  std::ostringstream host;
  host << "a=candidate:1 1 udp " << priority(kHostPreference) << ' ' << base_.address().to_string()
       << ' ' << base_.port() << " typ host";
  lines.push_back(host.str());
  if (public_) {
    std::ostringstream reflexive;
    reflexive << "a=candidate:2 1 udp " << priority(kServerReflexivePreference) << ' '
              << public_->address().to_string() << ' ' << public_->port() << " typ srflx raddr "
              << base_.address().to_string() << " rport " << base_.port();
    lines.push_back(reflexive.str());
  }
  return lines;
}

// Checks can start only after this call, since start_check needs the remote ufrag and password.
// Requests that came in earlier were already answered and may have left pairs behind, which
// add_pair finds again instead of doubling.
void SocketAgent::set_remote(const Credentials& remote, const std::vector<std::string>& candidates,
                             Clock::time_point now) {
  if (remote_) return;
  now_ = now;
  remote_ = remote;
  for (const auto& line : candidates) {
    const auto candidate = read_candidate(line);
    if (!candidate || candidate->address.address().is_v6() != base_.address().is_v6()) continue;
    add_pair(candidate->address, candidate->priority);
  }
  next_check_ = now;
}

// A known address returns its existing pair with its first priority unchanged; null means the
// limit of 24 is reached. The pointer holds only until the next pair is added, as the vector may
// move.
SocketAgent::Pair* SocketAgent::add_pair(const Endpoint& remote, std::uint32_t priority) {
  if (const auto index = pair_index(remote)) return &pairs_[*index];
  if (pairs_.size() >= kRemoteLimit) return nullptr;
  pairs_.push_back({remote, priority});
  return &pairs_.back();
}

// Pairs are never removed, so an index stays valid for good. That is why transactions, the
// triggered queue and the selection keep indices and not pointers.
std::optional<std::size_t> SocketAgent::pair_index(const Endpoint& remote) const {
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].remote == remote) return i;
  }
  return std::nullopt;
}

bool SocketAgent::received(const Endpoint& from, std::span<const std::uint8_t> datagram,
                           Clock::time_point now) {
  now_ = now;
  if (datagram.empty()) return false;
  // STUN messages begin with two zero bits, and the binding types handled here have a first byte
  // of 0 or 1. A larger first byte than 3 marks data for the layer above.
  if (datagram[0] > 3) {
    const auto index = pair_index(from);
    // An authenticated request from the address is enough: the other side may begin to send data
    // before our own check towards it has succeeded.
    return index && (pairs_[*index].heard || pairs_[*index].state == PairState::kSucceeded);
  }
  const auto message = decode(datagram);
  if (!message) return false;
  if (!fingerprint_valid(datagram, *message)) {
    ++refused_;
    return false;
  }
  if (message->type == kBindingRequest) {
    answer_request(from, *message, datagram, now);
  } else if (message->type == kBindingSuccess || message->type == kBindingError) {
    answer_response(from, *message, datagram, now);
  }
  return false;
}

// Authenticates a check from the other side, settles the roles, replies, and then uses the check
// as news about the path: it may add a pair, mark a nomination and trigger a check in the opposite
// direction.
void SocketAgent::answer_request(const Endpoint& from, const StunMessage& request,
                                 std::span<const std::uint8_t> datagram, Clock::time_point now) {
  const std::string* username = request.find(kUsername);
  // A request names the receiver's ufrag first and is signed with the receiver's password, which
  // is why the local credentials apply here. start_check builds the mirror image with the remote
  // ones.
  if (!username || !username->starts_with(local_.ufrag + ":") ||
      !integrity_valid(datagram, request, local_.pwd) ||
      from.address().is_v6() != base_.address().is_v6()) {
    ++refused_;
    return;
  }
  const auto controlling = read_big_endian(request.find(kIceControlling), 8);
  const auto controlled = read_big_endian(request.find(kIceControlled), 8);
  const auto their_priority = read_big_endian(request.find(kPriority), 4);
  // Exactly one role attribute and a four-byte priority are required; both roles at once, or
  // neither, is refused without a reply.
  if ((controlling && controlled) || (!controlling && !controlled) || !their_priority) {
    ++refused_;
    return;
  }
  StunMessage response;
  response.id = request.id;
  // A role conflict: the higher tie-breaker keeps its role; the other side is
  // told with 487, or this side gives way.
  const auto refuse_role = [&] {
    response.type = kBindingError;
    // The third byte holds the hundreds and the fourth the rest: 4 and 0x57, which is 87, make
    // 487. The explicit length is needed because the text starts with zero bytes.
    response.attributes.emplace_back(kErrorCode, std::string("\0\0\x04\x57", 4) + "Role Conflict");
    queue(from, encode(response, local_.pwd));
  };
  // Both sides claim to be controlling. With our tie-breaker 9 against 5 we answer 487 and stay;
  // with 5 against 9 we become controlled and go on to answer the check with success.
  if (controlling && role_ == Role::kControlling) {
    if (tie_breaker_ >= *controlling) return refuse_role();
    role_ = Role::kControlled;
  } else if (controlled && role_ == Role::kControlled) {
    if (tie_breaker_ < *controlled) return refuse_role();
    role_ = Role::kControlling;
  }
  response.type = kBindingSuccess;
  response.attributes.emplace_back(kXorMappedAddress, xor_address(from, request.id));
  // The reply is queued before the pair lookup, so a check is answered even when the pair table is
  // full.
  queue(from, encode(response, local_.pwd));

  // An address no candidate line named becomes a new pair, with the priority the request carried.
  Pair* pair = add_pair(from, static_cast<std::uint32_t>(*their_priority));
  if (!pair) return;
  pair->heard = true;
  const std::size_t index = static_cast<std::size_t>(pair - pairs_.data());
  // A nomination counts at once if our own check on this pair has succeeded. Otherwise the flag
  // waits, and answer_response selects the pair when that check succeeds.
  if (request.find(kUseCandidate) && role_ == Role::kControlled) {
    pair->nominated = true;
    if (pair->state == PairState::kSucceeded) select(index, now);
  }
  // The other side's check shows that this path is worth trying, so a failed pair gets another
  // chance. Pairs in progress or succeeded are left alone, and an index is queued only once.
  if (pair->state == PairState::kWaiting || pair->state == PairState::kFailed) {
    pair->state = PairState::kWaiting;
    if (std::find(triggered_.begin(), triggered_.end(), index) == triggered_.end()) {
      triggered_.push_back(index);
    }
  }
}

void SocketAgent::answer_response(const Endpoint& from, const StunMessage& response,
                                  std::span<const std::uint8_t> datagram, Clock::time_point now) {
  const auto found = transactions_.find(response.id);
  if (found == transactions_.end() || !remote_) return;
  // A copy, because the map entry is erased below while its fields are still needed.
  const Transaction transaction = found->second;
  Pair& pair = pairs_[transaction.pair];
  // Checks are symmetric: the answer must come from where the check went.
  if (pair.remote != from) return;
  // The other side signs its answers with its own password. An answer that fails here leaves the
  // transaction in place, so a genuine one can still arrive and retransmission goes on.
  if (!integrity_valid(datagram, response, remote_->pwd)) {
    ++refused_;
    return;
  }
  transactions_.erase(found);
  if (response.type == kBindingError) {
    const std::string* code = response.find(kErrorCode);
    const bool conflict =
        code && code->size() >= 4 &&
        (code->at(2) & 0x07) * 100 + static_cast<unsigned char>(code->at(3)) == kRoleConflict;
    // An error to a consent check changes nothing at once; consent simply is not extended and runs
    // out at its deadline.
    if (transaction.consent) return;
    if (conflict) {
      // The role is flipped and the pair queued again, so the next check carries the other role
      // attribute under a new transaction.
      role_ = role_ == Role::kControlling ? Role::kControlled : Role::kControlling;
      pair.state = PairState::kWaiting;
      triggered_.push_back(transaction.pair);
    } else {
      pair.state = PairState::kFailed;
      check_failed(now);
    }
    return;
  }
  if (transaction.consent) {
    // Consent runs from the arrival of the answer, not from the sending of the request.
    consent_until_ = now + kConsentLifetime;
    return;
  }
  pair.state = PairState::kSucceeded;
  pair.nominating = false;
  // The controlling side selects only after its USE-CANDIDATE check was answered, so a pair takes
  // two successful checks there: an ordinary one, then the nominating one.
  if (transaction.nominating) {
    pair.nominated = true;
    select(transaction.pair, now);
  } else if (role_ == Role::kControlled && pair.nominated) {
    select(transaction.pair, now);
  } else if (role_ == Role::kControlling && !selected_) {
    // At most one nomination is started at a time; pairs that succeed meanwhile just stay marked
    // as succeeded. The nominating check goes out directly, without waiting for the pacing in
    // handle_timeout.
    const bool nominating = std::any_of(pairs_.begin(), pairs_.end(),
                                        [](const Pair& other) { return other.nominating; });
    if (!nominating) start_check(transaction.pair, false, true, now);
  }
}

// Builds, queues and records one request. remote_ must be set, because the username and the
// signature come from it. A consent check leaves the pair's state untouched, so the selected pair
// stays usable while the answer is pending.
void SocketAgent::start_check(std::size_t index, bool consent, bool nominating,
                              Clock::time_point now) {
  Pair& pair = pairs_[index];
  StunMessage request;
  request.type = kBindingRequest;
  request.id = new_transaction_id();
  request.attributes.emplace_back(kUsername, remote_->ufrag + ":" + local_.ufrag);
  // Sends the peer-reflexive priority, because the other side gives it to our address if it first
  // learns that address from this check.
  request.attributes.emplace_back(kPriority, big_endian(priority(kPeerReflexivePreference), 4));
  request.attributes.emplace_back(role_ == Role::kControlling ? kIceControlling : kIceControlled,
                                  big_endian(tie_breaker_, 8));
  // USE-CANDIDATE is a flag with an empty value; answer_request looks only at its presence.
  if (nominating) request.attributes.emplace_back(kUseCandidate, std::string());
  Transaction transaction{
      index, consent, nominating, 1, now + kFirstRetransmit, encode(request, remote_->pwd)};
  // Queues a copy of the encoded bytes, and must come before the move on the next line. The
  // transaction keeps the originals, so each retransmission has the same id and content.
  queue(pair.remote, transaction.request);
  transactions_.emplace(request.id, std::move(transaction));
  if (!consent) pair.state = PairState::kInProgress;
  if (nominating) pair.nominating = true;
}

// The first selection stands, and later calls return without effect. Connecting also starts the
// consent clock: the first refresh is due after 5 seconds and the deadline after 30.
void SocketAgent::select(std::size_t index, Clock::time_point now) {
  if (selected_) return;
  selected_ = index;
  state_ = State::kConnected;
  consent_until_ = now + kConsentLifetime;
  next_consent_ = now + kConsentInterval;
}

void SocketAgent::check_failed(Clock::time_point) {
  // With no pairs yet the agent keeps checking, since a request from the other side can still
  // create one. A queued triggered check also keeps it open.
  if (state_ != State::kChecking || pairs_.empty() || !triggered_.empty()) return;
  const bool open = std::any_of(pairs_.begin(), pairs_.end(),
                                [](const Pair& pair) { return pair.state != PairState::kFailed; });
  if (!open) state_ = State::kFailed;
}

bool SocketAgent::send(std::span<const std::uint8_t> datagram) {
  std::optional<std::size_t> target = selected_;
  if (!target) {
    // Before a pair is selected, the earliest added pair that has succeeded is used, whatever its
    // priority.
    for (std::size_t i = 0; i < pairs_.size() && !target; ++i) {
      if (pairs_[i].state == PairState::kSucceeded) target = i;
    }
  }
  if (!target || state_ == State::kFailed) return false;
  queue(pairs_[*target].remote, {datagram.begin(), datagram.end()});
  return true;
}

void SocketAgent::queue(const Endpoint& to, std::vector<std::uint8_t> bytes) {
  // When 64 datagrams are waiting, the new one is dropped and the queued ones keep their order. A
  // check lost this way is covered by its retransmissions.
  if (queue_.size() >= kQueueLimit) return;
  queue_.push_back({to, std::move(bytes)});
}

// Hands out datagrams oldest first. The owner should call it until it returns nullopt, after
// received, send and handle_timeout alike, as each of them may queue something.
std::optional<Transmit> SocketAgent::poll_transmit() {
  if (queue_.empty()) return std::nullopt;
  Transmit transmit = std::move(queue_.front());
  queue_.pop_front();
  return transmit;
}

// The earliest moment something is due, and at most one second after the last time the agent was
// given. The result may already lie in the past, which means handle_timeout is due now.
Clock::time_point SocketAgent::timeout() const {
  Clock::time_point next = now_ + kIdle;
  // A failed agent sends nothing more; the checks it still holds must not make
  // its owner wake at once, again and again.
  if (state_ == State::kFailed) return next;
  for (const auto& [id, transaction] : transactions_) next = std::min(next, transaction.next);
  const bool waiting =
      !triggered_.empty() || std::any_of(pairs_.begin(), pairs_.end(), [](const Pair& pair) {
        return pair.state == PairState::kWaiting;
      });
  // next_check_ counts only while a check is waiting to start. Otherwise a moment already past
  // would wake the owner over and over with nothing to do.
  if (remote_ && state_ == State::kChecking && waiting) next = std::min(next, next_check_);
  if (state_ == State::kConnected) next = std::min({next, next_consent_, consent_until_});
  return next;
}

void SocketAgent::handle_timeout(Clock::time_point now) {
  now_ = now;
  if (state_ == State::kFailed) return;
  for (auto it = transactions_.begin(); it != transactions_.end();) {
    Transaction& transaction = it->second;
    if (transaction.next > now) {
      ++it;
      continue;
    }
    // The last send has also gone unanswered for its full interval. For an ordinary check the pair
    // fails; a lost consent check is merely forgotten, as consent_until_ decides about the
    // connection.
    if (transaction.sent >= kMostSends) {
      if (!transaction.consent) {
        pairs_[transaction.pair].state = PairState::kFailed;
        pairs_[transaction.pair].nominating = false;
      }
      it = transactions_.erase(it);
      continue;
    }
    queue(pairs_[transaction.pair].remote, transaction.request);
    // The wait doubles up to a cap. With the first send at 0 ms, the repeats fall at 250, 750,
    // 1750, 3350, 4950 and 6550 ms, and the check is given up at 8150 ms.
    const auto step =
        std::min<Clock::duration>(kFirstRetransmit * (1 << transaction.sent), kLongestRetransmit);
    ++transaction.sent;
    transaction.next = now + step;
    ++it;
  }
  // Runs after the loop, so that pairs failed by this round's expiries are counted.
  check_failed(now);
  if (remote_ && state_ == State::kChecking && now >= next_check_) {
    std::optional<std::size_t> next;
    // Triggered checks go before ordinary ones. An entry whose pair is no longer waiting is out of
    // date and is thrown away.
    while (!triggered_.empty() && !next) {
      const std::size_t index = triggered_.front();
      triggered_.pop_front();
      if (pairs_[index].state == PairState::kWaiting) next = index;
    }
    // Two passes: the first finds the highest priority among waiting pairs, the second takes the
    // first pair that has it. Waiting priorities 100, 300, 300 give the pair at index 1.
    std::uint32_t best = 0;
    for (std::size_t i = 0; i < pairs_.size() && !next.has_value(); ++i) {
      if (pairs_[i].state == PairState::kWaiting && pairs_[i].remote_priority >= best) {
        best = pairs_[i].remote_priority;
      }
    }
    for (std::size_t i = 0; i < pairs_.size() && !next; ++i) {
      if (pairs_[i].state == PairState::kWaiting && pairs_[i].remote_priority == best) next = i;
    }
    if (next) {
      start_check(*next, false, false, now);
      // One new check per call at most; the next may start 50 ms later.
      next_check_ = now + kPacing;
    }
  }
  if (state_ == State::kConnected) {
    // Tested before a refresh is sent, so a connection whose consent has lapsed fails without
    // another request. The failed state then stops timers and sending.
    if (now >= consent_until_) {
      state_ = State::kFailed;
      return;
    }
    if (now >= next_consent_) {
      start_check(*selected_, true, false, now);
      // Spread between 4 and 6 s so that both sides do not refresh in step.
      const auto spread = std::chrono::milliseconds(random64() % 2001);
      next_consent_ = now + kConsentInterval - std::chrono::milliseconds(1000) + spread;
    }
  }
}

// Stays empty until a pair is selected, even while send already uses a pair that has succeeded,
// and keeps its value after the agent fails.
std::optional<Endpoint> SocketAgent::selected() const {
  if (!selected_) return std::nullopt;
  return pairs_[*selected_].remote;
}

}  // namespace direct::ice
