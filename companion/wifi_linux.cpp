#include "nmcli.h"
#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <thread>

#include <unistd.h>

namespace movinara::companion {

namespace {

constexpr std::string_view nmcliMissing = "NetworkManager'ın nmcli programı bulunamadı. NetworkManager'ı kurun.";
constexpr std::string_view notAdded = "Wi-Fi ağı tanımlanamadı.";
constexpr std::string_view notActivated =
    "Wi-Fi ağı açılamadı. Wi-Fi'nin açık olduğunu ve bağdaştırıcının erişim noktası olabildiğini denetleyin.";
constexpr std::string_view noAddress = "Wi-Fi ağı açıldı ama bilgisayarın bu ağdaki adresi alınamadı. Yeniden deneyin.";

// The first line of nmcli's output, short enough to show.
std::string firstLine(const std::string& output) {
  std::string line = output.substr(0, output.find('\n'));
  if (line.size() > 200) line.resize(200);
  return line;
}

// The first address of nmcli's "IP4.ADDRESS" value ("10.42.0.1/24 | ..."), without its prefix
// length; empty when there is none yet.
std::string firstAddress(const std::string& value) {
  std::string address = value.substr(0, value.find_first_of("/ |\n"));
  bool plain = std::all_of(address.begin(), address.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  return plain ? address : std::string();
}

std::string hexName() {
  std::array<unsigned char, 8> bytes{};
  randomBytes(bytes);
  std::string name;
  for (unsigned char b : bytes) {
    name += "0123456789abcdef"[b >> 4];
    name += "0123456789abcdef"[b & 15];
  }
  return name;
}

} // namespace

bool NmcliNetwork::run(const std::vector<std::string>& args, std::string_view failure, Error& error,
                       std::string* output) {
  Error startError;
  ProgramRun result = runCollectingOutput(program_, args, startError);
  if (startError) {
    error = Error(std::string(nmcliMissing));
    return false;
  }
  if (result.status != 0) {
    std::string line = firstLine(result.output);
    error = Error(std::string(failure) + (line.empty() ? "" : " (" + line + ")"));
    return false;
  }
  if (output) *output = std::move(result.output);
  return true;
}

std::string NmcliNetwork::open(const Credentials& credentials, Clock::time_point deadline, Error& error) {
  name_ = credentials.ssid;
  // Without "psk" the passphrase is not stored in the connection; "psk-flags 2" says that it is
  // asked for on each activation.
  if (!run({"connection",
            "add",
            "type",
            "wifi",
            "ifname",
            "*",
            "con-name",
            name_,
            "autoconnect",
            "no",
            "ssid",
            credentials.ssid,
            "802-11-wireless.mode",
            "ap",
            "802-11-wireless.band",
            "bg",
            "ipv4.method",
            "shared",
            "ipv6.method",
            "ignore",
            "wifi-sec.key-mgmt",
            "wpa-psk",
            "wifi-sec.proto",
            "rsn",
            "wifi-sec.pairwise",
            "ccmp",
            "wifi-sec.group",
            "ccmp",
            "wifi-sec.psk-flags",
            "2"},
           notAdded, error)) {
    return {};
  }
  std::string address = activate(credentials, deadline, error);
  if (error) remove();
  return address;
}

std::string NmcliNetwork::activate(const Credentials& credentials, Clock::time_point deadline, Error& error) {
  // The passphrase reaches nmcli in a file that only we can read, removed as soon as it is used.
  const std::string folder = joinPath(tempFolder(), "movinara-hotspot-" + hexName());
  if (Error e = createPrivateFolder(folder)) {
    error = e;
    return {};
  }
  const std::string secrets = joinPath(folder, "secrets");
  Error written = writePrivateFile(secrets, "802-11-wireless-security.psk:" + credentials.password + "\n");
  auto seconds = std::chrono::ceil<std::chrono::seconds>(deadline - Clock::now()).count();
  bool up = !written && run({"--wait", std::to_string(std::max<decltype(seconds)>(seconds, 1)), "connection", "up",
                             "id", name_, "passwd-file", secrets},
                            notActivated, error);
  removeTree(folder);
  if (written) error = written;
  if (!up) return {};

  for (;;) {
    std::string value;
    if (!run({"-g", "IP4.ADDRESS", "connection", "show", "id", name_}, noAddress, error, &value)) return {};
    if (std::string address = firstAddress(value); !address.empty()) return address;
    if (Clock::now() + poll_ > deadline) {
      error = Error(std::string(noAddress));
      return {};
    }
    std::this_thread::sleep_for(poll_);
  }
}

bool NmcliNetwork::up() {
  // An activation that has ended, or a connection that is gone, shows no "activated" state.
  Error error;
  std::string state;
  return run({"-g", "GENERAL.STATE", "connection", "show", "id", name_}, {}, error, &state) &&
         state.substr(0, state.find('\n')) == "activated";
}

void NmcliNetwork::remove() {
  Error ignored;
  run({"connection", "delete", "id", name_}, {}, ignored);
}

void NmcliNetwork::close() {
  Error ignored;
  run({"connection", "down", "id", name_}, {}, ignored);
  remove();
}

std::unique_ptr<Network> systemNetwork() { return std::make_unique<NmcliNetwork>(); }

std::size_t readStandardInput(std::span<char> out) {
  for (;;) {
    ssize_t n = ::read(0, out.data(), out.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return 0;
  }
}

void writeStandardOutput(std::string_view bytes) {
  // A program that has gone away must not end us before the network is closed.
  std::signal(SIGPIPE, SIG_IGN);
  while (!bytes.empty()) {
    ssize_t n = ::write(1, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

} // namespace movinara::companion
