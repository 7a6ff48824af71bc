// The encrypted local listener for bench/lan.sh: lan::start on 0.0.0.0:19477
// with the home identity of STATE, in front of one public route, GET /song.mp3,
// that answers FILE with byte ranges as the stream route does (file_response,
// read and encrypted on TLS). The rest of the path is the real one: the TLS
// server, the local-network and remote boundaries and the router. The identity
// is also written to STATE/home.pem and STATE/home.key for nginx. Runs until killed.
// Usage: bench_lan_serve STATE FILE
#include <fcntl.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/http/file_body.hpp"
#include "core/http/router.hpp"
#include "core/http/server.hpp"
#include "core/io_loop.hpp"
#include "lan/listener.hpp"
#include "support/app.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: bench_lan_serve STATE FILE\n";
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  core::http::raise_descriptor_limit();
  const std::filesystem::path state = argv[1];
  const std::filesystem::path file = argv[2];
  auto app = test::make_app(state, Config::fresh(), "https://studio.local:19477");
  const lan::Identity identity = lan::prepare(state, "studio.local");
  std::ofstream(state / "home.pem") << identity.certificate;
  std::ofstream(state / "home.key") << identity.key;

  auto router = std::make_shared<core::http::Router>();
  router->add(boost::beast::http::verb::get, "/song.mp3", core::http::Policy{},
              [file](core::http::Request& request) -> boost::asio::awaitable<core::http::Response> {
                core::FileDescriptor descriptor(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
                const auto size = static_cast<std::uint64_t>(std::filesystem::file_size(file));
                co_return core::http::file_response(std::move(descriptor), size,
                                                    request.header("range"), "audio/mpeg");
              });
  boost::asio::io_context io;
  auto work = boost::asio::make_work_guard(io);
  lan::start(app, identity, router, io.get_executor());
  core::run_io_loop(io, 2);
  return 0;
}
