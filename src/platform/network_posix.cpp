#include "platform/network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace movinara {

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> list;
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return list;
  for (ifaddrs* entry = all; entry != nullptr; entry = entry->ifa_next) {
    if (entry->ifa_addr == nullptr || entry->ifa_netmask == nullptr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    int bits = 0;
    if (entry->ifa_addr->sa_family == AF_INET) {
      auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask);
      inet_ntop(AF_INET, &address->sin_addr, text, sizeof text);
      bits = __builtin_popcount(mask->sin_addr.s_addr);
    } else if (entry->ifa_addr->sa_family == AF_INET6) {
      auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in6*>(entry->ifa_netmask);
      inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text);
      for (unsigned char b : mask->sin6_addr.s6_addr) bits += __builtin_popcount(b);
    } else {
      continue;
    }
    list.push_back(std::string(text) + "/" + std::to_string(bits));
  }
  freeifaddrs(all);
  return list;
}

std::optional<std::uint64_t> unacknowledgedBytes(std::intptr_t socket) {
  // For TCP, Linux counts from the first unacknowledged byte to the last one written; it still
  // does once the connection has been reset.
  int queued = 0;
  if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &queued) != 0 || queued < 0) return std::nullopt;
  return static_cast<std::uint64_t>(queued);
}

} // namespace movinara
