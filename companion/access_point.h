#pragma once

// Which network adapter is the access point that Windows has just opened, judged from what Windows
// tells of every adapter rather than from its (localised) description. Plain records, so that the
// choice is the same on every system and can be tested anywhere.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace movinara::companion {

// IfType of Wi-Fi adapters, the virtual Wi-Fi Direct ones included.
constexpr std::uint32_t ieee80211 = 71;

struct Adapter {
  std::uint64_t luid = 0;
  std::uint32_t type = 0;
  bool up = false;
  // IPv4 addresses in dotted decimal form.
  std::vector<std::string> addresses;
  // The driver's description, UTF-8.
  std::string description;
};

struct AccessPoint {
  std::uint64_t luid = 0;
  std::string address;
};

// The access point among the adapters `now`, given those `before` the network was started: a Wi-Fi
// adapter that is up, was not up before, and has an IPv4 address that is not link-local. Windows
// gives its access points 192.168.137.1, so an address in 192.168.137.0/24 comes first; a
// description that names Wi-Fi Direct only breaks a tie, and then the first one listed wins. None
// while there is no such adapter yet.
std::optional<AccessPoint> findAccessPoint(std::span<const Adapter> before, std::span<const Adapter> now);

// Whether the access point is still up with the same address. An empty list, which means that the
// system could not list its adapters, proves nothing and counts as up.
bool stillUp(std::span<const Adapter> now, const AccessPoint& accessPoint);

} // namespace movinara::companion
