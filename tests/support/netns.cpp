/*
 * Moves the calling thread into a network namespace of its own and sets up its loopback interface
 * with the ip tool. The constructor never throws for a failed step: it stops there and leaves the
 * reason in failure_, so callers look at both entered() and failure(). Construct and destroy it on
 * the same thread, since namespace membership belongs to the thread.
 */
#include "support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "support/server.hpp"

namespace test {

NetworkNamespace::NetworkNamespace(const std::vector<std::string>& addresses) {
  original_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original_ < 0) {
    failure_ = std::string("cannot open the current namespace: ") + std::strerror(errno);
    return;
  }
  // original_ stays open from here on, as it is the only way back.
  if (::unshare(CLONE_NEWNET) != 0) {
    failure_ = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    return;
  }
  // Set before the ip commands run, so the destructor goes back even when one of them fails.
  entered_ = true;
  std::vector<std::vector<std::string>> steps = {
      {"/usr/sbin/ip", "link", "set", "lo", "up"},
      {"/usr/sbin/ip", "link", "set", "lo", "multicast", "on"},
  };
  for (const auto& address : addresses) {
    steps.push_back({"/usr/sbin/ip", "addr", "add", address + "/32", "dev", "lo"});
  }
  steps.push_back({"/usr/sbin/ip", "route", "add", "239.0.0.0/8", "dev", "lo"});
  for (const auto& step : steps) {
    const RunResult result = run(step);
    if (result.status != 0) {
      failure_ = "`" + step[1] + " " + step[2] + "` failed: " + result.err;
      return;
    }
  }
}

NetworkNamespace::~NetworkNamespace() {
  if (original_ < 0) return;
  if (entered_) ::setns(original_, CLONE_NEWNET);
  ::close(original_);
}

}  // namespace test
