// The home's side of the browser link tests, driven by a node test over its
// standard input and output, one JSON object per line.
//
//   link_home lab
//     Builds the test lab with the hosts "home" and "browser" (and coturn) and
//     writes {"hosts":{name:{"command":[...],"ipv4","ipv6"}},"turn":{...}}: the
//     command prefix that runs a program inside a host, and the TURN server
//     with REST credentials and the test CA of its TLS certificate. Then
//     {"op":"drop_udp","from","to"} drops the datagrams of one host to another
//     and is answered with {"dropped":true}. The lab lasts until standard
//     input ends.
//
//     {"op":"remote"} starts a home with remote access in the host "home"
//     (support/remote.hpp: the polling loop, the coordination stand-in and
//     coturn's credentials) whose browser calls reach the real router over a
//     small library; it writes {"tracks","fingerprint"}. Until
//     {"op":"remote_end"} (answered with {"ended":true}) these follow:
//       {"op":"pair","key"}      the row of a new device with that key (hex
//                                DER): {"device","grant"}
//       {"op":"post","text"}     the text posted to the stand-in from inside
//                                the host, as a browser client would post it:
//                                {"status","body"}
//       {"op":"state"}           {"sessions","attempts","request_failures",
//                                "errors"}: the device sessions, the attempts
//                                and the failed requests as the report shows
//                                them, the errors the routes ended with
//       {"op":"revoke","device"} deletes the device's row: {"revoked":true}
//       {"op":"remote_access","on"} switches remote access: {"remote_access"}
//
//   link_home serve [--ice-servers JSON] [--relay-only] [--echo]
//     Runs a home link, the offering side, in the current network namespace:
//     a browser session of device "browser" over an App with a small library,
//     its browser channels answered by the request bridge through the real
//     router. Writes {"offer","tracks"}, reads {"answer"}, writes {"ready",
//     "relayed"} once the ready channel is open; then {"op":"state"} is
//     answered with {"sessions","channels","closed","relayed","relay_used"}. With --echo every
//     channel the browser opens is echoed instead, message by message ("bye"
//     makes the home close it). Ends when standard input ends.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "core/fetch.hpp"
#include "core/http/router.hpp"
#include "core/secrets.hpp"
#include "direct/allowance.hpp"
#include "direct/diagnostics.hpp"
#include "direct/direct.hpp"
#include "direct/link/link.hpp"
#include "direct/signal/coord.hpp"
#include "main/routes.hpp"
#include "support/lab.hpp"
#include "support/music.hpp"
#include "support/remote.hpp"
#include "support/run.hpp"
#include "support/temp.hpp"

namespace {

namespace asio = boost::asio;
namespace connect = direct::connect;
using nlohmann::json;

constexpr std::size_t kLineLimit = 65536;

// The bytes of a test song: a pattern the node test computes too.
std::string song_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return bytes;
}

void write_line(const json& value) {
  std::cout << value.dump() << std::endl;
}

// Standard input, line by line; nothing once it ended.
class Lines {
 public:
  explicit Lines(const asio::any_io_executor& executor) : input_(executor, ::dup(0)) {}

  asio::awaitable<std::optional<json>> next() {
    boost::system::error_code error;
    const std::size_t length =
        co_await asio::async_read_until(input_, asio::dynamic_buffer(buffer_, kLineLimit), '\n',
                                        asio::redirect_error(asio::use_awaitable, error));
    if (error) co_return std::nullopt;
    json value = json::parse(buffer_.substr(0, length));
    buffer_.erase(0, length);
    co_return value;
  }

 private:
  asio::posix::stream_descriptor input_;
  std::string buffer_;
};

// The songs of the test libraries: path, title, size.
struct Song {
  const char* path;
  const char* title;
  std::size_t size;
};
constexpr Song kSongs[] = {{"Tones/first.mp3", "First Tone", 40000},
                           {"Tones/second.mp3", "Second Tone", 1000},
                           {"Tones/long.mp3", "Long Tone", 1 << 20}};

// Writes the songs under `folder`, adds their rows; their ids, titles and sizes.
json add_songs(App& app, const std::filesystem::path& folder) {
  json tracks = json::array();
  for (const auto& song : kSongs) {
    const auto file = folder / song.path;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << song_bytes(song.size);
    music_test::Row row;
    row.path = song.path;
    row.title = song.title;
    row.size = static_cast<std::int64_t>(song.size);
    tracks.push_back({{"id", music_test::add_track(app, folder, row)},
                      {"title", song.title},
                      {"size", song.size}});
  }
  return tracks;
}

// A home with remote access inside the lab's host "home", driven by the lines
// that follow until "remote_end".
void run_remote(test::lab::Lab& lab) {
  const test::lab::Inside inside(lab.host("home"));
  test::RemoteHome home(lab, 0, [](std::shared_ptr<App> app) {
    return std::make_shared<const core::http::Router>(routes(app));
  });
  const test::TempDir music;
  const std::filesystem::path folder = std::filesystem::canonical(music.path());
  home.app().config.with([&](Config& config) { config.roots = {folder}; });
  write_line({{"tracks", add_songs(home.app(), folder)}, {"fingerprint", home.fingerprint()}});
  const auto client = direct::http();
  std::string line;
  while (std::getline(std::cin, line)) {
    const json command = json::parse(line);
    const std::string op = command.value("op", "");
    if (op == "remote_end") break;
    if (op == "pair") {
      const std::string device = core::new_uuid();
      const direct::Grant grant = home.pair_device(device, command.at("key").get<std::string>());
      write_line({{"device", device},
                  {"grant",
                   {{"certificate", grant.certificate},
                    {"payload", grant.payload},
                    {"signature", grant.signature}}}});
    } else if (op == "post") {
      json reply = {{"status", 200}};
      try {
        reply["body"] = client->post(home.service().url() + "/api/direct",
                                     {{"Content-Type", "application/json"}},
                                     command.at("text").get<std::string>(), 65536);
      } catch (const core::fetch::Error& error) {
        reply = {{"status", error.status.value_or(0)}, {"body", error.what()}};
      }
      write_line(reply);
    } else if (op == "state") {
      const auto store = home.app().diagnostics.snapshot();
      json attempts = json::array();
      for (const auto& record : store.attempts) {
        attempts.push_back(direct::diagnostics::to_json(record));
      }
      write_line({{"sessions", home.app().sessions.lock()->size()},
                  {"attempts", attempts},
                  {"request_failures", store.request_failures},
                  {"errors", home.errors()}});
    } else if (op == "revoke") {
      home.app()
          .db.lock()
          ->prepare("DELETE FROM native_devices WHERE id=?1")
          .bind_all(command.at("device").get<std::string>())
          .run();
      write_line({{"revoked", true}});
    } else if (op == "remote_access") {
      const bool on = command.at("on").get<bool>();
      home.app().config.with([on](Config& config) { config.direct_enabled = on; });
      write_line({{"remote_access", on}});
    }
  }
}

int run_lab() {
  test::lab::Lab lab({"home", "browser"});
  json hosts = json::object();
  for (const char* name : {"home", "browser"}) {
    const auto& host = lab.host(name);
    hosts[name] = {{"command", host.command({})}, {"ipv4", host.ipv4()}, {"ipv6", host.ipv6()}};
  }
  const auto credentials = lab.credentials();
  write_line({{"hosts", hosts},
              {"turn",
               {{"ipv4", lab.turn().ipv4()},
                {"port", test::lab::Lab::kTurnPort},
                {"username", credentials.username},
                {"credential", credentials.password},
                {"ca_file", lab.ca_file().string()}}}});
  std::string line;
  while (std::getline(std::cin, line)) {
    const json command = json::parse(line);
    if (command.value("op", "") == "drop_udp") {
      lab.host(command.at("from").get<std::string>())
          .drop_udp(lab.host(command.at("to").get<std::string>()));
      write_line({{"dropped", true}});
    } else if (command.value("op", "") == "remote") {
      run_remote(lab);
      write_line({{"ended", true}});
    }
  }
  return 0;
}

struct Options {
  std::vector<connect::IceServer> servers;
  bool relay_only = false;
  bool echo = false;
};

Options read_options(int argc, char** argv) {
  Options options;
  for (int i = 2; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--relay-only") {
      options.relay_only = true;
    } else if (argument == "--echo") {
      options.echo = true;
    } else if (argument == "--ice-servers" && i + 1 < argc) {
      for (const auto& server : json::parse(argv[++i])) {
        options.servers.push_back({server.at("urls").get<std::vector<std::string>>(),
                                   server.value("username", ""), server.value("credential", "")});
      }
    } else {
      throw std::invalid_argument("unknown argument: " + argument);
    }
  }
  return options;
}

// Every channel the browser opens gets its messages back as they came.
void echo_channels(connect::PeerConnection& peer) {
  peer.on_channel = [](std::shared_ptr<connect::DataChannel> channel) {
    channel->on_message = [weak = std::weak_ptr(channel)](bool binary,
                                                          std::vector<std::uint8_t> data) {
      const auto open = weak.lock();
      if (!open) return;
      if (!binary && std::string(data.begin(), data.end()) == "bye") {
        open->close();
        return;
      }
      open->send(binary, std::span<const std::uint8_t>(data));
    };
  };
}

json optional_flag(std::optional<bool> value) {
  return value ? json(*value) : json(nullptr);
}

asio::awaitable<void> serve(Options options, std::shared_ptr<App> app, json tracks) {
  const auto executor = co_await asio::this_coro::executor;
  Lines lines(executor);
  // Named first: GCC 12 destroys a braced temporary of a coroutine twice.
  std::optional<connect::LinkBridge> bridge(std::in_place);
  bridge->app = app;
  bridge->router = std::make_shared<const core::http::Router>(routes(app));
  std::optional<connect::DevicePair> device(std::in_place);
  device->id = "browser";
  device->key = "key-1";
  auto link = co_await connect::Link::new_inner(options.servers, std::move(device),
                                                std::move(bridge), options.relay_only);
  if (options.echo) echo_channels(*link.peer);
  const std::string offer = co_await link.local(true);
  write_line({{"offer", offer}, {"tracks", tracks}});

  const auto answer = co_await lines.next();
  if (!answer) co_return;
  link.peer->set_remote_description(answer->at("answer").get<std::string>());
  co_await link.wait_ready();
  write_line({{"ready", true}, {"relayed", optional_flag(link.peer->relayed())}});

  for (;;) {
    const auto command = co_await lines.next();
    if (!command) break;
    if (command->value("op", "") == "state") {
      write_line({{"sessions", app->sessions.lock()->size()},
                  {"channels", link.peer->channel_count()},
                  {"closed", link.closed.value()},
                  {"relayed", optional_flag(link.peer->relayed())},
                  {"relay_used", direct::allowance::snapshot(*app)["used_bytes"]}});
    }
  }
}

int run_home(int argc, char** argv) {
  Options options = read_options(argc, argv);
  music_test::Library library;
  json tracks = add_songs(*library.app(), library.music());
  library.exec(
      "INSERT INTO native_devices(id,label,public_key,created,last_seen) "
      "VALUES('browser','Browser','key-1',1,1)");
  library.app()->config.with([](Config& config) { config.direct_enabled = true; });
  test::run_task(serve(std::move(options), library.app(), std::move(tracks)));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "lab") return run_lab();
    if (mode == "serve") return run_home(argc, argv);
    std::cerr << "usage: link_home lab | serve [--ice-servers JSON] [--relay-only] [--echo]\n";
    return 2;
  } catch (const std::exception& error) {
    std::cerr << "link_home: " << error.what() << std::endl;
    return 1;
  }
}
