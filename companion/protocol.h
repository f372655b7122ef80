#pragma once

// The companion's side of its protocol with the program: one request line in, one reply line out,
// the network held until the input ends.

#include "wifi.h"

#include <functional>

namespace movinara::companion {

// How long opening the network may take. The program waits 45 seconds for the reply, counted from
// before the request reached us; the rest is margin.
constexpr Clock::duration openLimit = std::chrono::seconds(40);

// The longest request line that is read.
constexpr std::size_t requestLimit = 4096;

// The reason given for a request that is not {"password":"...","ssid":"..."} with a name of 1 to
// 32 bytes and a passphrase of 8 to 63 printable ASCII characters.
constexpr std::string_view invalidRequest = "Geçersiz istek.";

using Reader = std::function<std::size_t(std::span<char>)>;
using Writer = std::function<void(std::string_view)>;

// Reads the request, opens the network, writes the reply ({"ip":...,"ok":true} or
// {"error":...,"ok":false}, then a line feed), reads on until the input ends and then closes the
// network if it was opened. Writes nothing else.
void serve(Network& network, const Reader& read, const Writer& write, Clock::duration limit = openLimit);

} // namespace movinara::companion
