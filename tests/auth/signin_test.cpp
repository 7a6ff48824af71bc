// Sign-in from afar, in-process: enrollment codes, pairing requests, passkeys and
// computer keys through their handlers.
#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "auth/enroll.hpp"
#include "auth/handlers.hpp"
#include "auth/passkey_store.hpp"
#include "core/crypto.hpp"
#include "core/secrets.hpp"
#include "support/authenticator.hpp"
#include "support/home.hpp"

namespace {

using namespace std::chrono_literals;
using auth::Clock;
using auth_test::Home;
using Verb = boost::beast::http::verb;

// The port belongs to the origin but not to the relying party id, so the authenticators here are
// built with kOrigin and the bare host home.example.
const std::string kOrigin = "https://home.example:8443";

// One shape for what a handler returns and what it throws, so a test can compare status and
// message without caring which of the two happened.
struct Reply {
  unsigned status = 0;
  nlohmann::json body;
  std::string cookie;

  // Gives an empty string when the answer carries no error, so an unexpected success fails the
  // comparison with its message. The body has to be a JSON object, since value() throws on other
  // types.
  std::string error() const { return body.value("error", ""); }
};

// The owner is told apart by the local key header; a device sends the public origin instead.
enum class Caller { owner, device };

// Runs the handler directly, with no router in between, so the path is the same for each handler
// and plays no part in choosing it. A null body is sent as empty text, not as the JSON word null.
Reply call(Home& home, AppHandler handler, const nlohmann::json& body = nullptr,
           Caller caller = Caller::device) {
  auth_test::Headers headers = {{"content-type", "application/json"}};
  if (caller == Caller::owner) {
    headers.emplace_back("x-vorlin-local-key", home->config.lock()->local_key);
  } else if (home->security.origin()) {
    // For a home without a public origin a device sends neither header.
    headers.emplace_back("origin", *home->security.origin());
  }
  auto request =
      auth_test::request(Verb::post, "/api/test", headers, body.is_null() ? "" : body.dump());
  try {
    auto response = test::run_task(handler(home.app(), request));
    Reply reply{response.status, nlohmann::json::parse(response.body), ""};
    // The cookie stays empty when the answer sets none. The tests hand it to home.session() to
    // learn which device was signed in.
    if (!auth_test::header(response, "set-cookie").empty()) {
      reply.cookie = auth_test::cookie_of(response);
    }
    return reply;
  } catch (const core::ApiError& error) {
    // A refusal thrown as ApiError keeps its own status, so a 403 or a 429 stays apart from the
    // faults that the next handler turns into 500.
    return {error.status, {{"error", error.message}}, ""};
  } catch (const std::exception& error) {
    return {500, {{"error", error.what()}}, ""};  // what the router answers 500 for
  }
}

// Separate from call() because auth::invitation takes a third argument, the function that supplies
// the home's certificate fingerprint. Here it answers 64 times the letter f, which is easy to
// recognise in the link. An exception other than ApiError is not caught and fails the test.
Reply invitation(Home& home) {
  auto request = auth_test::request(Verb::post, "/api/admin/pairing/invitation",
                                    {{"x-vorlin-local-key", home->config.lock()->local_key}});
  try {
    const auto response = test::run_task(
        auth::invitation(home.app(), request,
                         [](App&) -> std::optional<std::string> { return std::string(64, 'f'); }));
    return {response.status, nlohmann::json::parse(response.body), ""};
  } catch (const core::ApiError& error) {
    return {error.status, {{"error", error.message}}, ""};
  }
}

// Makes a live code as the owner. EXPECT is used because ASSERT returns without a value and does
// not compile in a function that returns one; after a refusal the caller goes on with an empty
// code.
std::string new_code(Home& home) {
  const Reply reply = call(home, auth::enrollment, nullptr, Caller::owner);
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return reply.body.value("code", "");
}

// Without a code this repeats the confirmation from the queued answer, which is the right one; a
// test of a mismatch passes its own.
Reply approve(Home& home, const nlohmann::json& queued, std::optional<std::string> code = {}) {
  const std::string id = queued.at("request");
  return call(
      home, auth::approve,
      {{"id", id}, {"confirmation", code.value_or(queued.at("confirmation"))}, {"approve", true}},
      Caller::owner);
}

// Lets the next poll of every request pass the one-second spacing.
void age_polls(Home& home) {
  // Moving the stored time back by a second replaces sleeping for one. A request not polled yet
  // has no last_poll, and its first poll needs no shift.
  for (auto& [key, request] : *home->security.webauthn()->pending.lock()) {
    if (request.last_poll) *request.last_poll -= 1s;
  }
}

// Registers a passkey through every step and answers the device id.
std::string pair_passkey(Home& home, test::Authenticator& authenticator) {
  // The spaces around the label matter: a later query looks for label='Phone', so it holds that
  // the label is trimmed before it is stored.
  const Reply start =
      call(home, auth::register_start, {{"code", new_code(home)}, {"label", "  Phone  "}});
  EXPECT_EQ(start.status, 200u) << start.body;
  // The ceremony ties this answer to the start above, and the authenticator answers the options of
  // that same start. Success only queues a request; its body carries the id, the confirmation and
  // the poll token that the next two steps need.
  const Reply queued = call(home, auth::register_finish,
                            {{"ceremony", start.body["ceremony"]},
                             {"credential", authenticator.create(start.body["options"])}});
  EXPECT_EQ(queued.status, 200u) << queued.body;
  EXPECT_EQ(approve(home, queued.body).status, 200u);
  // The session cookie reaches the device through its poll, which needs the token handed out when
  // the request was queued. This is the first poll of the request, so the one-second spacing does
  // not apply.
  const Reply polled = call(home, auth::poll, {{"token", queued.body["poll_token"]}});
  EXPECT_EQ(polled.body, nlohmann::json({{"ok", true}}));
  EXPECT_TRUE(polled.cookie.starts_with("__Host-vorlin_session="));
  // The id of the request becomes the id of the device once it is approved, so sessions can be
  // compared with it later.
  return queued.body["request"];
}

TEST(EnrollmentCodes, EightLiveCodesOneUseEachAndOnlyTheirDigestKept) {
  Home home(kOrigin);
  std::vector<std::string> codes;
  for (int i = 0; i < 8; ++i) codes.push_back(new_code(home));
  // Eight codes are live and none is spent, so this one meets the limit.
  Reply ninth = call(home, auth::enrollment, nullptr, Caller::owner);
  EXPECT_EQ(ninth.status, 400u);
  EXPECT_EQ(ninth.error(), "Use or wait for an existing enrollment code to expire.");
  // The map is keyed by the digest, 64 characters long, so a lookup has to go through
  // core::digest(code), as the checks below do.
  for (const auto& [key, expiry] : *home->security.codes().lock()) {
    EXPECT_EQ(key.size(), 64u);
    EXPECT_EQ(std::find(codes.begin(), codes.end(), key), codes.end());
  }

  // A spent code frees its place; a spent code never works again.
  const nlohmann::json start = {{"code", codes[0]}, {"label", "Phone"}};
  // Starting the registration spends the code, not finishing it. The second start is therefore
  // refused although no passkey was made.
  EXPECT_EQ(call(home, auth::register_start, start).status, 200u);
  EXPECT_EQ(call(home, auth::register_start, start).error(),
            "Invalid, expired, or used enrollment code. Generate another on the home Mac.");
  // Eight codes less the spent one leave seven, so one more fits.
  EXPECT_EQ(call(home, auth::enrollment, nullptr, Caller::owner).status, 200u);

  // A code whose expiry is now is refused and removed.
  home->security.codes().lock()->at(core::digest(codes[1])) = Clock::now();
  EXPECT_EQ(call(home, auth::register_start, {{"code", codes[1]}, {"label", "Phone"}}).status,
            403u);
  EXPECT_FALSE(home->security.codes().lock()->contains(core::digest(codes[1])));
}

TEST(EnrollmentCodes, RefusedWithoutAPublicOriginOrTheOwner) {
  Home local;
  const Reply refused = call(local, auth::enrollment, nullptr, Caller::owner);
  EXPECT_EQ(refused.status, 400u);
  EXPECT_EQ(refused.error(),
            "Set your public HTTPS address on the home Mac before enrolling passkeys.");
  // The refusal stores nothing, so a code that could not be used does not take one of the eight
  // places.
  EXPECT_TRUE(local->security.codes().lock()->empty());

  Home home(kOrigin);
  // The device sends the right origin but no local key, and the origin alone does not make it the
  // owner.
  EXPECT_EQ(call(home, auth::enrollment, nullptr, Caller::device).status, 403u);
}

TEST(EnrollmentCodes, InvitationLinkCarriesTheCodeAndTheFingerprint) {
  Home home(kOrigin);
  const Reply reply = invitation(home);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const std::string code = reply.body["code"];
  EXPECT_EQ(reply.body["certificate"], std::string(64, 'f'));
  // The code and the fingerprint stand after the #, in the fragment, which a browser keeps to
  // itself and does not send with its request.
  EXPECT_EQ(reply.body["url"], kOrigin + "/#vorlin-pair=" + code + "&cert=" + std::string(64, 'f'));
  EXPECT_EQ(reply.body["expires_in"], 600);

  // The relay's certificate wins over the home fingerprint; an unreadable one is
  // a 400, and the code made before still counts.
  home->config.lock()->transport =
      transport::Settings{"me@relay.example", "/key", "/nonexistent.pem", "/key", std::nullopt};
  const Reply unreadable = invitation(home);
  EXPECT_EQ(unreadable.status, 400u);
  EXPECT_EQ(unreadable.error(), "Could not read the configured home HTTPS certificate.");
  // One code comes from the first invitation and one from the refused invitation.
  EXPECT_EQ(home->security.codes().lock()->size(), 2u);

  const auto key = core::crypto::generate_p256();
  const auto certificate = core::crypto::self_signed(key, "relay.example", std::time(nullptr));
  const auto pem = home.app()->state_dir / "relay.pem";
  {
    // The inner scope closes the file, which writes out the buffered text before the next
    // invitation reads it.
    std::ofstream file(pem);
    file << core::crypto::certificate_pem(certificate);
  }
  home->config.lock()->transport =
      transport::Settings{"me@relay.example", "/key", pem, "/key", std::nullopt};
  const Reply relayed = invitation(home);
  // The fingerprint is the digest of the DER bytes, not of the PEM text in the file. Sixty-four
  // times f here would mean that the home's own fingerprint had been used.
  EXPECT_EQ(relayed.body["certificate"], core::digest(core::crypto::certificate_der(certificate)));
}

TEST(Pairing, PasskeyRegistersIsApprovedAndSignsIn) {
  Home home(kOrigin);
  test::Authenticator authenticator(kOrigin, "home.example");
  const std::string device = pair_passkey(home, authenticator);
  EXPECT_EQ(home.count("SELECT count(*) FROM devices WHERE label='Phone'"), 1);
  EXPECT_EQ(home.count("SELECT count(*) FROM security_events WHERE event='pairing_approved'"), 1);

  const Reply start = call(home, auth::authenticate_start);
  ASSERT_EQ(start.status, 200u) << start.body;
  // Kept in a variable because the same answer is sent twice: the first call signs in, the second
  // finds the ceremony used up.
  const nlohmann::json finish = {{"ceremony", start.body["ceremony"]},
                                 {"credential", authenticator.get(start.body["options"])}};
  const Reply signed_in = call(home, auth::authenticate_finish, finish);
  EXPECT_EQ(signed_in.status, 200u) << signed_in.body;
  EXPECT_EQ(home.session(signed_in.cookie)->device, device);
  EXPECT_EQ(home.count("SELECT count(*) FROM security_events WHERE event='passkey_sign_in'"), 1);
  EXPECT_EQ(call(home, auth::authenticate_finish, finish).error(),
            "This sign-in challenge expired or was already used.");

  // An assertion without user verification is refused and changes nothing.
  home.exec("UPDATE devices SET last_seen=5");
  Reply again = call(home, auth::authenticate_start);
  test::Authenticator::Answer unverified;
  // Drops the user-verified bit and leaves the rest of the answer honest, so the refusal has one
  // possible cause.
  unverified.flags = test::Authenticator::kUserPresent;
  Reply refused = call(home, auth::authenticate_finish,
                       {{"ceremony", again.body["ceremony"]},
                        {"credential", authenticator.get(again.body["options"], unverified)}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "User verification is required.");
  // The 5 is a marker set before the attempt; a recorded sign-in would have replaced it with the
  // present time.
  EXPECT_EQ(home.count("SELECT last_seen FROM devices"), 5);

  // Revoked between start and finish.
  again = call(home, auth::authenticate_start);
  // The challenge was issued while the device still existed, so the ceremony itself is good. The
  // finish has to consult the database again, or a device removed in between would still sign in.
  home.exec("DELETE FROM devices");
  refused = call(home, auth::authenticate_finish,
                 {{"ceremony", again.body["ceremony"]},
                  {"credential", authenticator.get(again.body["options"])}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_EQ(refused.error(), "This passkey was revoked.");
}

// The passkey store records a verified sign-in on the row of its credential,
// found also when that row's credential column says otherwise; an unknown
// credential is a revoked passkey and writes nothing.
TEST(PasskeyStore, RecordsASignInOnItsPasskeyOnly) {
  Home home(kOrigin);
  test::Authenticator authenticator(kOrigin, "home.example");
  const std::string device = pair_passkey(home, authenticator);
  const auto stored = auth::devices(*home);
  ASSERT_EQ(stored.size(), 1u);
  // Filled in by hand because the store takes a result that was already verified, so no assertion
  // or signature is needed here.
  auth::webauthn::Result result;
  result.credential_id = auth::webauthn::credential_id(stored[0].passkey);
  result.user_verified = true;
  result.counter = 7;
  // Makes the credential column useless for the lookup while the passkey record still holds the
  // real id, so the row has to be found through the record. The 5 marks an untouched last_seen.
  home.exec("UPDATE devices SET last_seen=5, credential_id='elsewhere'");
  const auth::PasskeySignIn recorded = auth::record_sign_in(*home, result);
  EXPECT_EQ(recorded.outcome, auth::PasskeySignIn::Outcome::recorded);
  EXPECT_EQ(recorded.device, device);
  EXPECT_GT(home.count("SELECT last_seen FROM devices"), 5);
  EXPECT_EQ(home.count("SELECT count(*) FROM security_events WHERE event='passkey_sign_in'"), 1);

  result.credential_id = "unknown";
  home.exec("UPDATE devices SET last_seen=5");
  // An unknown credential comes back as an outcome, not as an exception. The marker and the event
  // count below must both stay as they were.
  EXPECT_EQ(auth::record_sign_in(*home, result).outcome, auth::PasskeySignIn::Outcome::revoked);
  EXPECT_EQ(home.count("SELECT last_seen FROM devices"), 5);
  EXPECT_EQ(home.count("SELECT count(*) FROM security_events WHERE event='passkey_sign_in'"), 1);
}

TEST(Pairing, PasskeyCallsAnswerTheirRefusals) {
  Home local;
  // No ceremony was started, and the credential is null as well; both handlers complain about the
  // ceremony, so it is what they check first.
  for (AppHandler handler : {auth::authenticate_finish, auth::register_finish}) {
    Reply reply = call(local, handler, {{"ceremony", "x"}, {"credential", nullptr}});
    EXPECT_EQ(reply.error(), "This sign-in challenge expired or was already used.");
  }
  // The code is as useless as the home's missing origin, and the message shows that the origin is
  // checked first.
  EXPECT_EQ(call(local, auth::register_start, {{"code", "x"}, {"label", "x"}}).error(),
            "Set your public HTTPS address on the home Mac before enrolling passkeys.");

  Home home(kOrigin);
  EXPECT_EQ(call(home, auth::authenticate_start).error(),
            "Enroll a passkey using a code from the home Mac first.");
  const struct {
    const char* label;
    bool accepted;
  } labels[] = {{"   ", false}, {"", false}, {"x", true}};
  for (const auto& [label, accepted] : labels) {
    SCOPED_TRACE(label);
    // Each round takes a fresh code. The two refused labels leave theirs live and "x" spends its
    // own; with the one left by the last check below, three stay live, under the limit of eight.
    const std::string code = new_code(home);
    const Reply reply = call(home, auth::register_start, {{"code", code}, {"label", label}});
    EXPECT_EQ(reply.status, accepted ? 200u : 400u);
    if (!accepted) {
      EXPECT_EQ(reply.error(), "Give this passkey a name of 1–80 characters.");
      // The label is checked before the code, so the code survives.
      EXPECT_TRUE(home->security.codes().lock()->contains(core::digest(code)));
    }
  }
  std::string eighty;
  // Each of these letters takes two bytes in UTF-8, so the label has 160 bytes but 80 characters.
  // It is accepted, so the limit counts characters; one more makes 81 and is refused.
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";
  EXPECT_EQ(call(home, auth::register_start, {{"code", new_code(home)}, {"label", eighty}}).status,
            200u);
  EXPECT_EQ(
      call(home, auth::register_start, {{"code", new_code(home)}, {"label", eighty + "x"}}).status,
      400u);
}

TEST(Pairing, WrongCodesDeclineAndPollsAreSpaced) {
  Home home(kOrigin);
  // Queues a computer directly, without a code or a signature. The last argument is the public key
  // that approval stores; its form is not checked on this path, so "ab" will do.
  auto queued = auth::queue_enrollment(*home, "Laptop", std::nullopt, "ab");
  const std::string right = queued["confirmation"];
  ASSERT_EQ(right.size(), 6u);
  // Has six digits like the right code and differs from it in either case: if the right one
  // happens to be 000000, 000001 is sent instead.
  const std::string wrong = right == "000000" ? "000001" : "000000";
  for (int i = 0; i < 4; ++i) {
    const Reply reply = approve(home, queued, wrong);
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.error(), "The code does not match. Check the code on the new device.");
  }
  EXPECT_EQ(approve(home, queued, wrong).status, 403u);  // the fifth declines
  // Even the right code comes too late after the fifth mismatch.
  EXPECT_EQ(approve(home, queued).error(), "This pairing request expired or was already handled.");
  const nlohmann::json poll = {{"token", queued["poll_token"]}};
  // The decline is told once. The next poll, sent without a pause, gets the message for a finished
  // pairing and not the one for polling too fast, so the request is gone by then.
  EXPECT_EQ(call(home, auth::poll, poll).error(), "The home Mac declined this pairing request.");
  EXPECT_EQ(call(home, auth::poll, poll).error(),
            "Pairing expired or was already completed. Start again from the home Mac.");

  queued = auth::queue_enrollment(*home, "Laptop", std::nullopt, "cd");
  const nlohmann::json next = {{"token", queued["poll_token"]}};
  EXPECT_EQ(call(home, auth::poll, next).body, nlohmann::json({{"pending", true}}));
  // Sent right after the first poll, so it falls within the spacing. The refusal leaves the
  // request in place, as the poll after age_polls() shows.
  const Reply early = call(home, auth::poll, next);
  EXPECT_EQ(early.status, 429u);
  EXPECT_EQ(early.error(), "Wait before checking again.");
  age_polls(home);
  EXPECT_EQ(call(home, auth::poll, next).status, 200u);

  const Reply listed = call(home, auth::pending, nullptr, Caller::owner);
  ASSERT_EQ(listed.body["requests"].size(), 1u);
  EXPECT_EQ(listed.body["requests"][0]["label"], "Laptop");
  EXPECT_LE(listed.body["requests"][0]["expires_in"].get<int>(), 300);
}

TEST(Pairing, SixteenRequestsAndThirtyTwoDevicesAtMost) {
  Home home(kOrigin);
  std::vector<nlohmann::json> queued;
  for (int i = 0; i < 16; ++i) {
    // The keys k0 to k15 all differ, so approvals do not collide until a stored key is changed on
    // purpose below.
    queued.push_back(auth::queue_enrollment(*home, "L", std::nullopt, "k" + std::to_string(i)));
  }
  // queue_enrollment is called without call() around it, so the refusal arrives as an exception
  // and not as a Reply.
  try {
    auth::queue_enrollment(*home, "L", std::nullopt, "k");
    ADD_FAILURE() << "a seventeenth request was queued";
  } catch (const core::ApiError& error) {
    EXPECT_EQ(error.message, "Too many requests awaiting home approval.");
  }
  // These 31 computers and the first approved request make 32, so the second approval is refused.
  // Removing c0 makes room and the same request then goes through, so the refusal did not use it
  // up.
  for (int i = 0; i < 31; ++i) home.add_device("c" + std::to_string(i), "computer");
  EXPECT_EQ(approve(home, queued[0]).status, 200u);
  const Reply full = approve(home, queued[1]);
  EXPECT_EQ(full.error(), "Revoke an old device before adding another.");
  home.exec("DELETE FROM native_devices WHERE id='c0'");
  EXPECT_EQ(approve(home, queued[1]).status, 200u);

  // A key already stored under another device cannot be stored again; the
  // request stays waiting.
  home.exec("DELETE FROM native_devices WHERE id='c1'");
  // Removing c1 brought the count back to 31, so the device limit cannot cause the next refusal.
  // Giving c2 the key k2, which queued[2] also carries, leaves the duplicate as the cause.
  home.exec("UPDATE native_devices SET public_key='k2' WHERE id='c2'");
  const Reply duplicate = approve(home, queued[2]);
  EXPECT_EQ(duplicate.error(), "This computer is already linked or could not be saved.");
  // Sixteen queued less the two approved leave 14, with queued[2] still among them.
  EXPECT_EQ(call(home, auth::pending, nullptr, Caller::owner).body["requests"].size(), 14u);
}

// Only a key already stored is "already linked"; a full disk is the server's fault,
// and the request stays waiting for another try.
TEST(Pairing, AFullDiskIsAFaultNotADuplicate) {
  Home home(kOrigin);
  const auto queued = auth::queue_enrollment(*home, "Laptop", std::nullopt, "ab");
  // Makes inserts into this table fail through the trigger fill_disk, which is dropped below so
  // that the same request can be tried again.
  home.disk_full_on_insert("native_devices");
  EXPECT_EQ(approve(home, queued).status, 500u);
  EXPECT_EQ(call(home, auth::pending, nullptr, Caller::owner).body["requests"].size(), 1u);
  home.exec("DROP TRIGGER fill_disk");
  EXPECT_EQ(approve(home, queued).status, 200u);
}

// A computer key pair made with the wrapper, as the hex the computer sends.
struct Computer {
  // Has to stand before public_key: members are initialised in the order of their declaration, and
  // public_key is derived from key.
  core::crypto::Key key = core::crypto::generate_p256();
  std::string public_key = core::hex(core::crypto::public_key_der(key));

  std::string sign(const std::string& text) const {
    return core::hex(core::crypto::sign_sha256(key, text));
  }
};

// The text a computer signs for the sign-in its start answered.
std::string signin_text(const Reply& start) {
  // The origin, the ceremony and the nonce are all under the signature, so an answer to one
  // sign-in does not fit another. The text must match byte for byte: single newlines between the
  // parts and none at the end.
  return "vorlin-native-signin-v1\n" + kOrigin + "\n" + start.body["ceremony"].get<std::string>() +
         "\n" + start.body["nonce"].get<std::string>();
}

TEST(ComputerKeys, RegisterThenSignInBySignature) {
  Home home(kOrigin);
  Computer computer;
  const std::string code = new_code(home);
  // The first line differs from that of signin_text(), so a signature made for enrolling cannot
  // pass as one for signing in. Signing the code and the key binds this key to this invitation.
  const std::string enroll =
      "vorlin-native-enroll-v1\n" + kOrigin + "\n" + code + "\n" + computer.public_key;
  nlohmann::json body = {{"code", code},
                         {"label", " Studio "},
                         {"public_key", computer.public_key},
                         {"signature", computer.sign(enroll + "x")}};
  // The signature covers the text with an extra x. The next call succeeds with the same code, so a
  // failed proof must not spend it.
  EXPECT_EQ(call(home, auth::native_register, body).error(), "Device proof did not verify.");
  body["signature"] = computer.sign(enroll);
  const Reply queued = call(home, auth::native_register, body);
  ASSERT_EQ(queued.status, 200u) << queued.body;
  EXPECT_EQ(call(home, auth::native_register, body).error(),
            "This invitation expired or was already used. Create another on the home Mac.");
  ASSERT_EQ(approve(home, queued.body).status, 200u);
  const std::string device = queued.body["request"];
  EXPECT_EQ(home.count("SELECT count(*) FROM native_devices WHERE label='Studio'"), 1);

  const Reply start = call(home, auth::native_start, {{"device", device}});
  ASSERT_EQ(start.status, 200u) << start.body;
  const std::string ceremony = start.body["ceremony"];
  const std::string signin = signin_text(start);
  const Reply finished = call(home, auth::native_finish,
                              {{"ceremony", ceremony}, {"signature", computer.sign(signin)}});
  EXPECT_EQ(finished.status, 200u) << finished.body;
  EXPECT_EQ(home.session(finished.cookie)->device, device);
  EXPECT_EQ(home.count("SELECT count(*) FROM security_events WHERE event='computer_sign_in'"), 1);
  // The ceremony was used up by the first success; a new and valid signature over the same text
  // does not revive it.
  EXPECT_EQ(call(home, auth::native_finish,
                 {{"ceremony", ceremony}, {"signature", computer.sign(signin)}})
                .error(),
            "This sign-in challenge expired or was already used.");
  EXPECT_EQ(call(home, auth::native_start, {{"device", "unknown"}}).error(),
            "This computer is not linked or has been revoked.");
}

TEST(ComputerKeys, EveryRefusalOfTheProofInOrder) {
  Computer computer;
  const std::string message = "text";
  const std::string good = computer.sign(message);
  // The overlong key and signature are valid hex, so their length is what refuses them, and it is
  // checked before the key is read: the long key is reported as a bad proof, not as a bad key. A
  // signature cut by two digits loses one whole byte and stays valid hex, so it gets as far as the
  // verification itself.
  const struct {
    const char* name;
    std::string key;
    std::string signature;
    const char* error;
  } cases[] = {
      {"key too long", std::string(514, 'a'), good, "Invalid device proof."},
      {"signature too long", computer.public_key, std::string(162, 'a'), "Invalid device proof."},
      {"key not hex", "zz", good, "Invalid device key."},
      {"key not DER", "3000", good, "Invalid device key."},
      {"key truncated", computer.public_key.substr(0, 100), good, "Invalid device key."},
      {"signature not hex", computer.public_key, "xyz0", "Invalid device proof."},
      {"signature truncated", computer.public_key, good.substr(0, good.size() - 2),
       "Device proof did not verify."},
      {"signature over another text", computer.public_key, computer.sign("other"),
       "Device proof did not verify."},
      {"empty signature", computer.public_key, "", "Device proof did not verify."},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    try {
      auth::verify_native(test_case.key, message, test_case.signature);
      // Reached when verify_native returns, since it reports a refusal by throwing.
      ADD_FAILURE() << "accepted";
    } catch (const core::ApiError& error) {
      EXPECT_EQ(error.status, 403u);
      EXPECT_EQ(error.message, test_case.error);
    }
  }
  EXPECT_NO_THROW(auth::verify_native(computer.public_key, message, good));
  std::string upper = computer.public_key;
  // Upper-case hex has to verify like lower-case. The cast to unsigned char keeps the argument
  // within the range that toupper accepts.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_NO_THROW(auth::verify_native(upper, message, good));
}

// A read left open on the server's one writer holds back every checkpoint and
// makes its next write after another writer's commit fail as "database is locked".
TEST(WriterReads, NoSignInCallLeavesAReadOpen) {
  Home home(kOrigin);
  Computer computer;
  // The row is written directly with the computer's real public key, so its signature verifies
  // without a pairing before the first measurement.
  home.exec(
      "INSERT INTO native_devices(id,label,public_key,created,last_seen) VALUES('mac','Mac','" +
      computer.public_key + "',1,1)");
  const Reply start = call(home, auth::native_start, {{"device", "mac"}});
  ASSERT_EQ(start.status, 200u) << start.body;
  // Checked after each call, so that the message names the call that left a read open.
  EXPECT_TRUE(home.second_writer_checkpoints()) << "computer sign-in start";
  const std::string ceremony = start.body["ceremony"];
  const std::string signin = signin_text(start);
  const Reply finished = call(home, auth::native_finish,
                              {{"ceremony", ceremony}, {"signature", computer.sign(signin)}});
  EXPECT_EQ(finished.status, 200u) << finished.body;
  EXPECT_TRUE(home.second_writer_checkpoints()) << "computer sign-in finish";

  const auto queued = auth::queue_enrollment(*home, "Laptop", std::nullopt, "ab");
  ASSERT_EQ(approve(home, queued).status, 200u);
  EXPECT_TRUE(home.second_writer_checkpoints()) << "approval";
  const Reply polled = call(home, auth::poll, {{"token", queued["poll_token"]}});
  EXPECT_EQ(polled.status, 200u) << polled.body;
  EXPECT_TRUE(home.second_writer_checkpoints()) << "poll of an approved request";

  // The server's own writes still land after the other writer's commits.
  auto revoke = auth_test::request(Verb::delete_, "/api/devices/unknown",
                                   {{"x-vorlin-local-key", home->config.lock()->local_key}});
  // The handler is called without the router, so the id from the path has to be filled in by hand.
  revoke.params["id"] = "unknown";
  EXPECT_NO_THROW(test::run_task(auth::revoke(home.app(), revoke)));
  // The linked mac and the approved laptop; revoking an unknown id removes neither.
  EXPECT_EQ(home.count("SELECT count(*) FROM native_devices"), 2);
  EXPECT_TRUE(home.second_writer_checkpoints()) << "revocation";
}

// Over many audited calls after a computer's sign-in start the log is
// checkpointed and reused: it stays near SQLite's automatic checkpoint of 1000
// pages instead of growing with every call.
TEST(WriterReads, TheLogStaysBoundedOverManyAuditedCalls) {
  Home home(kOrigin);
  home.add_device("mac", "computer");
  // This start looks up the device; a read left open here would keep the log from being reused
  // throughout the loop below.
  ASSERT_EQ(call(home, auth::native_start, {{"device", "mac"}}).status, 200u);
  auto revoke = auth_test::request(Verb::delete_, "/api/devices/gone",
                                   {{"x-vorlin-local-key", home->config.lock()->local_key}});
  revoke.params["id"] = "gone";
  for (int i = 0; i < 3000; ++i) test::run_task(auth::revoke(home.app(), revoke));
  // Revoking an unknown device is still logged. 3000 calls leave 1000 events, so older ones are
  // dropped as new ones arrive.
  EXPECT_EQ(home.count("SELECT count(*) FROM security_events"), 1000);
  // 2000 pages of 4096 bytes are 8,192,000 bytes, twice the automatic checkpoint, which leaves
  // room for overshooting it.
  EXPECT_LT(home.wal_size(), 2000u * 4096u);
}

}  // namespace
