#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "direct/direct.hpp"
#include "main/cli.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Args args = Args::parse(argc, argv);
  if (args.direct_client || args.ice_probe) {
    // As the server does: the blocking pool's threads and the libraries' state
    // end with the process, without running their teardown.
    const int status = direct::client_main(args.ice_probe);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
  }
  return run_server(args);
}
