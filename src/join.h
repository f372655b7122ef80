#pragma once

// Joining an Android phone's own Wi-Fi network from the pairing record in its QR code: a
// temporary WLAN profile handed to "netsh.exe", then probes of the phone's transfer page.

#include "app.h"
#include "error.h"
#include "json.h"
#include "server.h"

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace movinara {

// The pairing record: the text of the phone's QR code, posted unchanged by the control page.
struct Pair {
  std::string Kind;
  std::int64_t Version = 0;
  std::string SSID;
  std::string Password;
  std::string URL;

  std::array<JsonField, 5> fields() {
    return {{{"kind", &Kind}, {"v", &Version}, {"ssid", &SSID}, {"password", &Password}, {"url", &URL}}};
  }
};

// Why the record cannot be used, with the message shown to the user; none when it is valid.
Error validPair(const Pair& record);

// The text escaped as XML character data; line breaks too, and whatever XML cannot hold (invalid
// UTF-8, most control characters) replaced by U+FFFD.
std::string escapeXML(std::string_view text);

// Runs "netsh.exe wlan" with the arguments. Fails with one fixed message when netsh cannot be
// run, ends with a non-zero status or writes "0x" anywhere; what it wrote is not kept.
Error runNetsh(const std::vector<std::string>& args);

// Adds a temporary WLAN profile for the record's network and asks Windows to connect with it.
// On success gives the clean-up that deletes the profile; on failure nothing is left behind and
// nothing is given.
std::function<void()> connectWifi(const Pair& record, Error& error);

// The control route POST "join": validates the record, claims the mode and starts the joining task.
asio::awaitable<void> join(app& a, Exchange& ex);

} // namespace movinara
