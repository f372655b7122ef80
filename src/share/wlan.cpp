#include "share/wlan.h"

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/secret.h"
#include "platform/system.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace movinara {

namespace {

constexpr std::string_view netshFailed = "Wi-Fi bağlantısı kurulamadı. Kablosuz ağ iznini kontrol edin.";

constexpr std::string_view hexDigits = "0123456789ABCDEF";

std::string hexOf(std::string_view bytes) {
  std::string hex;
  for (unsigned char c : bytes) {
    hex += hexDigits[c >> 4];
    hex += hexDigits[c & 0xF];
  }
  return hex;
}

// A new folder that only the user can open, in the temporary folder, for the profile document.
std::string createProfileFolder(Error& error) {
  const std::string parent = tempFolder();
  for (int attempt = 0;; ++attempt) {
    std::string path = joinPath(parent, "Movinara-wifi-" + secret().substr(0, 16));
    error = createPrivateFolder(path);
    if (!error) return path;
    if (error.kind() != Error::Kind::exists || attempt >= 100) return {};
  }
}

// Removes the folder and everything in it when it goes out of scope.
struct FolderRemover {
  std::string path;
  explicit FolderRemover(std::string folder) : path(std::move(folder)) {}
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;
  ~FolderRemover() { removeTree(path); }
};

std::vector<std::string> deleteStep(const std::string& name) { return {"delete", "profile", "name=" + name}; }

// The program that runNetsh runs.
std::mutex netshLock;
std::string& netshProgram() {
  static std::string program = systemProgram("netsh.exe");
  return program;
}

constexpr std::string_view blanks = " \t\r";

std::string_view trimmed(std::string_view text) {
  const auto start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

// The last word of a line of netsh's, after its label's colon and padding. It stands the same
// whatever the language and the code page of netsh's text, and so do the profile's name and an
// interface's GUID.
std::string_view lastWord(std::string_view line) {
  line = trimmed(line);
  const auto separator = line.find_last_of(" \t:");
  return separator == std::string_view::npos ? line : line.substr(separator + 1);
}

bool isGuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return false;
  }
  return true;
}

bool sameLetters(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

struct StateWord {
  std::string_view word;
  ProfileUse use;
};

// The interface states as an English netsh writes them.
constexpr std::array<StateWord, 7> stateWords{{
    {"connected", ProfileUse::connected},
    {"associating", ProfileUse::connecting},
    {"authenticating", ProfileUse::connecting},
    {"discovering", ProfileUse::connecting},
    {"disconnecting", ProfileUse::connecting},
    {"disconnected", ProfileUse::unused},
    {"not ready", ProfileUse::unused},
}};

// How following the interface after a connect step ended.
enum class Outcome { connected, refused, unknown };

// Looks at the interface until the profile connects, until the attempt visibly ends without it, or
// until the limit. When netsh cannot show the interfaces the outcome is unknown, and the profile is
// taken as connected: it was, before the interface was followed at all, and a PC whose netsh shows
// nothing (no permission to look, a service that answers oddly) still joins that way.
Outcome follow(const std::string& name, const ConnectWatch& watch) {
  using Steady = std::chrono::steady_clock;
  const Steady::time_point deadline = Steady::now() + watch.limit;
  bool seen = false;
  // Since when the profile has been in use in a state whose word is not English, if it is.
  bool unread = false;
  Steady::time_point unreadSince;
  for (;;) {
    if (watch.stopped && watch.stopped()) return Outcome::unknown;
    std::string shown;
    if (runNetsh({"show", "interfaces"}, shown)) return Outcome::unknown;
    const ProfileUse use = profileUse(shown, name);
    const Steady::time_point now = Steady::now();
    switch (use) {
    case ProfileUse::unlisted:
      return Outcome::unknown;
    case ProfileUse::connected:
      return Outcome::connected;
    case ProfileUse::unused:
      // In use a moment ago and no more: Windows tried with it and gave up.
      if (seen) return Outcome::refused;
      break;
    case ProfileUse::connecting:
      seen = true;
      unread = false;
      break;
    case ProfileUse::unread:
      seen = true;
      // In use for a while is connected: the steps on the way there take a moment each, and one
      // that fails ends the use.
      if (!std::exchange(unread, true)) unreadSince = now;
      if (now - unreadSince >= watch.settle) return Outcome::connected;
      break;
    }
    // Still associating or authenticating after so long is a handshake that does not succeed; a
    // state in words that cannot be read is given the benefit of the doubt, as before.
    if (now >= deadline) return use == ProfileUse::unread ? Outcome::connected : Outcome::refused;
    std::this_thread::sleep_for(std::min<Steady::duration>(watch.interval, deadline - now));
  }
}

// How one attempt to join ended; `refused` when Windows took the profile but would not connect
// with it, at the connect step or afterwards.
struct Attempt {
  Error error;
  bool refused = false;
};

// Adds the profile for the record's network with the authentication, asks Windows to connect with
// it and follows the interface; on failure the profile is gone again.
Attempt addAndConnect(const std::string& name, const Pair& record, Authentication authentication,
                      const std::string& file, const ConnectWatch& watch) {
  if (Error error = writePrivateFile(file, profileDocument(name, record, authentication))) return {error};
  if (Error error = runNetsh({"add", "profile", "filename=" + file, "user=current"})) return {error};
  // The profile names the network, in its bytes: the name again on the command line would only
  // go through the console's code page.
  if (Error error = runNetsh({"connect", "name=" + name})) {
    runNetsh(deleteStep(name));
    return {error, true};
  }
  // Windows takes the request before it tries: the outcome shows on the interface.
  if (follow(name, watch) == Outcome::refused) {
    runNetsh(deleteStep(name));
    return {Error(std::string(netshFailed)), true};
  }
  return {};
}

} // namespace

std::string_view authenticationName(Authentication authentication) {
  return authentication == Authentication::wpa3 ? "WPA3SAE" : "WPA2PSK";
}

std::string profileDocument(std::string_view name, const Pair& record, Authentication authentication) {
  std::string document = R"(<?xml version="1.0"?>)"
                         R"(<WLANProfile xmlns="http://www.microsoft.com/networking/WLAN/profile/v1"><name>)";
  document += name;
  // Without <hex>, Windows converts <name> from Unicode to ASCII, and a name such as "Çağrı'nın
  // iPhone'u" never matches its network; <name> stays for what Windows shows.
  document += "</name><SSIDConfig><SSID><hex>";
  document += hexOf(record.SSID);
  document += "</hex><name>";
  document += escapeXML(record.SSID);
  document += "</name></SSID></SSIDConfig><connectionType>ESS</connectionType><connectionMode>manual</connectionMode>"
              "<MSM><security><authEncryption><authentication>";
  document += authenticationName(authentication);
  document += "</authentication><encryption>AES</encryption>"
              "<useOneX>false</useOneX></authEncryption><sharedKey><keyType>passPhrase</keyType>"
              "<protected>false</protected><keyMaterial>";
  document += escapeXML(record.Password);
  document += "</keyMaterial></sharedKey></security></MSM></WLANProfile>";
  return document;
}

void useNetsh(std::string program) {
  std::lock_guard lock(netshLock);
  netshProgram() = std::move(program);
}

std::string escapeXML(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    auto [c, length] = nextCharacter(text);
    if (length == 0) {
      out += replacement;
      text.remove_prefix(1);
      continue;
    }
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&#34;";
      break;
    case '\'':
      out += "&#39;";
      break;
    case '\t':
      out += "&#x9;";
      break;
    case '\n':
      out += "&#xA;";
      break;
    case '\r':
      out += "&#xD;";
      break;
    default:
      if (c < 0x20 || c == 0xFFFE || c == 0xFFFF) out += replacement;
      else out += text.substr(0, length);
    }
    text.remove_prefix(length);
  }
  return out;
}

ProfileUse profileUse(std::string_view shown, std::string_view profile) {
  bool listed = false;
  // The state word last seen among the lines of the interface at hand, which come before its
  // profile's line.
  std::optional<ProfileUse> state;
  while (!shown.empty()) {
    const auto end = shown.find('\n');
    const std::string_view line = shown.substr(0, end);
    shown.remove_prefix(end == std::string_view::npos ? shown.size() : end + 1);
    // A blank line, or the GUID on an interface's third line, starts the lines of another.
    if (trimmed(line).empty()) {
      state.reset();
      continue;
    }
    const std::string_view word = lastWord(line);
    if (isGuid(word)) {
      listed = true;
      state.reset();
      continue;
    }
    if (word == profile) return state.value_or(ProfileUse::unread);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view value = trimmed(line.substr(colon + 1));
    for (const auto& [stateWord, use] : stateWords)
      if (sameLetters(value, stateWord)) state = use;
  }
  return listed ? ProfileUse::unused : ProfileUse::unlisted;
}

Error runNetsh(const std::vector<std::string>& args) {
  std::string output;
  return runNetsh(args, output);
}

Error runNetsh(const std::vector<std::string>& args, std::string& output) {
  std::vector<std::string> line{"wlan"};
  line.insert(line.end(), args.begin(), args.end());
  Error error;
  std::string program;
  {
    std::lock_guard lock(netshLock);
    program = netshProgram();
  }
  ProgramRun run = runCollectingOutput(program, line, error);
  output = std::move(run.output);
  // netsh reports some failures only as an error code in its text, with exit status 0.
  if (error || run.status != 0 || output.find("0x") != std::string::npos) return Error(std::string(netshFailed));
  return {};
}

std::function<void()> connectWifi(const Pair& record, Error& error, const ConnectWatch& watch) {
  const std::string name = "Movinara-" + secret().substr(0, 12);

  const std::string folder = createProfileFolder(error);
  if (error) return {};
  // The document holds the passphrase: it goes on every way out.
  FolderRemover remover{folder};
  const std::string file = joinPath(folder, "profile.xml");

  // Recent phones may offer WPA3 alone, which refuses a WPA2 profile; a network that offers both
  // takes the WPA2 one, which every Windows 10 knows.
  Attempt attempt = addAndConnect(name, record, Authentication::wpa2, file, watch);
  if (attempt.refused) attempt = addAndConnect(name, record, Authentication::wpa3, file, watch);
  if ((error = attempt.error)) return {};
  return [name] { runNetsh(deleteStep(name)); };
}

} // namespace movinara
