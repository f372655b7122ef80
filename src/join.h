#pragma once

// The joining task: joining an Android phone's own Wi-Fi network from the pairing record in its QR code.
// A temporary WLAN profile goes to "netsh.exe", then probes of the phone's transfer page follow.

#include "app.h"
#include "error.h"
#include "json.h"

#include <array>
#include <chrono>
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

// How long the joining task waits after a failed reachability probe and before each probe of the
// link, and how long one probe of the phone's page may take, response included.
inline constexpr std::chrono::seconds joinPause{1};
inline constexpr std::chrono::seconds probeLimit{2};

// The joining task: joins the phone's network from the record, publishes the phone's page as the
// link once it answers, watches the link until it ends, and deletes the temporary WLAN profile.
// Reports only through the state. The caller must not hold a.mu.
void join(app& a, const Pair& record, Clock::duration pause = joinPause, Clock::duration limit = probeLimit);

} // namespace movinara
