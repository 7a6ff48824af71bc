#pragma once
// Test support: a blocking STUN and TURN client over one UDP socket, enough to
// show that a server (coturn, or a gateway in front of it) answers: a Binding,
// a UDP allocation with long-term credentials, and its release. Requests are
// sent again every 250 ms, for up to 3 s in all.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace test::turn {

// A refusal from the server: its error code and reason.
struct Refused : std::runtime_error {
  Refused(int code, const std::string& reason);
  int code;
};

class Client {
 public:
  // A socket connected to the server (an IPv4 or IPv6 literal).
  Client(const std::string& server, int port);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // The XOR-MAPPED-ADDRESS of a Binding request: "address:port" ("[v6]:port").
  std::string binding();
  // A UDP relay allocated with these credentials; its XOR-RELAYED-ADDRESS.
  // Throws Refused when the server refuses.
  std::string allocate(const std::string& username, const std::string& password);
  // Deletes the allocation (a Refresh with lifetime 0).
  void release();

  // Sends one datagram as it is, and the next datagram from the server (empty
  // after the timeout); for tests of what a server does with odd input.
  void send(const std::vector<std::uint8_t>& datagram);
  std::vector<std::uint8_t> receive(int timeout_ms);

 private:
  struct Answer;
  Answer exchange(std::uint16_t type, const std::vector<std::uint8_t>& attributes, bool sign);
  static bool is_error(const Answer& answer);
  static int code_of(const Answer& answer);
  [[noreturn]] static void refuse(const Answer& answer);

  int socket_ = -1;
  std::string username_, realm_, nonce_;
  std::vector<std::uint8_t> key_;  // MD5(username:realm:password)
};

}  // namespace test::turn
