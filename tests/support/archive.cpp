/*
 * Runs archive requests against the full route table without a network. Home prepares a signed-in
 * owner with a photo and a file folder, sends requests through the shared router and gathers
 * streamed answers into plain strings. Scans run to the end before returning, so a test can query
 * their results at once.
 */
#include "support/archive.hpp"

#include <algorithm>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "app/app.hpp"
#include "archive/archive.hpp"
#include "core/secrets.hpp"
#include "main/routes.hpp"
#include "support/run.hpp"

namespace archive_test {
namespace fs = std::filesystem;

// A missing header reads as an empty string, so the two cannot be told apart here.
std::string Answer::header(const char* name) const {
  const auto found = response.headers.find(name);
  return found == response.headers.end() ? std::string() : std::string(found->value());
}

// canonical needs an existing path, so it is applied to the base folder, and the two subfolders
// are created afterwards. Resolving links first keeps the roots in the form of real paths.
Home::Home()
    : photos_(fs::canonical(base_.path()) / "Photos"),
      files_(fs::canonical(base_.path()) / "Files"),
      router_(std::make_shared<const core::http::Router>(routes(home_.app()))) {
  fs::create_directories(photos_);
  fs::create_directories(files_);
  home_->config.with([&](Config& config) {
    config.photo_roots = {photos_};
    config.file_roots = {files_};
  });
  owner_ = home_.sign_in();
}

std::string Home::device(const std::string& id, const std::vector<std::string>& areas) {
  home_.add_device(id, "passkey");
  // Areas are granted before signing in, so the returned cookie belongs to a device that already
  // has them.
  for (const auto& area : areas) home_.grant(id, area);
  return home_.sign_in(id);
}

namespace {

// The request is taken by value and so stays alive until the handler has finished.
core::http::Response send(const core::http::Router& router, core::http::Request request) {
  return test::run_task(router.handle(request));
}

}  // namespace

// Leaves a streamed body unread, so a test can pull the chunks itself.
core::http::Response Home::open_stream(const std::string& target, const std::string& cookie) {
  return send(*router_, auth_test::request(boost::beast::http::verb::get, target,
                                           {{"cookie", cookie}, {"host", "127.0.0.1"}}));
}

Answer Home::get(const std::string& target, const std::string& cookie) {
  Answer answer;
  answer.response = open_stream(target, cookie);
  answer.status = answer.response.status;
  answer.body = answer.response.body;
  // A streamed answer has its content in the stream, which replaces the plain body and is used up
  // afterwards.
  if (answer.response.stream) answer.body = drain(*answer.response.stream);
  return answer;
}

Answer Home::post(const std::string& target, const std::string& cookie, const std::string& body,
                  bool with_admin_key) {
  auth_test::Headers headers{
      {"cookie", cookie}, {"host", "127.0.0.1"}, {"content-type", "application/json"}};
  if (with_admin_key) {
    // The key is read from the current configuration at each call, so a changed key is picked up.
    headers.emplace_back("x-vorlin-local-key",
                         home_->config.with([](Config& config) { return config.local_key; }));
  }
  Answer answer;
  answer.response =
      send(*router_, auth_test::request(boost::beast::http::verb::post, target, headers, body));
  answer.status = answer.response.status;
  answer.body = answer.response.body;
  if (answer.response.stream) answer.body = drain(*answer.response.stream);
  return answer;
}

void Home::scan() {
  test::run_task(archive::scan(home_.app()));
}

// The kind is part of the hashed text, so one path has a different id under each kind.
std::string Home::id_of(const std::string& kind, const fs::path& path) {
  return core::digest(kind + ":" + path.string());
}

std::string drain(core::http::BodySource& body) {
  std::string all;
  while (true) {
    auto chunk = test::run_task(body.next());
    // Only a missing chunk ends the loop. An empty one adds nothing and reading goes on.
    if (!chunk) return all;
    all += *chunk;
  }
}

}  // namespace archive_test
