#pragma once
#include <string_view>

// The local-network listener. Only the host-name rule exists so far.
namespace lan {

// Whether `host` is a valid ".local" host name for the local-network origin.
bool valid_host(std::string_view host);

}  // namespace lan
