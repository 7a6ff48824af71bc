// The one file that talks to usrsctp: AF_CONN sockets driven without library
// threads. The library keeps one global state, so every call into it takes one
// process-wide lock; its output callback runs inside those calls and only
// appends to the packets of the association it names. What arrives is read
// from the socket, so reading less holds the peer back by the receive window.
#include "direct/assoc/sctp.hpp"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <usrsctp.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace direct::assoc {

struct Sctp::State {
  struct socket* socket = nullptr;
  bool closed = false;
  bool up = false;
  bool down = false;
  bool blocked = false;              // a send found no room: tell when there is
  std::vector<std::uint8_t> buffer;  // what one read takes
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<SctpEvent> events;
  struct Partial {
    std::vector<std::uint8_t> bytes;
    bool dropping = false;
  };
  std::map<std::uint16_t, Partial> partial;

  void input(std::span<const std::uint8_t> packet);  // under the lock
  void chunk(const sctp_rcvinfo& info, const void* data, std::size_t size, bool last);
  void notification(const void* data, std::size_t size);
  void lost();
};

namespace {

constexpr std::uint16_t kPort = 5000;
constexpr std::uint16_t kStreams = 1024;
constexpr std::uint32_t kPathMtu = 1148;
// The association's buffers; what waits above the send buffer is what the
// channels count as buffered.
constexpr int kSendBuffer = 1 << 18;
constexpr int kReceiveBuffer = 1 << 20;
constexpr std::size_t kReadSize = 1 << 16;

std::mutex gate;  // every call into the library
std::set<Sctp::State*> live_states;
bool initialized = false;
std::chrono::steady_clock::time_point last_tick;

// CRC32c with the processor's instruction, eight bytes at a time.
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse42(const std::uint8_t* bytes,
                                                             std::size_t length) {
  std::uint64_t crc = 0xffffffff;
  for (; length >= 8; bytes += 8, length -= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes, 8);
    crc = __builtin_ia32_crc32di(crc, word);
  }
  auto narrow = static_cast<std::uint32_t>(crc);
  for (; length > 0; ++bytes, --length) narrow = __builtin_ia32_crc32qi(narrow, *bytes);
  return ~narrow;
}

// The packet's checksum (RFC 9260 appendix A), which the library leaves to
// us: its own table-driven one cost a sixth of the stack's time. The peer's
// are not checked again: DTLS has authenticated every byte of the packet.
void set_checksum(std::uint8_t* packet, std::size_t length) {
  if (length < 12) return;
  std::memset(packet + 8, 0, 4);
  static const bool fast = __builtin_cpu_supports("sse4.2");
  const std::uint32_t crc = fast ? crc32c_sse42(packet, length) : usrsctp_crc32c(packet, length);
  // Sent least significant byte first, as the library and the kernel write it.
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
}

int output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  auto* state = static_cast<Sctp::State*>(address);
  if (!live_states.contains(state)) return 0;
  const auto* bytes = static_cast<const std::uint8_t*>(buffer);
  auto& packet = state->packets.emplace_back(bytes, bytes + length);
  set_checksum(packet.data(), packet.size());
  return 0;
}

// Under the lock.
void ensure_initialized() {
  if (initialized) return;
  usrsctp_init_nothreads(0, output, nullptr);
  usrsctp_enable_crc32c_offload();  // output() writes the checksum
  initialized = true;
  last_tick = std::chrono::steady_clock::now();
}

// Under the lock: the library's global state goes once nothing uses it. It
// refuses while an aborted association is still being freed; tick() retries.
void finish_when_idle() {
  if (initialized && live_states.empty() && usrsctp_finish() == 0) initialized = false;
}

sockaddr_conn address_of(Sctp::State* state) {
  sockaddr_conn address{};
  address.sconn_family = AF_CONN;
  address.sconn_port = htons(kPort);
  address.sconn_addr = state;
  return address;
}

template <typename T>
bool set_option(struct socket* socket, int level, int name, const T& value) {
  return usrsctp_setsockopt(socket, level, name, &value, sizeof value) == 0;
}

bool set_path_mtu(struct socket* socket, sctp_assoc_t association) {
  sctp_paddrparams params{};
  params.spp_assoc_id = association;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = kPathMtu;
  return set_option(socket, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
}

}  // namespace

void Sctp::State::chunk(const sctp_rcvinfo& info, const void* data, std::size_t size, bool last) {
  Partial& part = partial[info.rcv_sid];
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (!part.dropping) {
    if (part.bytes.size() + size > kSctpMessageLimit) {
      part.dropping = true;
      part.bytes = {};
    } else {
      part.bytes.insert(part.bytes.end(), bytes, bytes + size);
    }
  }
  if (!last) return;
  if (!part.dropping) {
    events.push_back(
        {SctpEvent::Kind::kMessage, info.rcv_sid, ntohl(info.rcv_ppid), std::move(part.bytes)});
  }
  partial.erase(info.rcv_sid);
}

void Sctp::State::notification(const void* data, std::size_t size) {
  if (size < sizeof(sctp_notification::sctp_tlv)) return;
  sctp_notification::sctp_tlv header{};
  std::memcpy(&header, data, sizeof header);
  if (header.sn_type == SCTP_ASSOC_CHANGE && size >= sizeof(sctp_assoc_change)) {
    sctp_assoc_change change{};
    std::memcpy(&change, data, sizeof change);
    if (change.sac_state == SCTP_COMM_UP && !up && !down) {
      up = true;
      set_path_mtu(socket, SCTP_CURRENT_ASSOC);
      events.push_back({SctpEvent::Kind::kUp});
    } else if (change.sac_state == SCTP_COMM_LOST || change.sac_state == SCTP_SHUTDOWN_COMP ||
               change.sac_state == SCTP_CANT_STR_ASSOC) {
      lost();
    }
  } else if (header.sn_type == SCTP_STREAM_RESET_EVENT && size >= sizeof(sctp_stream_reset_event)) {
    sctp_stream_reset_event reset{};
    std::memcpy(&reset, data, sizeof reset);
    if (!(reset.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) ||
        (reset.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))) {
      return;
    }
    const std::size_t count = (size - sizeof reset) / sizeof(std::uint16_t);
    const auto* list = static_cast<const std::uint8_t*>(data) + sizeof reset;
    for (std::size_t i = 0; i < count; ++i) {
      std::uint16_t stream = 0;
      std::memcpy(&stream, list + i * sizeof stream, sizeof stream);
      partial.erase(stream);
      events.push_back({SctpEvent::Kind::kReset, stream});
    }
  }
}

void Sctp::State::lost() {
  if (down) return;
  down = true;
  events.push_back({SctpEvent::Kind::kDown});
}

Sctp::Sctp() : state_(std::make_unique<State>()) {
  std::lock_guard lock(gate);
  ensure_initialized();
  State* state = state_.get();
  live_states.insert(state);
  usrsctp_register_address(state);
  // No callbacks: what arrives waits in the socket until read(), so that the
  // receive window holds the peer back while we do not read.
  state->socket = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  const auto refuse = [&](const char* what) {
    const int error = errno;
    if (state->socket) usrsctp_close(state->socket);
    usrsctp_deregister_address(state);
    live_states.erase(state);
    finish_when_idle();
    throw SctpError(std::string("SCTP ") + what + ": " + std::strerror(error));
  };
  if (!state->socket) refuse("socket");
  if (usrsctp_set_non_blocking(state->socket, 1) != 0) refuse("non-blocking");
  const int one = 1;
  const linger abort_on_close{1, 0};
  sctp_assoc_value reset{};
  reset.assoc_id = SCTP_FUTURE_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_initmsg init{};
  init.sinit_num_ostreams = kStreams;
  init.sinit_max_instreams = kStreams;
  if (!set_option(state->socket, SOL_SOCKET, SO_SNDBUF, kSendBuffer) ||
      !set_option(state->socket, SOL_SOCKET, SO_RCVBUF, kReceiveBuffer) ||
      !set_option(state->socket, SOL_SOCKET, SO_LINGER, abort_on_close) ||
      !set_option(state->socket, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset) ||
      !set_option(state->socket, IPPROTO_SCTP, SCTP_RECVRCVINFO, one) ||
      !set_option(state->socket, IPPROTO_SCTP, SCTP_NODELAY, one) ||
      !set_option(state->socket, IPPROTO_SCTP, SCTP_INITMSG, init)) {
    refuse("options");
  }
  for (const std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT}) {
    sctp_event event{};
    event.se_assoc_id = SCTP_FUTURE_ASSOC;
    event.se_type = type;
    event.se_on = 1;
    if (!set_option(state->socket, IPPROTO_SCTP, SCTP_EVENT, event)) refuse("events");
  }
  set_path_mtu(state->socket, SCTP_FUTURE_ASSOC);
  sockaddr_conn local = address_of(state);
  if (usrsctp_bind(state->socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    refuse("bind");
  }
}

Sctp::~Sctp() {
  std::lock_guard lock(gate);
  State* state = state_.get();
  // Lingering for no time makes closing an abort: nothing is left behind.
  if (state->socket) usrsctp_close(state->socket);
  usrsctp_deregister_address(state);
  live_states.erase(state);
  finish_when_idle();
}

void Sctp::abort() {
  std::lock_guard lock(gate);
  State* state = state_.get();
  if (!state->socket) return;
  usrsctp_close(state->socket);  // the ABORT is among the packets
  state->socket = nullptr;
  state->lost();
}

void Sctp::connect() {
  std::lock_guard lock(gate);
  State* state = state_.get();
  if (!state->socket) return;
  sockaddr_conn remote = address_of(state);
  if (usrsctp_connect(state->socket, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    state->lost();
  }
}

void Sctp::State::input(std::span<const std::uint8_t> packet) {
  if (!socket) return;
  usrsctp_conninput(this, packet.data(), packet.size(), 0);
  // A packet may acknowledge data and so make room: a blocked send tries again.
  if (blocked) {
    blocked = false;
    events.push_back({SctpEvent::Kind::kWritable});
  }
}

void Sctp::received(std::span<const std::vector<std::uint8_t>> packets) {
  std::lock_guard lock(gate);
  for (const auto& packet : packets) state_->input(packet);
}

std::size_t Sctp::read(std::size_t limit) {
  std::lock_guard lock(gate);
  State* state = state_.get();
  std::size_t taken = 0;
  state->buffer.resize(kReadSize);
  while (state->socket && taken < limit) {
    sctp_rcvinfo info{};
    socklen_t info_size = sizeof info;
    unsigned int info_type = 0;
    int flags = 0;
    const ssize_t read = usrsctp_recvv(state->socket, state->buffer.data(), state->buffer.size(),
                                       nullptr, nullptr, &info, &info_size, &info_type, &flags);
    if (read < 0) {
      if (errno != EWOULDBLOCK && errno != EAGAIN && state->up) state->lost();
      break;
    }
    if (read == 0 && !(flags & MSG_NOTIFICATION)) {
      if (state->up) state->lost();  // the association is gone
      break;
    }
    ++taken;
    const auto size = static_cast<std::size_t>(read);
    if (flags & MSG_NOTIFICATION) {
      state->notification(state->buffer.data(), size);
    } else {
      state->chunk(info, state->buffer.data(), size, (flags & MSG_EOR) != 0);
    }
  }
  return taken;
}

bool Sctp::send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes) {
  std::lock_guard lock(gate);
  State* state = state_.get();
  if (!state->up || state->down || !state->socket) return false;
  sctp_sndinfo info{};
  info.snd_sid = stream;
  info.snd_ppid = htonl(ppid);
  const ssize_t sent = usrsctp_sendv(state->socket, bytes.data(), bytes.size(), nullptr, 0, &info,
                                     sizeof info, SCTP_SENDV_SNDINFO, 0);
  if (sent >= 0) return true;
  if (errno == EWOULDBLOCK || errno == EAGAIN) {
    state->blocked = true;
  } else {
    state->lost();  // the association cannot carry it: nothing else will either
  }
  return false;
}

void Sctp::reset(std::uint16_t stream) {
  std::lock_guard lock(gate);
  State* state = state_.get();
  if (!state->up || state->down || !state->socket) return;
  std::vector<std::uint8_t> buffer(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
  auto* request = reinterpret_cast<sctp_reset_streams*>(buffer.data());
  request->srs_assoc_id = SCTP_CURRENT_ASSOC;
  request->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  request->srs_number_streams = 1;
  std::memcpy(buffer.data() + sizeof(sctp_reset_streams), &stream, sizeof stream);
  usrsctp_setsockopt(state->socket, IPPROTO_SCTP, SCTP_RESET_STREAMS, buffer.data(),
                     static_cast<socklen_t>(buffer.size()));
}

std::vector<std::vector<std::uint8_t>> Sctp::take_packets() {
  std::lock_guard lock(gate);
  return std::exchange(state_->packets, {});
}

std::vector<SctpEvent> Sctp::take_events() {
  std::lock_guard lock(gate);
  return std::exchange(state_->events, {});
}

void Sctp::tick() {
  std::lock_guard lock(gate);
  if (!initialized) return;
  const auto now = std::chrono::steady_clock::now();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_tick);
  if (elapsed.count() > 0) {
    last_tick += elapsed;
    usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
  }
  finish_when_idle();
}

std::size_t Sctp::live() {
  std::lock_guard lock(gate);
  return live_states.size();
}

}  // namespace direct::assoc
