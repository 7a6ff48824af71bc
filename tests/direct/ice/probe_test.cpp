// The ICE probe's bodies: the strict reader, the writer's key order and the
// checks of a received body, in the order they are made.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "direct/direct.hpp"
#include "direct/ice/probe.hpp"
#include "direct/ice/stun.hpp"
#include "support/run.hpp"

namespace {

using direct::ice::Body;
using direct::ice::Description;

// Also the default device that error_of expects, so a body from valid_body matches unless a case
// changes it.
const std::string kDevice = "0b7e2d55-8d1c-4d36-9f1e-2f6a77c0a001";
const std::string kChallenge(64, 'a');

// Builds one candidate line of eight space-separated fields, ending in CRLF. The port is text, so
// that a case can pass something like "+40000" or "65536".
std::string candidate(const std::string& address, const std::string& port,
                      const std::string& type = "srflx") {
  return "a=candidate:2 1 udp 1694498815 " + address + " " + port + " typ " + type + "\r\n";
}

// The body each refusal case starts from: one description per family, with an address that fits
// its flag. The expiry sits at the furthest accepted distance, and a clock tick before the check
// only brings it nearer, to 59 s.
Body valid_body() {
  return {kDevice,
          kChallenge,
          {{false, "v=0\r\n" + candidate("192.88.99.10", "40000")},
           {true, "v=0\r\n" + candidate("2606:4700::10", "40000")}},
          direct::now() + 60};
}

// Sends the body through the JSON writer and then through the checks of a received one, and
// returns the text of the exception. An empty string means the body was accepted.
std::string error_of(const Body& body, const std::string& device = kDevice) {
  direct::Envelope envelope;
  envelope.body = direct::ice::to_json(body).dump();
  try {
    direct::ice::body(envelope, device);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

TEST(ProbeBody, WritesKeysInOrderAndReadsBack) {
  const Body body = valid_body();
  const std::string text = direct::ice::to_json(body).dump();
  // The keys must come out in alphabetical order at both levels. Each find() gives the first place
  // of the quoted key, so comparing positions compares the order of writing.
  EXPECT_LT(text.find("\"challenge\""), text.find("\"descriptions\""));
  EXPECT_LT(text.find("\"descriptions\""), text.find("\"device\""));
  EXPECT_LT(text.find("\"device\""), text.find("\"expires\""));
  EXPECT_LT(text.find("\"ipv6\""), text.find("\"sdp\""));
  const Body back = direct::ice::read_body(text);
  EXPECT_EQ(back.device, body.device);
  EXPECT_EQ(back.descriptions.size(), 2u);
  EXPECT_TRUE(back.descriptions[1].ipv6);
  EXPECT_EQ(back.descriptions[1].sdp, body.descriptions[1].sdp);
  EXPECT_EQ(back.expires, body.expires);

  // In turn: an unknown key, a missing key, a repeated key, a description without its SDP, a
  // number where a boolean belongs, and an array instead of an object. The reader must throw on
  // each rather than fill in or ignore anything.
  for (const char* refused : {
           R"({"device":"d","challenge":"c","descriptions":[],"expires":1,"extra":1})",
           R"({"device":"d","challenge":"c","descriptions":[]})",
           R"({"device":"d","device":"d","challenge":"c","descriptions":[],"expires":1})",
           R"({"device":"d","challenge":"c","descriptions":[{"ipv6":false}],"expires":1})",
           R"({"device":"d","challenge":"c","descriptions":[{"ipv6":0,"sdp":""}],"expires":1})",
           R"(["d","c",[],1])",
       }) {
    SCOPED_TRACE(refused);
    EXPECT_ANY_THROW(direct::ice::read_body(refused));
  }
}

TEST(ProbeBody, ChecksAReceivedBodyInOrder) {
  // `change` edits a fresh valid body in place; `error` is the exact text expected, empty where
  // the body must pass.
  struct Case {
    const char* name;
    std::function<void(Body&)> change;
    std::string error;
  };
  const std::string invalid = "Invalid ICE session";
  const std::string non_public = "Non-public ICE candidate";
  // Replaces both descriptions with a single IPv4 one. The inner lambda copies the text, because
  // the argument is gone by the time the case runs.
  auto sdp4 = [](const std::string& text) {
    return [text](Body& body) { body.descriptions = {{false, text}}; };
  };
  // Where a body breaks two rules, the expected text shows which check comes first. Three
  // descriptions repeat the IPv4 family, yet the error is the general one, so the count is checked
  // before duplicates. The lower limit on expiry is exclusive: a body that expires now is already
  // refused.
  const std::vector<Case> cases = {
      {"a valid body", [](Body&) {}, ""},
      {"another device", [](Body& body) { body.device = "other"; }, invalid},
      {"challenge in capitals", [](Body& body) { body.challenge = std::string(64, 'A'); }, invalid},
      {"challenge of 63", [](Body& body) { body.challenge.pop_back(); }, invalid},
      {"challenge of 65", [](Body& body) { body.challenge += 'a'; }, invalid},
      {"expires now", [](Body& body) { body.expires = direct::now(); }, invalid},
      {"expires in 61 s", [](Body& body) { body.expires = direct::now() + 61; }, invalid},
      {"no description", [](Body& body) { body.descriptions.clear(); }, invalid},
      {"three descriptions", [](Body& body) { body.descriptions.push_back(body.descriptions[0]); },
       invalid},
      {"one family twice", [](Body& body) { body.descriptions[1] = body.descriptions[0]; },
       "Duplicate ICE family"},
      {"over 8192 bytes", sdp4(std::string(8193, 'x')), "ICE description exceeds limit"},
      {"no candidate at all", sdp4("v=0\r\n"), ""},
      {"seven fields", sdp4("a=candidate:2 1 udp 1 192.88.99.10 40000 typ\r\n"),
       "Malformed ICE candidate"},
      {"other lines are not looked at", sdp4("a=candidate\r\na=candidates:x\r\n"), ""},
      {"a port with a plus", sdp4(candidate("192.88.99.10", "+40000")), ""},
      {"a port past 65535", sdp4(candidate("192.88.99.10", "65536")), "Invalid ICE candidate port"},
      {"an address that does not read", sdp4(candidate("192.88.99", "40000")),
       "Invalid ICE candidate address"},
      {"10.0.0.5", sdp4(candidate("10.0.0.5", "40000")), non_public},
      {"100.64.1.1", sdp4(candidate("100.64.1.1", "40000")), non_public},
      {"192.168.1.2", sdp4(candidate("192.168.1.2", "40000")), non_public},
      {"port 80", sdp4(candidate("192.88.99.10", "80")), non_public},
      {"2001:db8::1",
       [](Body& body) {
         // The description is marked IPv6 to fit its address, so the refusal is about the address
         // itself and not about a mismatch of families.
         body.descriptions = {{true, candidate("2001:db8::1", "40000")}};
       },
       non_public},
      {"IPv6 in an IPv4 description", sdp4(candidate("2606:4700::10", "40000")), non_public},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // Built anew for each case, so that no edit carries over and the expiry is counted from the
    // present time.
    Body body = valid_body();
    test.change(body);
    EXPECT_EQ(error_of(body), test.error);
  }
  // The other side of the "expires in 61 s" case: exactly 60 s is still accepted.
  Body at_limit = valid_body();
  at_limit.expires = direct::now() + 60;
  EXPECT_EQ(error_of(at_limit), "");
}

namespace asio = boost::asio;
using Udp = asio::ip::udp;

// A STUN stand-in on loopback that answers its Nth request with the Nth endpoint.
asio::awaitable<void> stun_stand_in(Udp::socket& server, std::vector<Udp::endpoint> answers) {
  std::vector<std::uint8_t> buffer(2048);
  for (const auto& answer : answers) {
    Udp::endpoint from;
    const std::size_t size =
        co_await server.async_receive_from(asio::buffer(buffer), from, asio::use_awaitable);
    // Only the received bytes are decoded; the rest of the buffer may still hold an earlier
    // datagram.
    const auto request = direct::ice::decode(std::span(buffer.data(), size));
    if (!request) co_return;
    direct::ice::StunMessage reply;
    reply.type = direct::ice::kBindingSuccess;
    // A STUN client matches a response to its request by the transaction id, so the reply repeats
    // it. The address is encoded with the same id.
    reply.id = request->id;
    reply.attributes.emplace_back(direct::ice::kXorMappedAddress,
                                  direct::ice::xor_address(answer, request->id));
    const auto bytes = direct::ice::encode(reply, "");
    co_await server.async_send_to(asio::buffer(bytes), from, asio::use_awaitable);
  }
}

// Two refreshes against a stand-in that answers `first`, then `second`; the
// second refresh's error, if any.
asio::awaitable<std::string> refresh_twice(Udp::endpoint first, Udp::endpoint second) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  // Port 0 lets the system pick a free port, and local_endpoint() below tells the peer where the
  // server ended up.
  Udp::socket server(executor, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  Udp::socket socket(executor, Udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  // The peer starts out with `first` as its known mapping, so the first refresh finds nothing
  // changed.
  direct::ice::BoundPeer bound{direct::ice::Peer::from_socket(std::move(socket), first, true),
                               server.local_endpoint(), first, false};
  // The first refresh stands outside the try: an error there leaves the coroutine and fails the
  // test, and cannot be mistaken for the refusal expected from the second.
  auto refreshes = [](direct::ice::BoundPeer& peer) -> asio::awaitable<std::string> {
    co_await direct::ice::refresh(peer);
    try {
      co_await direct::ice::refresh(peer);
    } catch (const std::exception& error) {
      co_return error.what();
    }
    co_return "";
  };
  auto both = stun_stand_in(server, {first, second}) && refreshes(bound);
  const std::string error = co_await std::move(both);
  co_return error;
}

TEST(ProbeRefresh, TheMappingMustStayTheSame) {
  const Udp::endpoint mapped(asio::ip::make_address("192.88.99.10"), 40000);
  EXPECT_EQ(test::run_task(refresh_twice(mapped, mapped)), "");
  // One endpoint differs only in the port and the other only in the address, so either change
  // alone must be noticed.
  for (const Udp::endpoint& changed :
       {Udp::endpoint(asio::ip::make_address("192.88.99.10"), 40001),
        Udp::endpoint(asio::ip::make_address("192.88.99.11"), 40000)}) {
    SCOPED_TRACE(changed.address().to_string() + ":" + std::to_string(changed.port()));
    EXPECT_EQ(test::run_task(refresh_twice(mapped, changed)),
              "Network mapping changed; retry with fresh session");
  }
}

}  // namespace
