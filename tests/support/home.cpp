/*
 * Sets up an App on a temporary database and lets access-control tests arrange and inspect its
 * state directly, without going through the HTTP routes. Home's database helpers lock the App's
 * own connection for one call each, while the checkpoint helper opens a second one. The free
 * functions build requests and read answers, so the cookie from one answer can go into the next
 * request.
 */
#include "support/home.hpp"

#include "app/config.hpp"
#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "core/secrets.hpp"
#include "support/app.hpp"

namespace auth_test {

Home::Home(std::optional<std::string> origin)
    : app_(test::make_app(dir_.path(), Config::fresh(), std::move(origin))) {}

// Creates the session directly, with no login step, and keeps only the cookie pair of the answer.
std::string Home::sign_in(std::optional<std::string> device) {
  return cookie_of(auth::new_session(*app_, std::move(device)));
}

void Home::add_device(const std::string& id, const std::string& kind, std::int64_t created) {
  auto db = app_->db.lock();
  // Any kind other than "passkey" becomes a paired computer. The id is reused in the other
  // columns, so "a" gets the label "Phone of a" or "Laptop of a".
  if (kind == "passkey") {
    db->prepare(
          "INSERT INTO devices(id,credential_id,label,passkey,created,last_seen) "
          "VALUES(?1,?1,'Phone of '||?1,'{}',?2,?2)")
        .bind_all(id, created)
        .run();
  } else {
    db->prepare(
          "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
          "VALUES(?1,'Laptop of '||?1,'key-'||?1,?2,?2)")
        .bind_all(id, created)
        .run();
  }
}

void Home::grant(const std::string& device, const std::string& area) {
  auto db = app_->db.lock();
  db->prepare("INSERT INTO archive_grants VALUES(?1,?2)").bind_all(device, area).run();
}

void Home::exec(const std::string& sql) {
  auto db = app_->db.lock();
  db->exec(sql);
}

std::int64_t Home::count(const std::string& sql) {
  auto db = app_->db.lock();
  auto statement = db->prepare(sql);
  statement.step();
  return statement.integer(0);
}

std::optional<auth::Session> Home::session(const std::string& cookie) {
  auto token = core::session_id(cookie);
  if (!token) return std::nullopt;
  auto sessions = app_->sessions.lock();
  // Sessions are keyed by the token's digest, not the token itself. The result is a copy, usable
  // after the lock is gone.
  auto found = sessions->find(core::digest(*token));
  if (found == sessions->end()) return std::nullopt;
  return found->second;
}

bool Home::second_writer_checkpoints() {
  auto other = core::db::Connection::open((app_->state_dir / "library.sqlite").string());
  // The short timeout makes a blocked checkpoint fail after about 200 ms.
  other.exec(
      "PRAGMA busy_timeout=200;CREATE TABLE IF NOT EXISTS second_writer(n);"
      "INSERT INTO second_writer VALUES(1)");
  auto checkpoint = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  // The first result column is SQLite's busy flag, 0 when the checkpoint was not blocked.
  return checkpoint.step() && checkpoint.integer(0) == 0;
}

std::uintmax_t Home::wal_size() const {
  std::error_code error;
  const auto size = std::filesystem::file_size(app_->state_dir / "library.sqlite-wal", error);
  // A missing log file counts as empty.
  return error ? 0 : size;
}

void Home::disk_full_on_insert(const std::string& table) {
  // Each insert into the table first tries to store a blob of 1000000 bytes. The table and trigger
  // need pages themselves, so they are created before the limit is set. A second call on the same
  // home fails because disk_filler already exists.
  exec("CREATE TABLE disk_filler(b);CREATE TRIGGER fill_disk BEFORE INSERT ON " + table +
       " BEGIN INSERT INTO disk_filler VALUES(zeroblob(1000000)); END");
  // Caps the database at its present size, leaving no room for the blob. count() finishes before
  // exec() takes the lock, so the two do not nest.
  exec("PRAGMA max_page_count=" + std::to_string(count("PRAGMA page_count")));
}

core::http::Request request(boost::beast::http::verb method, const std::string& target,
                            const Headers& headers, std::string body) {
  core::http::Request request;
  request.method = method;
  request.method_text = std::string(boost::beast::http::to_string(method));
  request.target = target;
  // Splits at the first question mark: "/a?b=1" gives path "/a" and query "b=1". Without one, the
  // whole target is the path.
  const auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  request.body = std::move(body);
  for (const auto& [name, value] : headers) request.headers.insert(name, value);
  return request;
}

std::string header(const core::http::Response& response, const char* name) {
  auto found = response.headers.find(name);
  return found == response.headers.end() ? std::string() : std::string(found->value());
}

std::string cookie_of(const core::http::Response& response) {
  const std::string cookie = header(response, "set-cookie");
  // Drops the attributes: "sid=x; Path=/" becomes "sid=x". A missing header gives an empty string.
  return cookie.substr(0, cookie.find(';'));
}

}  // namespace auth_test
