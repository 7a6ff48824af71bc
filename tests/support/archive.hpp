#pragma once
// An in-process home with a photos folder and a files folder configured, requests
// sent through the real route table (authorisation and response guard included).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http/message.hpp"
#include "core/http/router.hpp"
#include "support/home.hpp"
#include "support/images.hpp"
#include "support/server.hpp"

namespace archive_test {

struct Answer {
  unsigned status = 0;
  std::string body;
  core::http::Response response;  // status and headers; the body is drained into `body`
  // The first header of that name, or "".
  std::string header(const char* name) const;
};

class Home {
 public:
  Home();

  auth_test::Home& home() { return home_; }
  const std::shared_ptr<App>& app() const { return home_.app(); }
  const std::filesystem::path& photos() const { return photos_; }
  const std::filesystem::path& files() const { return files_; }
  const std::filesystem::path& base() const { return base_.path(); }

  // A password session's cookie (made once).
  const std::string& owner() const { return owner_; }
  // A paired passkey device with the given areas and its session's cookie.
  std::string device(const std::string& id, const std::vector<std::string>& areas);

  Answer get(const std::string& target, const std::string& cookie);
  Answer post(const std::string& target, const std::string& cookie, const std::string& body,
              bool with_admin_key = true);
  // The response with its body stream still unread.
  core::http::Response open_stream(const std::string& target, const std::string& cookie);

  // Runs the archive scan.
  void scan();
  // The id of a scanned entry, by its path.
  std::string id_of(const std::string& kind, const std::filesystem::path& path);

 private:
  auth_test::Home home_;
  test::TempDir base_;
  std::filesystem::path photos_;
  std::filesystem::path files_;
  std::shared_ptr<const core::http::Router> router_;
  std::string owner_;
};

// Reads a body stream to its end; rethrows its error.
std::string drain(core::http::BodySource& body);

}  // namespace archive_test
