// `vorlin`: the client modes run here; every other mode replaces this process
// with the server's executable beside it. This executable links only what the
// client modes use, so that a client maps none of the server's libraries
// (images and their many format loaders, tags, QUIC): they would more than
// double its memory.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iostream>

#include "direct/direct.hpp"
#include "main/cli.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Args args = Args::parse(argc, argv);
  if (args.direct_client || args.ice_probe) return direct::client_main(args.ice_probe);
  const auto directory = platform::executable_directory();
  if (!directory) {
    std::cerr << "Error: cannot find the server beside this executable" << std::endl;
    return 1;
  }
  const std::string server = (*directory / "vorlin-server").string();
  // Same arguments, same process: the caller's signals and waits reach the server.
  ::execv(server.c_str(), argv);
  std::cerr << "Error: cannot start " << server << ": " << std::strerror(errno) << std::endl;
  return 1;
}
