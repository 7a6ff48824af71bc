/*
 * Accepts names ending in lowercase ".local" with something before it.
 */
#include "lan.hpp"

namespace lan {

bool valid_host(std::string_view host) { return host.ends_with(".local") && host.size() > 6; }

}  // namespace lan
