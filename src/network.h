#pragma once

// The PC's network interfaces, as the system lists them.

#include <string>
#include <vector>

namespace movinara {

// The PC's interface addresses as "address/prefix length" texts; empty when they cannot be listed.
std::vector<std::string> interfaceAddresses();

} // namespace movinara
