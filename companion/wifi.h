#pragma once

// The temporary Wi-Fi network that the companion opens and holds, and its standard streams: the
// parts of the companion that differ between systems.

#include "platform/error.h"

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace movinara::companion {

using Clock = std::chrono::steady_clock;

struct Credentials {
  std::string ssid;
  std::string password;
};

class Network {
public:
  virtual ~Network() = default;
  // Opens a network with the given name, protected by the passphrase, and gives the PC's IPv4
  // address on it. Returns by the deadline; on failure nothing is left open and the error holds a
  // short Turkish reason that the user can act on.
  virtual std::string open(const Credentials& credentials, Clock::time_point deadline, Error& error) = 0;
  // Whether the network of a successful open is still up. Called now and then while it is held, from
  // the thread that opened it; false once the system has ended it (Wi-Fi turned off, sleep, another
  // hosted network started).
  virtual bool up() = 0;
  // Closes the network of a successful open, also one that is no longer up.
  virtual void close() = 0;
};

// The system's own way of opening the network: a Wi-Fi Direct legacy access point on Windows,
// NetworkManager elsewhere.
std::unique_ptr<Network> systemNetwork();

// Reads from standard input, blocking until something arrives; 0 at its end or on failure.
std::size_t readStandardInput(std::span<char> out);

// Writes all the bytes to standard output, unchanged; failures are ignored.
void writeStandardOutput(std::string_view bytes);

} // namespace movinara::companion
