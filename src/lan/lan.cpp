#include "lan/lan.hpp"

namespace lan {

bool valid_host(std::string_view host) {
  // The suffix is compared in lowercase exactly; start-up lower-cases the host
  // before asking, other callers must pass the host as they will use it.
  if (host.size() < 6 || host.size() > 253 || !host.ends_with(".local")) return false;
  std::size_t start = 0;
  while (start <= host.size()) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto label = host.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      const bool allowed =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!allowed) return false;
    }
    start = end + 1;
  }
  return true;
}

}  // namespace lan
