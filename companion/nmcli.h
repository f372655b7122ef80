#pragma once

// The temporary network through NetworkManager's nmcli, for systems other than Windows.

#include "wifi.h"

#include <vector>

namespace movinara::companion {

// Adds a Wi-Fi access-point connection named after the network with its passphrase marked as not
// saved, activates it with the passphrase handed over in a private file (so that it never shows on
// a command line), and reads the address that NetworkManager gave the interface. It is up while
// NetworkManager shows the connection as activated. Closing takes the connection down and deletes
// it.
class NmcliNetwork final : public Network {
public:
  explicit NmcliNetwork(std::string program = "nmcli", Clock::duration poll = std::chrono::milliseconds(200))
      : program_(std::move(program)), poll_(poll) {}
  std::string open(const Credentials& credentials, Clock::time_point deadline, Error& error) override;
  bool up() override;
  void close() override;

private:
  // Runs nmcli; false, with the error set to `failure` and nmcli's first line of output, when it
  // cannot be started or ends with a status other than 0.
  bool run(const std::vector<std::string>& args, std::string_view failure, Error& error, std::string* output = nullptr);
  std::string activate(const Credentials& credentials, Clock::time_point deadline, Error& error);
  void remove();

  std::string program_;
  Clock::duration poll_;
  std::string name_;
};

} // namespace movinara::companion
