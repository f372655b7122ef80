// The companion's NetworkManager side against a stand-in for nmcli: a script that records its
// arguments and answers as files next to it say.

#include "nmcli.h"
#include "platform/system.h"
#include "support.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace movinara::companion {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// Each run appends its arguments, one per line, and then "--" to "calls". For "connection up" it
// copies the passwd-file (its last argument) to "secrets" and writes the permission bits of the
// file and its folder to "modes". "connection show" of IP4.ADDRESS prints the file "address", but
// only from the run numbered by "address-after" on; that of GENERAL.STATE prints the file "state".
// The file "fail-VERB" makes "connection VERB" print its content and end with status 4.
constexpr const char* standIn = R"sh(#!/bin/sh
dir=$(dirname "$0")
for a in "$@"; do printf '%s\n' "$a" >> "$dir/calls"; done
echo -- >> "$dir/calls"
verb= prev= last=
for a in "$@"; do
  [ "$prev" = connection ] && verb=$a
  prev=$a last=$a
done
if [ "$verb" = up ]; then
  cat "$last" > "$dir/secrets"
  stat -c %a "$last" "$(dirname "$last")" > "$dir/modes"
fi
if [ -f "$dir/fail-$verb" ]; then cat "$dir/fail-$verb"; exit 4; fi
if [ "$verb" = show ] && [ "$2" = GENERAL.STATE ]; then cat "$dir/state" 2>/dev/null; exit 0; fi
if [ "$verb" = show ]; then
  n=$(cat "$dir/shows" 2>/dev/null || echo 0)
  echo $((n + 1)) > "$dir/shows"
  [ "$n" -ge "$(cat "$dir/address-after" 2>/dev/null || echo 0)" ] && cat "$dir/address" 2>/dev/null
fi
exit 0
)sh";

const std::vector<std::string> added{"connection",
                                     "add",
                                     "type",
                                     "wifi",
                                     "ifname",
                                     "*",
                                     "con-name",
                                     "Movinara-abc123",
                                     "autoconnect",
                                     "no",
                                     "ssid",
                                     "Movinara-abc123",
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
                                     "2"};
const std::vector<std::string> shown{"-g", "IP4.ADDRESS", "connection", "show", "id", "Movinara-abc123"};
const std::vector<std::string> checked{"-g", "GENERAL.STATE", "connection", "show", "id", "Movinara-abc123"};
const std::vector<std::string> taken{"connection", "down", "id", "Movinara-abc123"};
const std::vector<std::string> deleted{"connection", "delete", "id", "Movinara-abc123"};

const std::string notActivated =
    "Wi-Fi ağı açılamadı. Wi-Fi'nin açık olduğunu ve bağdaştırıcının erişim noktası olabildiğini denetleyin.";
const std::string noAddress = "Wi-Fi ağı açıldı ama bilgisayarın bu ağdaki adresi alınamadı. Yeniden deneyin.";

class Nmcli : public ::testing::Test {
protected:
  Nmcli() : dir(test::fromUtf8(sandbox.path())), tmp(environment("TMPDIR").value_or("/tmp")) {
    std::ofstream(dir / "nmcli") << standIn;
    fs::permissions(dir / "nmcli", fs::perms::owner_all);
    // Programs the stand-in makes share the sandbox, so nothing is left in the real one.
    setEnvironment("TMPDIR", sandbox.path());
  }
  ~Nmcli() override { setEnvironment("TMPDIR", tmp); }

  void file(const std::string& name, const std::string& content) { std::ofstream(dir / name) << content; }

  Calls calls() const {
    Calls all(1);
    std::istringstream in(test::readFile(dir / "calls"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") all.emplace_back();
      else all.back().push_back(line);
    }
    all.pop_back();
    return all;
  }

  std::string open(NmcliNetwork& network, Error& error, Clock::duration limit = 40s) {
    return network.open({"Movinara-abc123", "0123456789abcdef"}, Clock::now() + limit, error);
  }

  test::Sandbox sandbox;
  fs::path dir;
  std::string tmp;
};

TEST_F(Nmcli, OpensWithThePassphraseOnlyInAPrivateFileAndClosesByDeleting) {
  file("address", "10.42.0.1/24 | 10.42.0.7/24\n");
  file("address-after", "2");
  NmcliNetwork network(test::utf8(dir / "nmcli"), 10ms);
  Error error;
  EXPECT_EQ(open(network, error), "10.42.0.1");
  ASSERT_FALSE(error) << error.message();

  Calls made = calls();
  ASSERT_EQ(made.size(), 5u);
  EXPECT_EQ(made[0], added);
  ASSERT_EQ(made[1].size(), 8u);
  EXPECT_EQ(std::vector(made[1].begin(), made[1].end() - 1),
            (std::vector<std::string>{"--wait", "40", "connection", "up", "id", "Movinara-abc123", "passwd-file"}));
  EXPECT_EQ(made[2], shown) << "polled until the address shows";
  EXPECT_EQ(made[4], shown);
  EXPECT_EQ(test::readFile(dir / "secrets"), "802-11-wireless-security.psk:0123456789abcdef\n");
  EXPECT_EQ(test::readFile(dir / "modes"), "600\n700\n");
  EXPECT_FALSE(fs::exists(fs::path(made[1].back()).parent_path())) << "the passphrase file is removed after use";
  EXPECT_EQ(test::readFile(dir / "calls").find("0123456789abcdef"), std::string::npos);

  network.close();
  made = calls();
  ASSERT_EQ(made.size(), 7u);
  EXPECT_EQ(made[5], taken);
  EXPECT_EQ(made[6], deleted);
}

TEST_F(Nmcli, AFailedOpenTellsWhyAndLeavesNoConnection) {
  struct Case {
    std::string failing;
    std::string output;
    Calls expected;
    std::string message;
  };
  const std::array cases{
      Case{"add", "Error: failed to modify 802-11-wireless.ssid\nmore\n", Calls{added},
           "Wi-Fi ağı tanımlanamadı. (Error: failed to modify 802-11-wireless.ssid)"},
      Case{"up", "Error: Connection activation failed: No suitable device found.\n", Calls{added, {}, deleted},
           notActivated + " (Error: Connection activation failed: No suitable device found.)"},
      Case{"show", "", Calls{added, {}, shown, deleted}, noAddress},
  };
  for (const auto& [failing, output, expected, message] : cases) {
    SCOPED_TRACE(failing);
    fs::remove(dir / "calls");
    file("fail-" + failing, output);
    NmcliNetwork network(test::utf8(dir / "nmcli"), 10ms);
    Error error;
    EXPECT_EQ(open(network, error), "");
    EXPECT_EQ(error.message(), message);
    Calls made = calls();
    ASSERT_EQ(made.size(), expected.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
      if (!expected[i].empty()) {
        EXPECT_EQ(made[i], expected[i]);
      }
    }
    fs::remove(dir / ("fail-" + failing));
  }
  // Only the sandbox's own files are left: no passphrase file or folder.
  EXPECT_EQ(sandbox.names(), (std::vector<std::string>{"calls", "modes", "nmcli", "secrets"}));
}

TEST_F(Nmcli, GivesUpWhenNoAddressShowsByTheDeadline) {
  NmcliNetwork network(test::utf8(dir / "nmcli"), 20ms);
  Error error;
  auto start = Clock::now();
  EXPECT_EQ(open(network, error, 300ms), "");
  EXPECT_EQ(error.message(), noAddress);
  EXPECT_LT(Clock::now() - start, 5s);
  Calls made = calls();
  ASSERT_GE(made.size(), 4u);
  EXPECT_EQ(made[1][1], "1") << "nmcli waits at least a second";
  EXPECT_EQ(made.back(), deleted);
}

TEST_F(Nmcli, IsUpWhileTheConnectionIsActivated) {
  file("address", "10.42.0.1/24\n");
  NmcliNetwork network(test::utf8(dir / "nmcli"), 10ms);
  Error error;
  ASSERT_EQ(open(network, error), "10.42.0.1");
  const std::array cases{
      std::pair{"activated\n", true},
      std::pair{"deactivating\n", false},
      std::pair{"", false},
  };
  for (const auto& [state, up] : cases) {
    SCOPED_TRACE(state);
    file("state", state);
    EXPECT_EQ(network.up(), up);
    EXPECT_EQ(calls().back(), checked);
  }
  // A connection that NetworkManager no longer knows.
  file("state", "activated\n");
  file("fail-show", "Error: Movinara-abc123 - no such connection profile.\n");
  EXPECT_FALSE(network.up());
  network.close();
  EXPECT_EQ(calls().back(), deleted);
}

TEST_F(Nmcli, AMissingNmcliIsNamed) {
  NmcliNetwork network(test::utf8(dir / "no-such-nmcli"));
  Error error;
  EXPECT_EQ(open(network, error), "");
  EXPECT_EQ(error.message(), "NetworkManager'ın nmcli programı bulunamadı. NetworkManager'ı kurun.");
}

} // namespace
} // namespace movinara::companion
