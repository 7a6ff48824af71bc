// Sign-in finishes per second, in-process on the calling thread: a passkey
// assertion (POST /api/passkeys/authenticate/finish) and a computer-key
// signature (POST /api/native/authenticate/finish), each through its real
// handler with a fresh ceremony. Only the finish calls are timed; the ceremonies
// and the client's signatures are made outside the clock. The sign-in limit is
// emptied before each call, so that the limit does not cap the measurement.
// Usage: bench_auth_finish [iterations]
#include <chrono>
#include <cstdio>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/reads.hpp"
#include "auth/auth.hpp"
#include "auth/enroll.hpp"
#include "auth/handlers.hpp"
#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "core/secrets.hpp"
#include "main/database.hpp"
#include "support/authenticator.hpp"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kOrigin = "https://home.example:8443";

core::http::Request post(const nlohmann::json& body) {
  core::http::Request request;
  request.method = boost::beast::http::verb::post;
  request.method_text = "POST";
  request.target = request.path = "/api/bench";
  request.headers.insert("content-type", "application/json");
  request.headers.insert("origin", kOrigin);
  request.body = body.is_null() ? "" : body.dump();
  return request;
}

// One event loop for every call, as a server has, so that its set-up is not timed.
boost::asio::io_context io;

template <class Handler>
core::http::Response call(const std::shared_ptr<App>& app, Handler handler,
                          const nlohmann::json& body) {
  app->sign_in_attempts.lock()->clear();
  auto request = post(body);
  auto future = boost::asio::co_spawn(io, handler(app, request), boost::asio::use_future);
  io.restart();
  io.run();
  return future.get();
}

nlohmann::json body_of(const core::http::Response& response) {
  return nlohmann::json::parse(response.body);
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto state =
      std::filesystem::temp_directory_path() / ("vorlin-bench-auth-" + core::random().substr(0, 8));
  std::filesystem::create_directories(state);
  Config config = Config::fresh();
  auto security = auth::Security::create(kOrigin, config.owner_id);
  auto app = std::make_shared<App>(state, std::move(config), open_db(state / "library.sqlite"),
                                   std::move(security), false);
  // The read connections a server attaches with its first listing, and with
  // them the writer's checkpoint setting.
  read_lease(*app);

  // One paired passkey and one paired computer.
  test::Authenticator authenticator(kOrigin, "home.example");
  const auth::webauthn::RelyingParty& party = app->security.webauthn()->party;
  auto begun = auth::webauthn::begin_registration(party, auth::owner_handle(app->security), {});
  const auto record =
      auth::webauthn::finish_registration(party, authenticator.create(begun.options), begun.state);
  const core::crypto::Key computer = core::crypto::generate_p256();
  {
    auto db = app->db.lock();
    db->prepare(
          "INSERT INTO devices(id,credential_id,label,passkey,created,last_seen) "
          "VALUES('p',?1,'Phone',?2,1,1)")
        .bind_all(core::hex(auth::webauthn::credential_id(record)), record.dump())
        .run();
    db->prepare(
          "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
          "VALUES('n','Mac',?1,1,1)")
        .bind_all(core::hex(core::crypto::public_key_der(computer)))
        .run();
  }

  Clock::duration passkey_time{};
  for (int i = 0; i < iterations; ++i) {
    const auto start = body_of(call(app, auth::authenticate_start, nullptr));
    const nlohmann::json finish = {{"ceremony", start["ceremony"]},
                                   {"credential", authenticator.get(start["options"])}};
    const auto before = Clock::now();
    const auto answer = call(app, auth::authenticate_finish, finish);
    passkey_time += Clock::now() - before;
    if (answer.status != 200) return 1;
  }
  app->sessions.lock()->clear();

  Clock::duration computer_time{};
  for (int i = 0; i < iterations; ++i) {
    const auto start = body_of(call(app, auth::native_start, {{"device", "n"}}));
    const std::string ceremony = start["ceremony"];
    const std::string text = "vorlin-native-signin-v1\n" + kOrigin + "\n" + ceremony + "\n" +
                             start["nonce"].get<std::string>();
    const nlohmann::json finish = {
        {"ceremony", ceremony},
        {"signature", core::hex(core::crypto::sign_sha256(computer, text))}};
    const auto before = Clock::now();
    const auto answer = call(app, auth::native_finish, finish);
    computer_time += Clock::now() - before;
    if (answer.status != 200) return 1;
  }
  // Two floors of a finish, to show where its time goes: the trip to the blocking
  // pool and back that every finish makes, and the sign-in record written alone
  // (the computer's last-seen time and one security log row, in one transaction).
  Clock::duration trip_time{};
  for (int i = 0; i < iterations; ++i) {
    const auto before = Clock::now();
    auto trip = []() -> boost::asio::awaitable<int> {
      auto nothing = [] { return 0; };
      co_return co_await core::blocking(nothing);
    };
    auto future = boost::asio::co_spawn(io, trip(), boost::asio::use_future);
    io.restart();
    io.run();
    future.get();
    trip_time += Clock::now() - before;
  }
  Clock::duration record_time{};
  for (int i = 0; i < iterations; ++i) {
    const auto before = Clock::now();
    auto db = app->db.lock();
    core::db::Transaction transaction(*db);
    db->prepare("UPDATE native_devices SET last_seen=unixepoch() WHERE id='n'").run();
    auth::audit(*db, "computer_sign_in", "n");
    transaction.commit();
    record_time += Clock::now() - before;
  }
  const auto rate = [iterations](Clock::duration time) {
    return iterations / std::chrono::duration<double>(time).count();
  };
  const auto each = [iterations](Clock::duration time) {
    return std::chrono::duration<double, std::micro>(time).count() / iterations;
  };
  std::printf(
      "passkey_finish_per_s %.0f\ncomputer_finish_per_s %.0f\npool_round_trip_us %.1f\n"
      "sign_in_record_us %.1f\npasskey_finish_us %.1f\ncomputer_finish_us %.1f\n",
      rate(passkey_time), rate(computer_time), each(trip_time), each(record_time),
      each(passkey_time), each(computer_time));
  std::filesystem::remove_all(state);
  return 0;
}
