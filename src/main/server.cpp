// The server's executable. `vorlin` starts it in place of itself for every
// mode but the client modes, with the same arguments.
#include <csignal>

#include "direct/direct.hpp"
#include "main/cli.hpp"
#include "main/startup.hpp"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  const Args args = Args::parse(argc, argv);
  if (args.direct_client || args.ice_probe) return direct::client_main(args.ice_probe);
  return run_server(args);
}
