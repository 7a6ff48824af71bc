// The STUN Binding request, the strict reader of its answers and discovery
// against a loopback stand-in server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "direct/direct.hpp"
#include "direct/ice/stun.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;
using direct::ice::TransactionId;

// The twelve bytes all differ, so a shifted or swapped byte shows up in the request test and in
// the IPv6 addresses, which are masked with this id.
const TransactionId kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const TransactionId kOtherId = {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};

// message() writes the type, the unpadded value size and the value. With `padded` false it leaves
// out the zero fill after the value, which makes a message whose length is no multiple of four.
struct Attribute {
  std::uint16_t type;
  Bytes value;
  bool padded = true;
};

// Builds an XOR-MAPPED-ADDRESS value: a reserved byte, family 1, the port XORed with the upper
// half of the magic cookie and the address XORed with the whole cookie. Port 40000 is 0x9c40, and
// 0x9c40 ^ 0x2112 gives 0xbd52, so the bytes are 0xbd, 0x52.
Bytes xor_v4(const char* text, std::uint16_t port, std::uint8_t reserved = 0) {
  const auto bytes = asio::ip::make_address_v4(text).to_bytes();
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  Bytes value = {reserved, 0x01, static_cast<std::uint8_t>((port ^ 0x2112) >> 8),
                 static_cast<std::uint8_t>((port ^ 0x2112) & 0xff)};
  for (int i = 0; i < 4; ++i) value.push_back(bytes[i] ^ cookie[i]);
  return value;
}

Bytes xor_v6(const char* text, std::uint16_t port, const TransactionId& id = kId) {
  const auto bytes = asio::ip::make_address_v6(text).to_bytes();
  const std::uint8_t cookie[4] = {0x21, 0x12, 0xa4, 0x42};
  Bytes value = {0, 0x02, static_cast<std::uint8_t>((port ^ 0x2112) >> 8),
                 static_cast<std::uint8_t>((port ^ 0x2112) & 0xff)};
  // Address bytes 0 to 3 are masked with the cookie and bytes 4 to 15 with the id, so byte 4 pairs
  // with id[0] and byte 15 with id[11].
  for (int i = 0; i < 16; ++i) value.push_back(bytes[i] ^ (i < 4 ? cookie[i] : id[i - 4]));
  return value;
}

// Puts a 20-byte STUN header before the encoded attributes. The defaults make a Binding success
// response (0x0101) to kId; tests override them to get unrelated answers.
Bytes message(std::vector<Attribute> attributes, std::uint16_t type = 0x0101,
              const TransactionId& id = kId) {
  Bytes body;
  for (const auto& attribute : attributes) {
    body.push_back(attribute.type >> 8);
    body.push_back(attribute.type & 0xff);
    // The attribute's length field leaves out the padding: a value of three bytes writes 3 here
    // but takes up four.
    body.push_back(static_cast<std::uint8_t>(attribute.value.size() >> 8));
    body.push_back(static_cast<std::uint8_t>(attribute.value.size() & 0xff));
    body.insert(body.end(), attribute.value.begin(), attribute.value.end());
    if (attribute.padded) {
      while (body.size() % 4 != 0) body.push_back(0);
    }
  }
  // The header's length counts only what follows its 20 bytes. One IPv4 attribute gives 4 + 8 =
  // 12, in a datagram of 32 bytes.
  Bytes result = {static_cast<std::uint8_t>(type >> 8),
                  static_cast<std::uint8_t>(type & 0xff),
                  static_cast<std::uint8_t>(body.size() >> 8),
                  static_cast<std::uint8_t>(body.size() & 0xff),
                  0x21,
                  0x12,
                  0xa4,
                  0x42};
  result.insert(result.end(), id.begin(), id.end());
  result.insert(result.end(), body.begin(), body.end());
  return result;
}

// Folds success and failure into one string, so that the table can hold both kinds of result. An
// exception that is not a direct::Error passes through and fails the test.
std::string outcome(const Bytes& datagram) {
  try {
    const auto endpoint = direct::ice::parse_binding(datagram, kId);
    return endpoint.address().to_string() + " " + std::to_string(endpoint.port());
  } catch (const direct::Error& error) {
    return error.what();
  }
}

TEST(StunBinding, RequestIsTwentyBytesWithCookieAndId) {
  const auto request = direct::ice::binding_request(kId);
  const Bytes expected = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1,  2,
                          3, 4, 5, 6, 7,    8,    9,    10,   11, 12};
  EXPECT_EQ(Bytes(request.begin(), request.end()), expected);
}

TEST(StunBinding, ReadsAnswersStrictly) {
  const Bytes mapped_only = {0x00, 0x01, 0x12, 0x34, 192, 88, 99, 1};
  Bytes bad_length = message({{0x0020, xor_v4("192.88.99.7", 40000)}});
  // The attributes take 12 bytes but the header now claims 8, still a multiple of four, so only
  // the comparison with the datagram's size can refuse it.
  bad_length[3] = 8;
  Bytes odd_length = message({{0x0020, xor_v4("192.88.99.7", 40000)}});
  // With the extra byte below, the datagram has 20 + 13 = 33 bytes and agrees with its header,
  // which leaves the multiple-of-four rule as the only one broken.
  odd_length[3] = 13;
  odd_length.push_back(0);
  Bytes wrong_cookie = message({{0x0020, xor_v4("192.88.99.7", 40000)}});
  wrong_cookie[4] = 0x22;
  // Adds up to exactly 2048 bytes: 20 of header, 4 + 2012 for the filler attribute and 4 + 8 for
  // the address.
  Bytes largest =
      message({{0x8022, Bytes(2048 - 20 - 4 - 12, 'x')}, {0x0020, xor_v4("192.88.99.7", 40000)}});
  // At 2049 bytes the length field no longer matches either; the expected text shows that the size
  // limit is checked first.
  Bytes too_large = largest;
  too_large.push_back(0);
  // A value claiming more than the datagram holds.
  Bytes truncated_value = message({{0x8022, Bytes(4, 'x')}});
  // Byte 23 is the low byte of the first attribute's length (20 of header, 2 of type, 1 of high
  // byte). It claims 8 bytes where 4 are left, while the message length stays right.
  truncated_value[23] = 8;
  Bytes v6_wrong_size = xor_v6("3fff::7", 40000);
  // Cuts the 20-byte value to 16, which keeps the alignment and family 2, so the refusal comes
  // from the address size alone.
  v6_wrong_size.resize(16);
  struct Case {
    const char* name;
    Bytes datagram;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ipv4", message({{0x0020, xor_v4("192.88.99.7", 40000)}}), "192.88.99.7 40000"},
      {"ipv6", message({{0x0020, xor_v6("3fff::7", 40001)}}), "3fff::7 40001"},
      {"others skipped",
       message({{0x8022, {'a', 'b', 'c'}},
                {0x0001, mapped_only},
                {0x0020, xor_v4("192.88.99.7", 40000)},
                {0x8028, {1, 2, 3, 4}}}),
       "192.88.99.7 40000"},
      {"largest", largest, "192.88.99.7 40000"},
      {"mapped only", message({{0x0001, mapped_only}}),
       "STUN reply contains no XOR-MAPPED-ADDRESS"},
      {"no attributes", message({}), "STUN reply contains no XOR-MAPPED-ADDRESS"},
      {"two mapped",
       message({{0x0020, xor_v4("192.88.99.7", 40000)}, {0x0020, xor_v4("192.88.99.8", 40000)}}),
       "Ambiguous mapped address"},
      {"short", Bytes(19, 0), "Invalid STUN packet size"},
      {"too large", too_large, "Invalid STUN packet size"},
      {"error response", message({{0x0020, xor_v4("192.88.99.7", 40000)}}, 0x0111),
       "Unrelated STUN reply"},
      {"other transaction", message({{0x0020, xor_v4("192.88.99.7", 40000)}}, 0x0101, kOtherId),
       "Unrelated STUN reply"},
      {"wrong cookie", wrong_cookie, "Unrelated STUN reply"},
      {"length mismatch", bad_length, "Invalid STUN message length"},
      {"length not four", odd_length, "Invalid STUN message length"},
      {"value cut", truncated_value, "Truncated STUN value"},
      {"padded five", message({{0x8022, {1, 2, 3, 4, 5}}, {0x0020, xor_v4("192.88.99.7", 40000)}}),
       "192.88.99.7 40000"},
      // Without its padding the message length is no multiple of four.
      {"unpadded five at end",
       message({{0x0020, xor_v4("192.88.99.7", 40000)}, {0x8022, {1, 2, 3, 4, 5}, false}}),
       "Invalid STUN message length"},
      {"reserved set", message({{0x0020, xor_v4("192.88.99.7", 40000, 1)}}),
       "Ambiguous mapped address"},
      {"value below four", message({{0x0020, {0, 1, 0}}}), "Ambiguous mapped address"},
      {"ipv6 size", message({{0x0020, v6_wrong_size}}), "Invalid IPv6 mapped address"},
      {"family three", message({{0x0020, {0, 3, 0, 0, 1, 2, 3, 4}}}),
       "Unknown STUN address family"},
      {"any address", message({{0x0020, xor_v4("0.0.0.0", 40000)}}), "Invalid mapped endpoint"},
      {"port zero", message({{0x0020, xor_v4("192.88.99.7", 0)}}), "Invalid mapped endpoint"},
      {"multicast", message({{0x0020, xor_v4("239.1.2.3", 40000)}}), "Invalid mapped endpoint"},
      {"ipv6 multicast", message({{0x0020, xor_v6("ff02::1", 40000)}}), "Invalid mapped endpoint"},
      {"ipv6 any", message({{0x0020, xor_v6("::", 40000)}}), "Invalid mapped endpoint"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(outcome(test.datagram), test.expected);
  }
  // An IPv4 family with a 20-byte value.
  Bytes long_v4 = xor_v4("192.88.99.7", 40000);
  // Twenty bytes is the right size for the other family, so a reader that accepted either size
  // without looking at the family byte would be caught here.
  long_v4.resize(20);
  EXPECT_EQ(outcome(message({{0x0020, long_v4}})), "Invalid IPv4 mapped address");
}

// A stand-in server: answers each request with the given replies in order,
// from its own socket or, for a reply marked so, from a second socket.
struct Reply {
  // kWrongId is a sound answer under kOtherId, kOtherPort a right answer from the wrong source,
  // and kSilent takes the request without answering.
  enum class Kind { kValid, kTwoMapped, kWrongId, kOtherPort, kSilent } kind;
};

// Runs discover() and the scripted server side by side and returns the client's result or error
// text with the number of requests served. The replies are taken by value, so the coroutine owns
// its copy.
asio::awaitable<std::pair<std::string, int>> ask(std::vector<Reply> replies, bool v6) {
  auto executor = co_await asio::this_coro::executor;
  const auto loopback = v6 ? asio::ip::address(asio::ip::address_v6::loopback())
                           : asio::ip::address(asio::ip::address_v4::loopback());
  asio::ip::udp::socket server(executor, {loopback, 0});
  asio::ip::udp::socket other(executor, {loopback, 0});
  asio::ip::udp::socket client(executor, {loopback, 0});
  int requests = 0;
  // Takes one request for each scripted reply and then ends. A script longer than the client's
  // number of requests would leave this waiting, and ask() with it.
  auto serve = [&]() -> asio::awaitable<void> {
    std::array<std::uint8_t, 64> buffer;
    for (const auto& reply : replies) {
      asio::ip::udp::endpoint from;
      const std::size_t size =
          co_await server.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
      ++requests;
      TransactionId id;
      // The id fills bytes 8 to 19 of the request and has to come back in the answer.
      std::memcpy(id.data(), buffer.data() + 8, 12);
      // An ASSERT macro would not compile here, since it contains a plain return, which a
      // coroutine may not use.
      EXPECT_EQ(size, 20u);
      const auto value = v6 ? xor_v6("3fff::7", 40001, id) : xor_v4("192.88.99.7", 40000);
      Bytes answer;
      switch (reply.kind) {
        case Reply::Kind::kValid:
        case Reply::Kind::kOtherPort:
          answer = message({{0x0020, value}}, 0x0101, id);
          break;
        case Reply::Kind::kTwoMapped:
          answer = message({{0x0020, value}, {0x0020, value}}, 0x0101, id);
          break;
        case Reply::Kind::kWrongId:
          answer = message({{0x0020, value}}, 0x0101, kOtherId);
          break;
        case Reply::Kind::kSilent:
          // Goes on with the next reply in the loop, past the send below, so the client's wait has
          // to run out.
          continue;
      }
      auto& from_socket = reply.kind == Reply::Kind::kOtherPort ? other : server;
      co_await from_socket.async_send_to(asio::buffer(answer), from, asio::use_awaitable);
    }
  };
  using namespace asio::experimental::awaitable_operators;
  std::string result;
  // Catches the error inside, because an exception leaving one side of `&&` would cancel the
  // server and lose the request count.
  auto run_client = [&]() -> asio::awaitable<void> {
    try {
      const auto endpoint = co_await direct::ice::discover(client, server.local_endpoint());
      result = endpoint.address().to_string() + " " + std::to_string(endpoint.port());
    } catch (const direct::Error& error) {
      result = error.what();
    }
  };
  // Both coroutines use ask()'s locals by reference, which holds because ask() does not return
  // before both are done.
  auto both = run_client() && serve();
  co_await std::move(both);
  co_return std::make_pair(result, requests);
}

TEST(StunDiscover, IgnoresBadAnswersAndRetries) {
  using Kind = Reply::Kind;
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    bool v6;
    std::string expected;
    // A refused answer costs the client one further request, so a script of two bad replies and a
    // valid one takes three.
    int requests;
  };
  const std::vector<Case> cases = {
      {"first answer", {{Kind::kValid}}, false, "192.88.99.7 40000", 1},
      {"ipv6", {{Kind::kValid}}, true, "3fff::7 40001", 1},
      {"two mapped then silence then valid",
       {{Kind::kTwoMapped}, {Kind::kValid}},
       false,
       "192.88.99.7 40000",
       2},
      {"wrong id, other port, then valid",
       {{Kind::kWrongId}, {Kind::kOtherPort}, {Kind::kValid}},
       false,
       "192.88.99.7 40000",
       3},
      {"never valid",
       {{Kind::kWrongId}, {Kind::kSilent}, {Kind::kTwoMapped}},
       false,
       "No valid STUN binding response; UDP or the STUN service may be unavailable",
       3},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const auto started = std::chrono::steady_clock::now();
    const auto [result, requests] = test::run_task(ask(test.replies, test.v6));
    EXPECT_EQ(result, test.expected);
    EXPECT_EQ(requests, test.requests);
    // The case that ends with a valid third reply also takes three requests but finishes early,
    // hence the look at the text. Bad answers that arrive at once must not shorten the waits.
    if (test.requests == 3 && result.starts_with("No valid")) {
      // All three waits ran out: 700 + 1400 + 2100 ms.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(4200));
    }
  }
}

}  // namespace
