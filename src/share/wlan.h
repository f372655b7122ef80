#pragma once

// The phone's Wi-Fi network on Windows: the WLAN profile document for the pairing record, and
// "netsh.exe wlan", which adds it, connects with it and deletes it.

#include "platform/error.h"
#include "share/pair.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace movinara {

// The text escaped as XML character data; line breaks too, and whatever XML cannot hold (invalid
// UTF-8, most control characters) replaced by U+FFFD.
std::string escapeXML(std::string_view text);

// How a profile lets Windows join the phone's network: WPA2-Personal, or WPA3-Personal (SAE).
enum class Authentication { wpa2, wpa3 };

// The profile's name for it: "WPA2PSK" or "WPA3SAE".
std::string_view authenticationName(Authentication authentication);

// The WLAN profile document (schema version 1) named `name` for the record's network, joined only
// when asked: the network's name as its bytes in hexadecimal and, for what Windows shows, as text;
// the passphrase in the clear.
std::string profileDocument(std::string_view name, const Pair& record, Authentication authentication);

// Runs "netsh.exe wlan" with the arguments: Windows' own netsh from the system folder, or the
// program that useNetsh named. Fails with one fixed message when netsh cannot be run, ends with a
// non-zero status or writes "0x" anywhere; what it wrote is not kept.
Error runNetsh(const std::vector<std::string>& args);

// As above, and gives what netsh wrote, its standard output and standard error together.
Error runNetsh(const std::vector<std::string>& args, std::string& output);

// Makes runNetsh run this program from now on (tests: their stand-in).
void useNetsh(std::string program);

// How the interface that uses a profile stands, in what "netsh wlan show interfaces" wrote. netsh
// writes its labels and state words in the language of Windows, so the interface is found by the
// profile's name, which is ours and the same in every language; its state is read only where it
// is one of the state words of an English Windows.
enum class ProfileUse {
  // No interface in the text: netsh could not say (no Wi-Fi adapter, no permission to look).
  unlisted,
  // No interface uses the profile, or the one that shows it is disconnected.
  unused,
  connected,
  // Associating, authenticating, discovering or disconnecting.
  connecting,
  // In use, in a state whose word is not English.
  unread,
};
ProfileUse profileUse(std::string_view shown, std::string_view profile);

// How long connectWifi follows the interface once Windows has taken the request to connect, which
// it takes before it has tried.
struct ConnectWatch {
  // The longest wait for the profile to connect; one that has not by then counts as refused, unless
  // it is in use in a state whose word is not English.
  std::chrono::milliseconds limit{std::chrono::seconds(15)};
  // The pause between two looks at the interface.
  std::chrono::milliseconds interval{500};
  // How long the profile must stay in use, in a state whose word is not English, to count as
  // connected.
  std::chrono::milliseconds settle{std::chrono::seconds(2)};
  // Ends the watch early when it answers true (the share has been stopped); the profile then
  // counts as connected, and its clean-up deletes it.
  std::function<bool()> stopped{};
};

// Adds a temporary WLAN profile for the record's network, asks Windows to connect with it and
// follows the interface: a WPA2 profile, and once more with a WPA3 one when Windows refuses to
// connect with that, at once or by ending up disconnected. On success gives the clean-up that
// deletes the profile; on failure nothing is left behind and nothing is given.
std::function<void()> connectWifi(const Pair& record, Error& error, const ConnectWatch& watch = {});

} // namespace movinara
