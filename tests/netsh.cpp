// Stands in for "netsh.exe" in tests; the build places it as netsh.exe in a folder of its own,
// which the tests name to the program (or put first on the search path). Steered by its
// environment:
//
//   MOVINARA_NETSH_RECORD   a file to which each run, when it ends, appends its arguments (after
//                           the program name), each followed by a NUL byte, then a line feed.
//   MOVINARA_NETSH_PROFILE  for "wlan add", a file that gets a copy of the file named by the
//                           "filename=" argument. On POSIX systems the file named this path
//                           followed by ".mode" gets the permission bits of that file and of its
//                           folder, in octal: "600 700".
//   MOVINARA_NETSH_STEP     "add", "connect", "delete" or "show": the step that the variables below
//                           steer.
//   MOVINARA_NETSH_EXIT     exit status of that step (0 when unset).
//   MOVINARA_NETSH_OUTPUT   text written to standard output on that step; for "show", in place of
//                           the interfaces.
//   MOVINARA_NETSH_ERROR    text written to standard error on that step.
//   MOVINARA_NETSH_DELAY    milliseconds to wait on that step before ending.
//   MOVINARA_NETSH_REFUSE   for "wlan connect": the authentications (as a profile's
//                           <authentication> names them, separated by spaces) that the phone's
//                           network refuses. When the profile last added (the copy at
//                           MOVINARA_NETSH_PROFILE) uses one of them, the step fails as netsh does
//                           when no network in range takes the profile: its text and status 1.
//   MOVINARA_NETSH_STATES   for "wlan show interfaces": the states that the one Wi-Fi interface
//                           goes through after the last "wlan connect", by the authentication of
//                           the profile last added, as in "WPA2PSK=associating,disconnected
//                           WPA3SAE=connected". Each run of "show interfaces" since that connect
//                           takes the next state, and the last one stays. A state is written as the
//                           State of an interface that uses the profile, in English netsh's layout,
//                           except "disconnected" (no network, so no profile either, as Windows
//                           writes it) and "elsewhere" (connected with another profile, as when
//                           Windows has gone back to the network that it left). An authentication
//                           not named there connects; before any connect the interface is
//                           disconnected. Needs MOVINARA_NETSH_RECORD and MOVINARA_NETSH_PROFILE.
//
// Other steps write nothing and end with status 0.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#else
#include <sys/stat.h>
#endif

namespace {

namespace fs = std::filesystem;

fs::path pathOf(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

#ifdef _WIN32
std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The value as UTF-8; getenv would give it in the ANSI code page.
std::string variable(const char* name) {
  const std::wstring wideName(name, name + std::strlen(name));
  const wchar_t* value = _wgetenv(wideName.c_str());
  return value == nullptr ? std::string() : narrow(value);
}

// The arguments as UTF-8. A plain main() gets them in the ANSI code page, which mangles what
// that page cannot hold.
std::vector<std::string> arguments() {
  int count = 0;
  wchar_t** list = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; list != nullptr && i < count; ++i) args.push_back(narrow(list[i]));
  LocalFree(list);
  return args;
}
#else
std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<std::string> arguments(int argc, char** argv) { return std::vector<std::string>(argv + 1, argv + argc); }
#endif

void write(std::FILE* stream, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

void copyProfile(const std::vector<std::string>& args, const std::string& copy) {
  for (const auto& arg : args) {
    if (!arg.starts_with("filename=")) continue;
    const fs::path file = pathOf(arg.substr(9));
    // Through streams: mingw's copy_file takes any two files for the same one.
    std::ifstream in(file, std::ios::binary);
    std::ofstream(pathOf(copy), std::ios::binary) << in.rdbuf();
#ifndef _WIN32
    struct stat fileInfo {};
    struct stat folderInfo {};
    stat(file.c_str(), &fileInfo);
    stat(file.parent_path().c_str(), &folderInfo);
    char modes[32];
    std::snprintf(modes, sizeof modes, "%o %o", fileInfo.st_mode & 0777u, folderInfo.st_mode & 0777u);
    std::ofstream(pathOf(copy + ".mode"), std::ios::binary) << modes;
#endif
  }
}

// The authentication of the profile last added, from its copy.
std::string lastAuthentication(const std::string& profile) {
  std::ifstream in(pathOf(profile), std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string open = "<authentication>", close = "</authentication>";
  const auto start = document.find(open);
  if (start == std::string::npos) return {};
  const auto end = document.find(close, start);
  return end == std::string::npos ? std::string() : document.substr(start + open.size(), end - start - open.size());
}

bool refused(const std::string& profile) {
  const std::string authentication = lastAuthentication(profile);
  // Appended piece by piece: GCC 12 warns of a false overlap in a chain of "+" here.
  std::string refusedOnes(1, ' ');
  refusedOnes.append(variable("MOVINARA_NETSH_REFUSE")).push_back(' ');
  std::string wanted(1, ' ');
  wanted.append(authentication).push_back(' ');
  return !authentication.empty() && refusedOnes.find(wanted) != std::string::npos;
}

// The runs recorded so far, each as its argument list.
std::vector<std::vector<std::string>> recorded(const std::string& record) {
  std::ifstream in(pathOf(record), std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::vector<std::string>> runs;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::vector<std::string> run;
    for (std::size_t a = start, z; a < end && (z = text.find('\0', a)) < end; a = z + 1)
      run.push_back(text.substr(a, z - a));
    runs.push_back(run);
  }
  return runs;
}

// The network's name in the profile last added, from the hexadecimal form of its bytes.
std::string lastSsid(const std::string& profile) {
  std::ifstream in(pathOf(profile), std::ios::binary);
  const std::string document((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string open = "<hex>";
  const auto start = document.find(open);
  if (start == std::string::npos) return {};
  std::string ssid;
  for (auto i = start + open.size(); i + 1 < document.size() && document[i] != '<'; i += 2)
    ssid.push_back(static_cast<char>(std::stoi(document.substr(i, 2), nullptr, 16)));
  return ssid;
}

// The state that MOVINARA_NETSH_STATES gives to the authentication at the step-th run since the
// connect.
std::string stateAt(const std::string& authentication, std::size_t step) {
  std::istringstream entries(variable("MOVINARA_NETSH_STATES"));
  for (std::string entry; entries >> entry;) {
    if (!entry.starts_with(authentication + "=")) continue;
    std::istringstream states(entry.substr(authentication.size() + 1));
    std::vector<std::string> list;
    for (std::string state; std::getline(states, state, ',');) list.push_back(state);
    if (!list.empty()) return list[std::min(step, list.size() - 1)];
  }
  return "connected";
}

// One line of an interface, its label padded as English netsh pads it.
std::string field(const std::string& label, const std::string& value) {
  return "    " + label + std::string(label.size() < 23 ? 23 - label.size() : 1, ' ') + ": " + value + "\r\n";
}

// What "netsh wlan show interfaces" writes for the one interface: its state and, unless it is
// disconnected, its network and the profile in use, with the trailing spaces that netsh leaves.
std::string interfaces(const std::string& state, const std::string& ssid, const std::string& profile,
                       const std::string& authentication) {
  std::string text = "\r\nThere is 1 interface on the system: \r\n\r\n";
  text += field("Name", "Wi-Fi");
  text += field("Description", "Stand-in 802.11ax Wireless Adapter");
  text += field("GUID", "3f2a9c41-7d0e-4b6a-9e15-2c8d4f6a1b07");
  text += field("Physical address", "02:00:5e:10:20:30");
  text += field("Interface type", "Primary");
  text += field("State", state);
  if (state == "disconnected") {
    text += field("Radio status", "Hardware On");
    text += std::string(29, ' ') + "Software On\r\n";
  } else {
    text += field("SSID", ssid);
    text += field("AP BSSID", "02:00:5e:aa:bb:cc");
    text += field("Band", "2.4 GHz");
    text += field("Channel", "6");
    text += field("Network type", "Infrastructure");
    text += field("Radio type", "802.11ax");
    text += field("Authentication", authentication == "WPA3SAE" ? "WPA3-Personal" : "WPA2-Personal");
    text += field("Cipher", "CCMP");
    text += field("Connection mode", "Profile");
    text += field("Receive rate (Mbps)", "286.8");
    text += field("Transmit rate (Mbps)", "286.8");
    text += field("Signal", "96% ");
    text += field("Profile", profile + " ");
  }
  text += "\r\n";
  text += field("Hosted network status", "Not available");
  return text;
}

// The interfaces as the runs recorded since the last connect leave them.
std::string showInterfaces(const std::string& record, const std::string& profile) {
  std::string name;
  std::size_t shows = 0;
  for (const auto& run : recorded(record)) {
    if (run.size() > 2 && run[1] == "connect" && run[2].starts_with("name=")) {
      name = run[2].substr(5);
      shows = 0;
    } else if (run.size() > 1 && run[1] == "show") {
      ++shows;
    }
  }
  if (name.empty()) return interfaces("disconnected", {}, {}, {});
  const std::string authentication = lastAuthentication(profile);
  const std::string state = stateAt(authentication, shows);
  if (state == "elsewhere") return interfaces("connected", "Ev ağı", "Ev ağı", "WPA2PSK");
  return interfaces(state, lastSsid(profile), name, authentication);
}

} // namespace

#ifdef _WIN32
int main() {
  const std::vector<std::string> args = arguments();
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#else
int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
#endif
  const std::string step = args.size() >= 2 && args[0] == "wlan" ? args[1] : std::string();
  const std::string profile = variable("MOVINARA_NETSH_PROFILE");
  if (step == "add" && !profile.empty()) copyProfile(args, profile);

  int status = 0;
  if (step == "connect" && !profile.empty() && refused(profile)) {
    const std::string name = args.size() > 2 && args[2].starts_with("name=") ? args[2].substr(5) : std::string();
    write(stdout, "The network specified by profile \"" + name + "\" is not available to connect.\r\n");
    status = 1;
  } else if (step == "show" && step != variable("MOVINARA_NETSH_STEP")) {
    write(stdout, showInterfaces(variable("MOVINARA_NETSH_RECORD"), profile));
  } else if (!step.empty() && step == variable("MOVINARA_NETSH_STEP")) {
    write(stdout, variable("MOVINARA_NETSH_OUTPUT"));
    write(stderr, variable("MOVINARA_NETSH_ERROR"));
    const std::string delay = variable("MOVINARA_NETSH_DELAY");
    if (!delay.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(delay)));
    const std::string exit = variable("MOVINARA_NETSH_EXIT");
    if (!exit.empty()) status = std::stoi(exit);
  }

  const std::string record = variable("MOVINARA_NETSH_RECORD");
  if (!record.empty()) {
    std::string line;
    for (const auto& arg : args) {
      line += arg;
      line += '\0';
    }
    line += '\n';
    // One write, so that runs that end together do not mix their lines.
    std::ofstream out(pathOf(record), std::ios::binary | std::ios::app);
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
  }
  return status;
}
