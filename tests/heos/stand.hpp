#pragma once
// The speaker test stand: the fake HEOS speaker (fake_speaker.py beside this
// file) driven through its control port, and the real server with speakers
// enabled, all inside one fresh network namespace per test.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/server.hpp"

namespace heos_test {

// One fake speaker on `address`; killed by the destructor.
class FakeSpeaker {
 public:
  explicit FakeSpeaker(std::string address, bool ssdp = true);
  ~FakeSpeaker();
  FakeSpeaker(const FakeSpeaker&) = delete;
  FakeSpeaker& operator=(const FakeSpeaker&) = delete;

  const std::string& address() const { return address_; }
  // One control request and its answer (see fake_speaker.py for the operations).
  nlohmann::json call(const nlohmann::json& request) const;
  // Everything received on every connection, in connection order.
  std::vector<std::string> connections() const;
  // Waits until the speaker saw `count` of `what` (connections, events,
  // heartbeats, ssdp, commands with "text").
  bool wait(const std::string& what, int count, int seconds = 20,
            const std::string& text = "") const;

 private:
  std::string address_;
  std::uint16_t control_ = 0;
  pid_t pid_ = -1;
};

// The server, signed in, with a music folder of `tracks` files.
class Stand {
 public:
  struct Track {
    std::string id;
    std::filesystem::path path;
  };

  // Files: names under the music folder and how to make each: a fixture
  // template name, or "sine:SECONDS" for a sine tone made by ffmpeg as mp3.
  struct File {
    std::string name;
    std::string source;
  };

  Stand(const std::vector<File>& files, std::vector<std::string> extra_args = {},
        std::optional<std::filesystem::path> binary = std::nullopt);

  const std::vector<Track>& tracks() const { return tracks_; }
  test::ServerProcess& server() { return *server_; }
  test::HttpResponse post(const std::string& path, const nlohmann::json& body) const;
  test::HttpResponse post_text(const std::string& path, const std::string& body) const;
  test::HttpResponse get(const std::string& target) const;
  // The "error" text of an answer, or "" when it has none.
  static std::string error_of(const test::HttpResponse& response);

 private:
  test::TempDir music_;
  std::optional<test::ServerProcess> server_;
  std::string cookie_;
  std::vector<Track> tracks_;
};

// The addresses every namespace gets: the server's, three speakers' and one
// public address (never asked).
inline const std::vector<std::string> kAddresses = {"10.77.0.2", "10.77.0.3", "10.77.0.4",
                                                    "192.168.7.9", "198.51.100.7"};

}  // namespace heos_test
