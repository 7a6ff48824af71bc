#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

// One SCTP association carried in datagrams of our own (usrsctp's AF_CONN
// mode), without I/O or threads of its own: SCTP packets from the peer go in,
// packets for the peer and what happened come out. The library's timers run
// when tick() is called, every 10 ms while any association lives.
namespace direct::assoc {

// The library refused to make or set up the association.
struct SctpError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest message taken from the peer; a longer one is dropped whole.
constexpr std::size_t kSctpMessageLimit = 262144;

struct SctpEvent {
  enum class Kind {
    kUp,        // the association is established
    kMessage,   // one whole message of `stream` with `ppid`
    kReset,     // the peer reset its outgoing side of `stream`
    kWritable,  // the send buffer may have room again
    kDown,      // the association is gone (lost, aborted or shut down)
  };
  Kind kind;
  std::uint16_t stream = 0;
  std::uint32_t ppid = 0;
  std::vector<std::uint8_t> data;
};

class Sctp {
 public:
  // Port 5000 on both ends, 1024 streams each way, and packets that fit one
  // 1200-byte DTLS datagram with its record overhead.
  Sctp();   // throws SctpError
  ~Sctp();  // aborts the association
  Sctp(const Sctp&) = delete;
  Sctp& operator=(const Sctp&) = delete;

  // Starts the association; both ends call it (the handshakes meet).
  void connect();
  // Packets from the peer in a row. What they carry waits in the association's
  // receive buffer (its window closing as it fills) until read().
  void received(std::span<const std::vector<std::uint8_t>> packets);
  // Takes at most `limit` pieces (messages, parts of long ones, notifications)
  // from the receive buffer into the events; returns how many were taken.
  std::size_t read(std::size_t limit);
  // One whole message, reliable and ordered; false when the send buffer has no
  // room for it (kWritable follows) or the association is not up.
  bool send(std::uint16_t stream, std::uint32_t ppid, std::span<const std::uint8_t> bytes);
  // Resets our outgoing side of the stream.
  void reset(std::uint16_t stream);
  // Ends the association at once; the ABORT for the peer is among the packets.
  void abort();

  std::vector<std::vector<std::uint8_t>> take_packets();
  std::vector<SctpEvent> take_events();

  // Runs the library's timers for every association of the process.
  static void tick();
  // How many associations the library still holds (for the shutdown loop).
  static std::size_t live();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace direct::assoc
