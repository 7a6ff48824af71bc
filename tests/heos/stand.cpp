#include "heos/stand.hpp"
#include "support/process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <thread>

#include "core/secrets.hpp"
#include "support/library.hpp"

extern char** environ;

namespace heos_test {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// One line-delimited exchange with the control port on loopback.
std::string control_exchange(std::uint16_t port, const std::string& line) {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) throw std::runtime_error("control socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    throw std::runtime_error("control connect");
  }
  const std::string request = line + "\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    const ssize_t count =
        ::send(socket, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (count <= 0) break;
    sent += static_cast<std::size_t>(count);
  }
  std::string answer;
  char buffer[65536];
  while (answer.find('\n') == std::string::npos) {
    const ssize_t count = ::recv(socket, buffer, sizeof buffer, 0);
    if (count <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(socket);
  return answer;
}

}  // namespace

FakeSpeaker::FakeSpeaker(std::string address, bool ssdp) : address_(std::move(address)) {
  const fs::path script = processes::source_dir() / "tests/heos/fake_speaker.py";
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    control_ = test::free_port();
    std::vector<std::string> argv = {"/usr/bin/python3", script.string(), "--address",
                                     address_,           "--control",     std::to_string(control_)};
    if (!ssdp) argv.push_back("--no-ssdp");
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (auto& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (error != 0) {
      ::close(out[0]);
      throw std::runtime_error("cannot start the fake speaker");
    }
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (text.find("ready\n") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
      pollfd wanted{out[0], POLLIN, 0};
      if (::poll(&wanted, 1, 200) <= 0) continue;
      char buffer[256];
      const ssize_t count = ::read(out[0], buffer, sizeof buffer);
      if (count <= 0) break;
      text.append(buffer, static_cast<std::size_t>(count));
    }
    ::close(out[0]);
    if (text.find("ready\n") != std::string::npos) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) throw std::runtime_error("the fake speaker did not start");
}

FakeSpeaker::~FakeSpeaker() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

nlohmann::json FakeSpeaker::call(const nlohmann::json& request) const {
  return nlohmann::json::parse(control_exchange(control_, request.dump()));
}

std::vector<std::string> FakeSpeaker::connections() const {
  std::vector<std::string> all;
  const nlohmann::json log = call({{"op", "log"}});
  for (const auto& connection : log["connections"]) {
    all.push_back(connection["received"].get<std::string>());
  }
  return all;
}

bool FakeSpeaker::wait(const std::string& what, int count, int seconds,
                       const std::string& text) const {
  return call({{"op", "wait"},
               {"what", what},
               {"count", count},
               {"timeout", seconds},
               {"text", text}})["ok"]
      .get<bool>();
}

Stand::Stand(const std::vector<File>& files, std::vector<std::string> extra_args,
             std::optional<fs::path> binary) {
  const fs::path music = music_.path() / "music";
  fs::create_directories(music);
  for (const auto& file : files) {
    const fs::path target = music / file.name;
    if (file.source.starts_with("sine:")) {
      const std::string seconds = file.source.substr(5);
      const auto made =
          test::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                     "sine=frequency=440:duration=" + seconds, "-b:a", "64k", target.string()});
      if (made.status != 0) throw std::runtime_error("ffmpeg could not make " + file.name);
    } else {
      music_samples::place(file.source, target);
    }
    tracks_.push_back({core::digest(fs::canonical(target).string()), fs::canonical(target)});
  }
  test::ServerProcess::Options options;
  options.args = {"--root", music.string(), "--enable-heos"};
  options.args.insert(options.args.end(), extra_args.begin(), extra_args.end());
  if (binary) options.binary = *binary;
  server_.emplace(std::move(options));
  auto cookie = server_->login();
  if (!cookie) throw std::runtime_error("sign-in failed");
  cookie_ = *cookie;
  // The first scan runs at start-up; wait until every file is a track.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto answer = get("/api/tracks?offset=0");
    const auto listed = nlohmann::json::parse(answer.body, nullptr, false);
    if (!listed.is_discarded() && listed.value("total", 0) == static_cast<int>(files.size()))
      return;
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("the library scan did not finish");
}

test::HttpResponse Stand::post(const std::string& path, const nlohmann::json& body) const {
  return post_text(path, body.dump());
}

test::HttpResponse Stand::post_text(const std::string& path, const std::string& body) const {
  return server_->request("POST", path, {{"Cookie", cookie_}, {"Content-Type", "application/json"}},
                          body);
}

test::HttpResponse Stand::get(const std::string& target) const {
  return server_->request("GET", target, {{"Cookie", cookie_}});
}

std::string Stand::error_of(const test::HttpResponse& response) {
  const auto body = nlohmann::json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("error")) return "";
  return body["error"].get<std::string>();
}

}  // namespace heos_test
