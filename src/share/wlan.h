#pragma once

// The phone's Wi-Fi network on Windows: the WLAN profile document for the pairing record, and
// "netsh.exe wlan", which adds it, connects with it and deletes it.

#include "platform/error.h"
#include "share/pair.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace movinara {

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

} // namespace movinara
