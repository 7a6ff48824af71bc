// The WebRTC route in the lab: the home's polling loop, the coordination
// stand-in and coturn, with `vorlin --direct-client` driven on its standard
// input and output like a host application, its CONNECT proxy used by curl;
// and a browser session answered by a test client made of our own link.
#include <gtest/gtest.h>

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <atomic>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/direct.hpp"
#include "direct/ice/agent.hpp"
#include "direct/link/link.hpp"
#include "direct/signal/coord.hpp"
#include "support/lab.hpp"
#include "support/process.hpp"
#include "support/remote.hpp"
#include "support/run.hpp"

namespace {

namespace asio = boost::asio;
namespace connect = direct::connect;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// These tests bring up a whole remote connection in a lab network and check it from both ends: the
// events and exit of the client process, and the attempts, errors and sessions the home records.
// The native tests pair a computer, drive the client until it reports a proxy port, use that port,
// and then provoke the end of the session. The other two play the client themselves, one sending
// answers that do not fit and one running a browser's call over a link. Much of the work happens
// in the background, so results are awaited by polling with a limit.
constexpr std::size_t kBlob = 3 << 20;

// A loopback TCP connection of the test, blocking, with deadlines by poll().
class Socket {
 public:
  explicit Socket(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    // The structure is zeroed first, and port and address are stored in network byte order.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Socket() { ::close(fd_); }
  // A copy would share the descriptor, and the two destructors would close it twice, the second
  // time perhaps hitting a descriptor opened since.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return connected_; }
  void send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // The peer may already have closed the connection, as it does for a refused head.
      // MSG_NOSIGNAL turns that into an error return; without it the signal would end the whole
      // test process.
      const ssize_t wrote = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      // Gives up quietly, because callers judge the connection by what receive finds afterwards.
      if (wrote <= 0) return;
      sent += static_cast<std::size_t>(wrote);
    }
  }
  // What arrives until the peer closes, `count` bytes came or the deadline
  // passed; `closed` says whether the peer ended the connection.
  std::string receive(std::size_t count, std::chrono::milliseconds limit) {
    // Leaving the loop by the deadline keeps closed false, so an empty result with closed set
    // means the peer hung up without a reply.
    std::string bytes;
    const auto deadline = Clock::now() + limit;
    while (bytes.size() < count) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // A negative timeout would make poll wait without limit, so an expired deadline has to be
      // caught before the call.
      if (left.count() <= 0) break;
      pollfd entry{fd_, POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      // Takes at most what is still missing, so bytes beyond count stay in the socket for a later
      // call.
      const ssize_t got = ::recv(fd_, buffer, std::min(sizeof buffer, count - bytes.size()), 0);
      // Zero is an orderly close and a negative value an error such as a reset. Both count as
      // closed by the peer.
      if (got <= 0) {
        closed = true;
        break;
      }
      bytes.append(buffer, static_cast<std::size_t>(got));
    }
    return bytes;
  }
  bool closed = false;

 private:
  int fd_;
  bool connected_ = false;
};

class RemoteLab : public ::testing::Test {
 protected:
  RemoteLab() : inside_(lab_.host("home")), home_(lab_, kBlob) {}

  // Picks out the stage names alone, in order, so that the other events between them do not
  // matter.
  static std::vector<std::string> progress_of(const std::vector<json>& lines) {
    std::vector<std::string> stages;
    for (const auto& line : lines) {
      if (line["event"] == "progress") stages.push_back(line["stage"]);
    }
    return stages;
  }
  static json last_line(const processes::Outcome& outcome) {
    // Finds the last event by its opening text. That works because keys are written sorted and
    // event comes first in these lines. Without any match the result is a null value.
    const auto start = outcome.out.rfind("{\"event\"");
    return start == std::string::npos ? json() : json::parse(outcome.out.substr(start));
  }
  // Only the request line, without the empty line that completes a head. Callers add that, except
  // the case that leaves the head unfinished on purpose.
  static std::string connect_line() { return "CONNECT studio.local:19477 HTTP/1.1\r\n"; }

  // The other two members are built from the lab, so it must stay first: it is then constructed
  // before them and destroyed after them.
  test::lab::Lab lab_{{"home"}};
  test::lab::Inside inside_;
  test::RemoteHome home_;
};

TEST_F(RemoteLab, NativeClientProxiesToTheListenerAndEndsWhenTheDeviceIsRemoved) {
  const test::RemoteHome::Computer computer = home_.pair_computer();
  auto child = home_.start_client();
  const auto lines = home_.drive_until_ready(*child, computer, false);
  ASSERT_FALSE(lines.empty());
  // The text after << is evaluated only when the check fails, so a healthy child is not finished
  // here.
  ASSERT_EQ(lines.back()["event"], "ready") << child->finish(5s).err;
  EXPECT_EQ(progress_of(lines),
            (std::vector<std::string>{"coordination", "waiting", "connecting"}));
  const json& ready = lines.back();
  EXPECT_EQ(ready["direct"], true);
  EXPECT_EQ(ready["media_relay"], false);
  EXPECT_EQ(ready["transport"], "webrtc");
  const auto port = ready["port"].get<std::uint16_t>();

  const auto status = home_.curl(port, "/api/status");
  EXPECT_EQ(status.status, 0) << status.err;
  EXPECT_EQ(status.out, R"({"status":"ok"})");
  // The client's view is not enough: the home must have recorded the same attempt as connected,
  // and without a relay.
  const auto connected = home_.connected_attempt();
  EXPECT_EQ(connected.stage, "encrypted_direct_connected");
  EXPECT_FALSE(connected.relay_used);

  // Refused heads get no reply, and take no permit with them.
  struct Bad {
    const char* name;
    std::string head;
    std::chrono::milliseconds within;
  };
  // Each head differs from the accepted one in one respect: target, version, method, form, length
  // or encoding. The last one is correct so far but never completed.
  const Bad bad[] = {
      {"another host", "CONNECT other.local:19477 HTTP/1.1\r\n\r\n", 2s},
      {"another port", "CONNECT studio.local:443 HTTP/1.1\r\n\r\n", 2s},
      {"HTTP/1.0", "CONNECT studio.local:19477 HTTP/1.0\r\n\r\n", 2s},
      {"lower-case method", "connect studio.local:19477 HTTP/1.1\r\n\r\n", 2s},
      {"absolute URL", "CONNECT https://studio.local:19477/ HTTP/1.1\r\n\r\n", 2s},
      {"4097 bytes without a line end", std::string(4097, 'a'), 2s},
      {"not UTF-8", "CONNECT studio.local:19477 HTTP/1.1\r\nX: \xff\r\n\r\n", 2s},
      {"a head that never ends", connect_line(), 8s},
  };
  for (const auto& item : bad) {
    SCOPED_TRACE(item.name);
    Socket socket(port);
    ASSERT_TRUE(socket.connected());
    socket.send(item.head);
    const auto start = Clock::now();
    EXPECT_EQ(socket.receive(1, item.within), "");
    // An empty result could also be a timeout, so the close itself is checked.
    EXPECT_TRUE(socket.closed);
    // An unfinished head is not wrong yet and is dropped only by a time limit. The close must
    // therefore come no sooner than 4 s and, by the wait above, within 8 s.
    if (item.within == 8s) {
      EXPECT_GE(Clock::now() - start, 4s);
    }
  }

  // Eight tunnels at once; the ninth connection is closed unanswered, and a
  // new one is served once a tunnel ended.
  std::vector<std::unique_ptr<Socket>> tunnels;
  // The sockets are kept in the vector because a tunnel holds its place only as long as its
  // connection is open.
  for (int i = 0; i < 8; ++i) {
    tunnels.push_back(std::make_unique<Socket>(port));
    tunnels.back()->send(connect_line() + "Host: studio.local:19477\r\n\r\n");
  }
  for (auto& tunnel : tunnels) {
    // The reply line and its empty line are exactly 39 bytes long, so receive returns as soon as
    // they are complete instead of waiting for the deadline.
    EXPECT_EQ(tunnel->receive(39, 10s), "HTTP/1.1 200 Connection Established\r\n\r\n");
  }
  {
    Socket ninth(port);
    ninth.send(connect_line() + "\r\n");
    EXPECT_EQ(ninth.receive(1, 5s), "");
    EXPECT_TRUE(ninth.closed);
  }
  // Destroying the socket closes the connection and gives its place back.
  tunnels.pop_back();
  bool served = false;
  // The proxy notices the closed tunnel a little later, so a connection may still be turned away
  // at first. Each failed try closes its own socket before the next.
  for (int round = 0; round < 50 && !served; ++round) {
    Socket next(port);
    next.send(connect_line() + "\r\n");
    served = next.receive(39, 2s) == "HTTP/1.1 200 Connection Established\r\n\r\n";
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  tunnels.clear();

  // Removing the device ends the session on both sides.
  const auto removed = Clock::now();
  // The row is removed behind the home's back, so the running session has to find out by itself
  // when it looks the device up again.
  home_.app().db.lock()->exec("DELETE FROM native_devices WHERE id='" + computer.device + "'");
  const auto outcome = child->finish(20s);
  const auto took = Clock::now() - removed;
  // Once a session was connected, its end is no error for the client, so it exits with 0. The home
  // records the same end as failed, with the lookup error as the reason.
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  // The wait above allows 20 s so that a slow end is measured and reported here instead of cutting
  // the run short.
  EXPECT_LT(took, 5s);
  const json last = last_line(outcome);
  EXPECT_EQ(last["event"], "diagnostics");
  EXPECT_EQ(last["report"]["outcome"], "session_ended");
  EXPECT_EQ(last["report"]["stage"], "encrypted_direct_connected");
  EXPECT_EQ(last["media_relay"], false);

  const auto attempt = home_.ended_attempt();
  EXPECT_EQ(attempt.outcome, "failed");
  EXPECT_EQ(home_.errors(), std::vector<std::string>{"Query returned no rows"});
  EXPECT_EQ(home_.app().diagnostics.snapshot().attempts.size(), 1u);
  // The session must also leave the home's table, or it would still count as live.
  EXPECT_EQ(home_.app().sessions.lock()->size(), 0u);
}

TEST_F(RemoteLab, RelayOnlyClientIsChargedInBlocksUntilTheAllowanceIsUsedUp) {
  // Allows six blocks of 1310720 bytes, 7864320 in all. One blob of 3145728 bytes is more than two
  // blocks, so a few downloads use it up.
  direct::allowance::set_policy(home_.app(), true, 6 * 1310720);
  const test::RemoteHome::Computer computer = home_.pair_computer();
  auto child = home_.start_client();
  const auto lines = home_.drive_until_ready(*child, computer, true);
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.back()["event"], "ready") << child->finish(5s).err;
  EXPECT_EQ(lines.back()["media_relay"], true);
  EXPECT_EQ(lines.back()["direct"], false);
  const auto port = lines.back()["port"].get<std::uint16_t>();
  const auto connected = home_.connected_attempt();
  EXPECT_EQ(connected.stage, "encrypted_relay_connected");
  EXPECT_TRUE(connected.relay_used);
  EXPECT_EQ(connected.transport, "webrtc");
  // The stand-in handed out credentials: relaying was asked for.
  EXPECT_EQ(home_.service().received("turn-credentials").size(), 1u);

  const auto status = home_.curl(port, "/api/status");
  EXPECT_EQ(status.out, R"({"status":"ok"})") << status.err;
  // Reads the home's own account afresh on each call, so the values below can be compared over
  // time.
  const auto used = [this] {
    return direct::allowance::snapshot(home_.app())["used_bytes"].get<std::uint64_t>();
  };
  const std::uint64_t first = used();
  EXPECT_GT(first, 0u);
  // Usage grows by whole blocks: even the small status reply leaves a multiple of 1310720 and not
  // its own size.
  EXPECT_EQ(first % 1310720, 0u);
  const auto blob = home_.curl(port, "/blob");
  EXPECT_EQ(blob.out.size(), kBlob) << blob.err;
  const std::uint64_t second = used();
  EXPECT_GT(second, first);
  EXPECT_EQ(second % 1310720, 0u);

  // Fetching on until the allowance is gone ends the session.
  for (int round = 0; round < 4 && used() < 6 * 1310720; ++round) home_.curl(port, "/blob");
  const auto outcome = child->finish(20s);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  const auto attempt = home_.ended_attempt();
  EXPECT_EQ(attempt.outcome, "failed");
  // The exact text shows that the allowance ended the session and not some other fault of the
  // relay.
  EXPECT_EQ(home_.errors(), std::vector<std::string>{"Monthly relay allowance reached"});
  const json last = last_line(outcome);
  EXPECT_EQ(last["media_relay"], true);
  EXPECT_EQ(last["report"]["stage"], "encrypted_relay_connected");
}

TEST_F(RemoteLab, SwitchingRemoteAccessOffEndsALiveSession) {
  const test::RemoteHome::Computer computer = home_.pair_computer();
  auto child = home_.start_client();
  const auto lines = home_.drive_until_ready(*child, computer, false);
  ASSERT_EQ(lines.back()["event"], "ready") << child->finish(5s).err;
  const auto off = Clock::now();
  // Changes the setting in memory under its lock, with the session already running, so the change
  // must be picked up while it is live.
  home_.app().config.lock()->direct_enabled = false;
  const auto outcome = child->finish(20s);
  EXPECT_EQ(outcome.status, 0) << outcome.err;
  EXPECT_LT(Clock::now() - off, 5s);
  // The loop aborts the session, or the session notices first.
  const auto outcome_text = home_.ended_attempt().outcome;
  EXPECT_TRUE(outcome_text == "cancelled_or_host_stopped" || outcome_text == "failed")
      << outcome_text;
}

// The home's checks of the client's answer, each on an offer of its own: the
// first message of the answer poll decides.
TEST_F(RemoteLab, AnswersThatDoNotFitEndTheSession) {
  const test::RemoteHome::Computer computer = home_.pair_computer();
  const std::string challenge(64, 'a');
  // Signs with the computer's real key and grant, so the home has no fault to find with the
  // signature, and only the operation, session or body decides.
  const auto signed_answer = [&](const std::string& op, const std::string& session,
                                 const json& body) {
    direct::Envelope envelope = direct::draft(computer.grant, op, session, body.dump());
    envelope.signature =
        core::hex(core::crypto::sign_sha256(computer.key, direct::signing_text(envelope)));
    return json::parse(direct::to_json(envelope));
  };
  const auto body = [&](json extra) {
    json value = {
        {"device", computer.device}, {"challenge", challenge}, {"expires", direct::now() + 60}};
    // Fields in extra replace the valid ones of the same name or are added to them, so a case
    // states only what it changes.
    value.update(extra);
    return value;
  };
  // An SDP text that fills the body to 2100 bytes: past the browser's limit.
  const auto padded = [&] {
    json value = body({{"sdp", ""}});
    // The body is measured with an empty SDP and filled up by the difference: at 200 bytes it gets
    // 1900 letters. They need no escaping, so each adds one byte.
    value["sdp"] = std::string(2100 - value.dump().size(), 's');
    return value;
  };
  struct Case {
    const char* name;
    bool browser;
    std::function<json(const std::string& session)> answer;
    std::string error;
  };
  // The expected errors also show the order of the checks: an oversized browser answer is refused
  // for its size, while a native one of that size gets as far as its SDP.
  const std::vector<Case> cases = {
      {"another session", false,
       [&](const std::string&) {
         return signed_answer("connect-answer", core::new_uuid(), body(json::object()));
       },
       "Connection answer identity mismatch"},
      {"the browser's op on a native session", false,
       [&](const std::string& session) {
         return signed_answer("browser-connect-answer", session, body(json::object()));
       },
       "Connection answer identity mismatch"},
      {"another challenge", false,
       [&](const std::string& session) {
         return signed_answer("connect-answer", session,
                              body({{"challenge", std::string(64, 'b')}}));
       },
       "Connection answer challenge mismatch"},
      {"servers in the answer", false,
       [&](const std::string& session) {
         return signed_answer("connect-answer", session, body({{"ice_servers", json::array()}}));
       },
       "Connection answer challenge mismatch"},
      {"no SDP", true,
       [&](const std::string& session) {
         return signed_answer("browser-connect-answer", session, body(json::object()));
       },
       "Missing answer"},
      {"a browser answer over 2048 bytes", true,
       [&](const std::string& session) {
         return signed_answer("browser-connect-answer", session, padded());
       },
       "Invalid address proof"},
      {"a native answer of the same size reaches the SDP check", false,
       [&](const std::string& session) {
         return signed_answer("connect-answer", session, padded());
       },
       "Incomplete connection description"},
  };
  for (const auto& item : cases) {
    SCOPED_TRACE(item.name);
    home_.service().fault([&item](const test::Coordination::Received& received)
                              -> std::optional<test::Coordination::Reply> {
      // Only the answer polls are replaced. The request and the offer take their normal way, so
      // the home has a real session waiting for this answer.
      if (received.op != "connect-answer-poll" && received.op != "browser-connect-answer-poll") {
        return std::nullopt;
      }
      return test::Coordination::messages(json::array({item.answer(*received.session)}));
    });
    // The error list keeps growing over the cases, so a new entry is recognised by the count.
    const std::size_t before = home_.errors().size();
    test::run_task([&]() -> asio::awaitable<void> {
      direct::Coord coord;
      coord.client = direct::http();
      coord.grant = computer.grant;
      coord.key = computer.key;
      // The request itself is valid and has a new session id, which makes the home send an offer
      // and start polling for the answer.
      json request = body(json::object());
      const std::string op = item.browser ? "browser-connect-request" : "connect-request";
      co_await coord.send(op, core::new_uuid(), request);
    }());
    const auto deadline = Clock::now() + 20s;
    // The home handles the request in its own loop, so the result is awaited for up to 20 s.
    while (home_.errors().size() == before && Clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    const auto errors = home_.errors();
    // One more error and no other: a refused answer ends its session once and is not tried again.
    ASSERT_EQ(errors.size(), before + 1);
    EXPECT_EQ(errors.back(), item.error);
    const auto attempt = home_.ended_attempt();
    EXPECT_EQ(attempt.outcome, "failed");
    // The attempt is still at its first stage, so the answer was refused before any link came up.
    EXPECT_EQ(attempt.stage, "automatic_route_discovery");
  }
  // The callback refers to a case in the table above, so it must be gone before the table is.
  home_.service().fault(nullptr);
}

// A remote browser played by our own link: it posts browser-connect-request,
// answers the home's offer and runs one call through the bridge.
TEST_F(RemoteLab, BrowserSessionAnswersItsCallsThroughTheBridge) {
  const test::RemoteHome::Computer computer = home_.pair_computer();
  const std::string session = core::new_uuid();
  // 32 random bytes give 64 hex digits. The offer must return the same value, which ties it to
  // this request.
  const std::string challenge = core::hex(core::crypto::random_bytes(32));
  test::run_task([&]() -> asio::awaitable<void> {
    test::BrowserLink opened = co_await test::open_browser_link(computer, session, challenge);
    EXPECT_EQ(opened.offer_op, "browser-connect-offer");
    EXPECT_EQ(opened.offer.challenge, challenge);
    // The home refuses a browser answer over 2048 bytes, so the link's real answer has to fit that
    // limit.
    EXPECT_LE(opened.answer_size, 2048u);
    auto& link = opened.link;
    // The home notices a moment later; this thread also runs our side.
    for (int i = 0; i < 500 && home_.last_attempt().stage == "automatic_route_discovery"; ++i) {
      co_await core::sleep_for(10ms);
    }
    EXPECT_EQ(home_.last_attempt().stage, "encrypted_direct_connected");

    const std::string request = core::new_uuid();
    auto channel = link.peer->create_channel("tamorix-browser-v2-" + core::new_uuid());
    std::vector<std::pair<bool, std::string>> received;
    // Keeps the binary flag with each message, because the reply mixes JSON texts with binary
    // pieces of the body.
    channel->on_message = [&received](bool binary, std::vector<std::uint8_t> data) {
      received.emplace_back(binary, std::string(data.begin(), data.end()));
    };
    for (int i = 0; i < 500 && !channel->is_open(); ++i) co_await core::sleep_for(10ms);
    const auto bytes = [](const std::string& text) {
      // The span only refers to the text. The strings passed below are temporaries that live until
      // the send call returns.
      return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    };
    channel->send(false,
                  bytes(R"({"method":"GET","path":"/api/tracks","request":")" + request + R"("})"));
    // The reply is handed out on demand: the request brings the status, the first next a piece of
    // the body, and the second the end mark, which makes three messages.
    channel->send(false, bytes(R"({"request":")" + request + R"(","op":"next"})"));
    channel->send(false, bytes(R"({"request":")" + request + R"(","op":"next"})"));
    for (int i = 0; i < 500 && received.size() < 3; ++i) co_await core::sleep_for(10ms);
    EXPECT_GE(received.size(), 3u);
    // EXPECT does not stop the test, so the size is checked again before the elements are used.
    if (received.size() >= 3) {
      EXPECT_NE(received[0].second.find(R"("status":200)"), std::string::npos)
          << received[0].second;
      EXPECT_TRUE(received[1].first);
      // The first 20 bytes of a binary message come before the body, so the comparison starts
      // behind them.
      EXPECT_EQ(received[1].second.substr(20), R"({"total":0,"tracks":[]})");
      EXPECT_NE(received.back().second.find(R"("end":true)"), std::string::npos);
    }
    // The handler writes to a local vector that is destroyed before the channel and the link, so
    // it is detached before closing can deliver anything more.
    channel->on_message = nullptr;
    link.peer->close();
    for (int i = 0; i < 500 && home_.last_attempt().outcome == "in_progress"; ++i) {
      co_await core::sleep_for(10ms);
    }
    // A close by the browser is a normal end for the home, unlike a removed device or a used-up
    // allowance, which it records as failed.
    EXPECT_EQ(home_.last_attempt().outcome, "session_ended");
  }());
  EXPECT_EQ(home_.app().sessions.lock()->size(), 0u);
}

}  // namespace
