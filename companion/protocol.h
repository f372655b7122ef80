#pragma once

// The companion's side of its protocol with the program: one request line in, one reply line out,
// the network held until the input ends.

#include "wifi.h"

#include <functional>

namespace movinara::companion {

// How long opening the network may take. The program waits 45 seconds for the reply, counted from
// before the request reached us; the rest is margin.
constexpr Clock::duration openLimit = std::chrono::seconds(40);

// How often a network that is held is checked.
constexpr Clock::duration checkInterval = std::chrono::seconds(2);

// The longest request line that is read.
constexpr std::size_t requestLimit = 4096;

// The reason given for a request that is not {"password":"...","ssid":"..."} with a name of 1 to
// 32 bytes and a passphrase of 8 to 63 printable ASCII characters.
constexpr std::string_view invalidRequest = "Geçersiz istek.";

using Reader = std::function<std::size_t(std::span<char>)>;
using Writer = std::function<void(std::string_view)>;

// How serve ended.
enum class Ending {
  // The input ended; the network, if it was opened, has been closed.
  inputEnded,
  // The network was lost while it was held, and has been closed. The input may still be open.
  networkLost,
};

// Reads the request, opens the network, writes the reply ({"ip":...,"ok":true} or
// {"error":...,"ok":false}, then a line feed) and reads on until the input ends. An opened network
// is then closed; while it is held it is checked every `check`, and once it is no longer up it is
// closed at once and serve returns without waiting for the input to end. A copy of `read` may
// then still be waiting for input on a thread of its own: the caller ends the process, or keeps
// what `read` reads from alive. Writes nothing but the reply.
Ending serve(Network& network, const Reader& read, const Writer& write, Clock::duration limit = openLimit,
             Clock::duration check = checkInterval);

} // namespace movinara::companion
