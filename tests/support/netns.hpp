#pragma once
// Test support: a fresh network namespace for the calling thread, so that tests
// of services that refuse loopback (speakers on private addresses, multicast
// searches) never touch the host network. Needs CAP_SYS_ADMIN (CI runs as root);
// without it `entered()` is false and the test skips.
#include <string>
#include <vector>

namespace test {

class NetworkNamespace {
 public:
  // Enters a new namespace with `lo` up, multicast on, each address added to
  // `lo` as a /32 and a route for 239.0.0.0/8. Sockets and child processes made
  // by this thread afterwards live in it.
  explicit NetworkNamespace(const std::vector<std::string>& addresses);
  // Returns the thread to the namespace it came from; the new one goes away
  // with the last socket and process in it.
  ~NetworkNamespace();
  NetworkNamespace(const NetworkNamespace&) = delete;
  NetworkNamespace& operator=(const NetworkNamespace&) = delete;

  bool entered() const { return entered_; }
  const std::string& failure() const { return failure_; }

 private:
  int original_ = -1;
  bool entered_ = false;
  std::string failure_;
};

}  // namespace test
