#pragma once
// An in-process home for the access-control tests: a real App over a temporary
// state directory and database, and helpers to run its coroutines to completion.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/app.hpp"
#include "auth/auth.hpp"
#include "auth/handlers.hpp"
#include "core/http/message.hpp"
#include "support/run.hpp"
#include "support/server.hpp"

namespace auth_test {

class Home {
 public:
  explicit Home(std::optional<std::string> origin = std::nullopt);

  App& operator*() { return *app_; }
  App* operator->() { return app_.get(); }
  const std::shared_ptr<App>& app() const { return app_; }

  // A password session (no device) or a device session; returns its Cookie header value.
  std::string sign_in(std::optional<std::string> device = std::nullopt);
  // Adds a passkey row (kind "passkey") or a paired computer row (kind "computer").
  void add_device(const std::string& id, const std::string& kind, std::int64_t created = 1);
  void grant(const std::string& device, const std::string& area);
  void exec(const std::string& sql);
  std::int64_t count(const std::string& sql);
  // The session stored under the cookie's token, when there is one.
  std::optional<auth::Session> session(const std::string& cookie);
  // A second writer on the database file, as the owner's sqlite3 or a backup
  // tool would be: it writes a row of its own, then checkpoints the whole log.
  // False when the checkpoint is held back (by a read the server left open).
  bool second_writer_checkpoints();
  std::uintmax_t wal_size() const;
  // From now on an insert into `table` finds the server's disk full.
  void disk_full_on_insert(const std::string& table);

 private:
  test::TempDir dir_;
  std::shared_ptr<App> app_;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

core::http::Request request(boost::beast::http::verb method, const std::string& target,
                            const Headers& headers = {}, std::string body = {});

std::string header(const core::http::Response& response, const char* name);
// The Cookie header value ("name=token") of an answer's first set-cookie.
std::string cookie_of(const core::http::Response& response);

}  // namespace auth_test
