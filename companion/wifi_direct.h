#pragma once

// The temporary network on Windows: a Wi-Fi Direct legacy access point (wifi_windows.cpp). The
// adapter list that it reads can be given from outside, so that tests can add the adapter that
// Windows would.

#include "access_point.h"
#include "wifi.h"

#include <functional>
#include <vector>

namespace movinara::companion {

using AdapterList = std::function<std::vector<Adapter>()>;

// The adapters as Windows lists them now; empty when they cannot be listed.
std::vector<Adapter> systemAdapters();

// Publishes an advertisement that acts as an autonomous group owner with the network's name and
// passphrase as its legacy settings, learns the publisher's status from its StatusChanged event,
// and takes as the access point the Wi-Fi adapter that came up with an address of its own. Held,
// it is up while the publisher stays started and that adapter keeps its address.
std::unique_ptr<Network> wifiDirectNetwork(AdapterList adapters = systemAdapters);

} // namespace movinara::companion
