#include "access_point.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace movinara::companion {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// 0.0.0.0 stands for no address, and 169.254.0.0/16 is what an adapter takes while it waits for
// its own address.
bool usable(std::string_view address) { return address != "0.0.0.0" && !startsWith(address, "169.254."); }

bool shared(std::string_view address) { return startsWith(address, "192.168.137."); }

bool namesWifiDirect(std::string_view description) {
  constexpr std::string_view name = "wi-fi direct";
  auto same = [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; };
  return std::search(description.begin(), description.end(), name.begin(), name.end(), same) != description.end();
}

bool wasUp(std::span<const Adapter> before, std::uint64_t luid) {
  return std::any_of(before.begin(), before.end(), [&](const Adapter& a) { return a.luid == luid && a.up; });
}

} // namespace

std::optional<AccessPoint> findAccessPoint(std::span<const Adapter> before, std::span<const Adapter> now) {
  std::optional<AccessPoint> best;
  int bestRank = -1;
  for (const Adapter& a : now) {
    if (!a.up || a.type != ieee80211 || wasUp(before, a.luid)) continue;
    auto address = std::find_if(a.addresses.begin(), a.addresses.end(), shared);
    if (address == a.addresses.end()) address = std::find_if(a.addresses.begin(), a.addresses.end(), usable);
    if (address == a.addresses.end()) continue;
    int rank = (shared(*address) ? 2 : 0) + (namesWifiDirect(a.description) ? 1 : 0);
    if (rank > bestRank) {
      best = AccessPoint{a.luid, *address};
      bestRank = rank;
    }
  }
  return best;
}

bool stillUp(std::span<const Adapter> now, const AccessPoint& accessPoint) {
  if (now.empty()) return true;
  return std::any_of(now.begin(), now.end(), [&](const Adapter& a) {
    return a.luid == accessPoint.luid && a.up &&
           std::find(a.addresses.begin(), a.addresses.end(), accessPoint.address) != a.addresses.end();
  });
}

} // namespace movinara::companion
