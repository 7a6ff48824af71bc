#include "support/remote.hpp"

#include <stdlib.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/app.hpp"
#include "core/http/file_body.hpp"
#include "core/http/router.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "direct/signal/coord.hpp"
#include "direct/signal/poll.hpp"
#include "lan/listener.hpp"
#include "platform/platform.hpp"

namespace test {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The server's route, with its error noted before the loop counts it.
asio::awaitable<void> noted_route(std::shared_ptr<App> app, direct::Envelope request,
                                  std::shared_ptr<const core::http::Router> router,
                                  std::shared_ptr<RemoteHome::Errors> errors) {
  try {
    co_await direct::dispatch(std::move(app), std::move(request), std::move(router));
  } catch (const std::exception& error) {
    // Routes run on the io thread while a test reads the texts through errors(), so both take this
    // mutex.
    std::lock_guard lock(errors->mutex);
    errors->texts.push_back(error.what());
    // Rethrown so that the caller sees the failure just as it would without this wrapper.
    throw;
  }
}

json grant_json(const direct::Grant& grant) {
  return {{"certificate", grant.certificate},
          {"payload", grant.payload},
          {"signature", grant.signature}};
}

}  // namespace

// The order matters: the environment variables are set before the home is created and before
// io_thread_ starts, because setenv may race with getenv in another thread. The service's reply
// hook holds `lab` by reference, so the lab must outlive this object.
RemoteHome::RemoteHome(lab::Lab& lab, std::size_t blob, Routes browser_routes) : lab_(lab) {
  const std::string turn = lab_.turn().domain();
  ::setenv("VORLIN_STUN_HOST", turn.c_str(), 1);
  ::setenv("VORLIN_TURN_HOST", turn.c_str(), 1);
  service_.emplace();
  service_->install();
  // One file of anchors for the stand-in and for coturn's TLS service.
  anchors_ = lab_.folder() / "anchors.pem";
  processes::write_text(
      anchors_, processes::read_text(service_->ca_file()) + processes::read_text(lab_.ca_file()));
  ::setenv("VORLIN_EXTRA_CA_FILE", anchors_.c_str(), 1);
  // coturn's REST secret is the lab's own: hand out its credentials.
  service_->fault(
      [&lab](const Coordination::Received& received) -> std::optional<Coordination::Reply> {
        // Other operations get no reply from this hook.
        if (received.op != "turn-credentials") return std::nullopt;
        const auto credentials = lab.credentials();
        const auto urls = direct::connect::provider_urls();
        json servers = json::array();
        // The first URL is handed out without credentials; the other three carry the lab's
        // username and password, fetched anew for each request.
        servers.push_back({{"urls", {urls[0]}}, {"username", ""}, {"credential", ""}});
        servers.push_back({{"urls", {urls[1], urls[2], urls[3]}},
                           {"username", credentials.username},
                           {"credential", credentials.password}});
        Coordination::Reply reply;
        // Home and client receive the same server list, so both sides use the same lab server.
        reply.body = json{
            {"ok", true},
            {"configured", true},
            {"host_ice_servers", servers},
            {"client_ice_servers",
             servers}}.dump();
        return reply;
      });

  home_.emplace(kOrigin);
  (*home_)->config.lock()->direct_enabled = true;
  const lan::Identity identity = lan::prepare((*home_)->state_dir, "studio.local");
  certificate_ = lab_.folder() / "home.pem";
  processes::write_text(certificate_, identity.certificate);
  // Digests the decoded DER certificate, not its PEM text; drive_until_ready() sends the result to
  // the client as the pin.
  fingerprint_ = core::digest(
      core::crypto::certificate_der(core::crypto::certificate_from_pem(identity.certificate)));

  auto router = std::make_shared<core::http::Router>();
  router->add(boost::beast::http::verb::get, "/api/status", core::http::Policy{},
              [](core::http::Request&) -> asio::awaitable<core::http::Response> {
                co_return core::http::json(json{{"status", "ok"}});
              });
  router->add(boost::beast::http::verb::get, "/blob", core::http::Policy{},
              [blob](core::http::Request&) -> asio::awaitable<core::http::Response> {
                co_return core::http::text(std::string(blob, 'b'), 200, "application/octet-stream");
              });
  router->add(boost::beast::http::verb::get, "/api/tracks", {},
              [](core::http::Request& request) -> asio::awaitable<core::http::Response> {
                // Answers 403 unless the request is marked remote, so a test can tell from the
                // status which way a request was taken to have come.
                if (!request.remote) co_return core::http::empty(403);
                co_return core::http::json(json{{"tracks", json::array()}, {"total", 0}});
              });
  // Every song is the same file: `kSong` bytes, answered with ranges.
  const std::filesystem::path song = lab_.folder() / "song.mp3";
  processes::write_text(song, std::string(kSong, 's'));
  // The id is matched but not read. The path is captured by value because the handler outlives the
  // constructor.
  router->add(boost::beast::http::verb::get, "/api/stream/{id}", {},
              [song](core::http::Request& request) -> asio::awaitable<core::http::Response> {
                auto opened = platform::open_regular(song);
                if (!opened) co_return core::http::empty(404);
                co_return core::http::file_response(std::move(opened->file), opened->size,
                                                    request.header("range"), "audio/mpeg");
              });
  lan::start(home_->app(), identity, router, io_.get_executor());
  direct::PollSeams seams;
  // Ignores the pause the loop asks for and waits 100 ms, so that tests do not sit through its
  // real intervals.
  seams.pause = [](std::chrono::seconds) -> asio::awaitable<void> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    co_await timer.async_wait(asio::use_awaitable);
  };
  // Routed remote requests use the listener's router unless the test supplies its own; the
  // listener keeps `router` in both cases.
  std::shared_ptr<const core::http::Router> calls = router;
  if (browser_routes) calls = browser_routes(home_->app());
  seams.route = [router = std::move(calls), errors = errors_](std::shared_ptr<App> app,
                                                              direct::Envelope request) {
    // Router and error list are passed as shared pointers by value, so a route still running holds
    // its own references to them.
    return noted_route(std::move(app), std::move(request), router, errors);
  };
  // The flag is set whether the loop returns or throws; the destructor waits for it.
  asio::co_spawn(io_, direct::poll_loop(home_->app(), seams),
                 [this](std::exception_ptr) { polling_done_ = true; });
  // Started last, since run_for returns as soon as there is no work: the listener and the poll
  // loop must be queued first. The hour is only an upper bound.
  io_thread_ = std::thread([this] { io_.run_for(3600s); });
}

RemoteHome::~RemoteHome() {
  (*home_)->shutdown_requested = true;
  // Gives the poll loop up to 10 s to notice the shutdown flag, then goes on regardless, so a
  // stuck loop cannot hang the test.
  const auto deadline = Clock::now() + 10s;
  while (!polling_done_ && Clock::now() < deadline) std::this_thread::sleep_for(20ms);
  // The listener's grace period.
  std::this_thread::sleep_for(1500ms);
  // Must come before join, which would otherwise wait until the work ran out or the hour had
  // passed.
  io_.stop();
  io_thread_.join();
  // The environment belongs to the whole process, so a later test would inherit these values.
  for (const char* name : {"VORLIN_STUN_HOST", "VORLIN_TURN_HOST", "VORLIN_COORDINATION_URL",
                           "VORLIN_EXTRA_CA_FILE"}) {
    ::unsetenv(name);
  }
}

// The grant starts empty and is filled in second, because issuing it needs the device id and the
// public key made just before.
RemoteHome::Computer RemoteHome::pair_computer() {
  Computer computer{core::crypto::generate_p256(), core::new_uuid(), {}};
  computer.grant =
      pair_device(computer.device, core::hex(core::crypto::public_key_der(computer.key)));
  return computer;
}

// Issues the grant and records the device under the same id and key. `key_hex` is the hex of the
// DER public key, as pair_computer() passes it.
direct::Grant RemoteHome::pair_device(const std::string& device, const std::string& key_hex) {
  direct::Grant grant = direct::issue(**home_, std::make_pair(device, key_hex));
  (*home_)
      ->db.lock()
      ->prepare(
          "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
          "VALUES(?1,'Laptop',?2,1,1)")
      .bind_all(device, key_hex)
      .run();
  return grant;
}

// Starts from the service's environment and overrides three entries, so the child uses the same
// anchors and lab server as the home.
std::unique_ptr<processes::Child> RemoteHome::start_client() const {
  auto environment = service_->environment();
  environment["VORLIN_EXTRA_CA_FILE"] = anchors_.string();
  environment["VORLIN_STUN_HOST"] = lab_.turn().domain();
  environment["VORLIN_TURN_HOST"] = lab_.turn().domain();
  processes::Launch launch{{"--direct-client"}, environment, {}, {}, true};
  return std::make_unique<processes::Child>(launch);
}

// Talks to the client in JSON lines: the approval goes first, then each "sign" event is answered
// with a signature. Returns every line read, including the final "ready" or "diagnostics". It also
// returns when no line comes within 60 s, a limit that starts anew for each line, so callers
// should check the last event.
std::vector<json> RemoteHome::drive_until_ready(processes::Child& child, const Computer& computer,
                                                bool relay_only) const {
  json approval = {{"access", {{"origin", kOrigin}, {"grant", grant_json(computer.grant)}}},
                   {"pin", fingerprint_}};
  if (relay_only) approval["relay_only"] = true;
  child.write_input(approval.dump() + "\n");
  std::vector<json> lines;
  while (auto line = child.next_line(60s)) {
    lines.push_back(json::parse(*line));
    // The reference holds only until the next push_back, which may move the elements.
    const json& event = lines.back();
    if (event["event"] == "ready" || event["event"] == "diagnostics") break;
    if (event["event"] != "sign") continue;
    const std::string message = event["message"];
    // Signs with the key whose public half the grant was issued for.
    const std::string signature = core::hex(core::crypto::sign_sha256(computer.key, message));
    child.write_input(json{{"signature", signature}}.dump() + "\n");
  }
  return lines;
}

// With a port, curl tunnels through the HTTP proxy there by CONNECT; without one, --resolve sends
// it straight to the listener on 127.0.0.1. `path` is appended to kOrigin as it stands, so it
// needs its leading slash.
processes::Outcome RemoteHome::curl(std::optional<std::uint16_t> port, const std::string& path,
                                    const std::vector<std::string>& options) const {
  processes::Launch launch;
  launch.program = "/usr/bin/curl";
  launch.args = {"-sS", "--max-time", "120"};
  if (port) {
    launch.args.insert(launch.args.end(),
                       {"-p", "-x", "http://127.0.0.1:" + std::to_string(*port)});
  }
  launch.args.insert(launch.args.end(), options.begin(), options.end());
  launch.args.insert(launch.args.end(), {"--resolve", "studio.local:19477:127.0.0.1", "--cacert",
                                         certificate_.string(), std::string(kOrigin) + path});
  return processes::run(launch);
}

std::vector<std::string> RemoteHome::errors() const {
  std::lock_guard lock(errors_->mutex);
  return errors_->texts;
}

// Gives a default record when there is no attempt yet, which lets the waiting methods below call
// it from the start.
direct::diagnostics::Record RemoteHome::last_attempt() const {
  const auto attempts = home_->app()->diagnostics.snapshot().attempts;
  return attempts.empty() ? direct::diagnostics::Record{} : attempts.back();
}

// Polls every 20 ms for a stage beginning with "encrypted_". After 5 s it returns the latest
// record whatever its stage, so the caller must still check it.
direct::diagnostics::Record RemoteHome::connected_attempt() const {
  const auto deadline = Clock::now() + 5s;
  while (!last_attempt().stage.starts_with("encrypted_") && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return last_attempt();
}

// Returns at once if the latest attempt is not in progress, so a call made before a new attempt is
// recorded can yield the previous one.
direct::diagnostics::Record RemoteHome::ended_attempt() const {
  const auto deadline = Clock::now() + 5s;
  while (last_attempt().outcome == "in_progress" && Clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  return last_attempt();
}

// Asks the home for a connection, polls for its offer, answers it and waits until the link is
// ready. Throws if no offer arrives.
asio::awaitable<BrowserLink> open_browser_link(const RemoteHome::Computer& computer,
                                               std::string session, std::string challenge) {
  direct::Coord coord;
  coord.client = direct::http();
  coord.grant = computer.grant;
  coord.key = computer.key;
  json asked = json::object();
  asked["device"] = computer.device;
  asked["challenge"] = challenge;
  asked["expires"] = direct::now() + 90;
  co_await coord.send("browser-connect-request", session, asked);
  json offer;
  // 200 rounds with a 100 ms sleep after each empty one make about 20 s, plus the time the polls
  // themselves take.
  for (int round = 0; round < 200 && offer.is_null(); ++round) {
    const json reply = co_await coord.send("connect-offer-poll", session, json::object());
    if (reply.contains("messages") && !reply["messages"].empty()) {
      offer = reply["messages"][0];
    } else {
      co_await core::sleep_for(100ms);
    }
  }
  if (offer.is_null()) throw std::runtime_error("no offer for the browser within 20 s");
  const direct::Envelope envelope = direct::read_envelope(offer);
  direct::connect::Message body = direct::connect::message(envelope, computer.device);
  auto link = co_await direct::connect::Link::with_relay_policy(*body.ice_servers, false);
  // The offer has to be set before local() produces the answer, since an answer is worked out
  // against the remote description.
  link.peer->set_remote_description(*body.sdp);
  direct::connect::Message answer;
  // Repeats the device and challenge of the request, with a fresh expiry because polling may have
  // used up part of the first.
  answer.device = computer.device;
  answer.challenge = challenge;
  answer.expires = direct::now() + 90;
  answer.sdp = co_await link.local(false);
  // Serialized once here so that the size returned in BrowserLink is measured on this text, which
  // is then parsed back for send().
  const std::string answer_text = direct::connect::to_json(answer);
  co_await coord.send("browser-connect-answer", session, json::parse(answer_text));
  co_await link.wait_ready();
  co_return BrowserLink{std::move(link), envelope.op, std::move(body), answer_text.size()};
}

}  // namespace test
