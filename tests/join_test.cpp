// Joining the phone's network: the pairing record's checks, the profile handed to netsh (the
// stand-in tests/netsh.cpp, first on the search path), the joining task against a fake phone on
// 127.0.0.1, and the route POST "join".

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "share/control.h"
#include "share/join.h"
#include "share/wlan.h"
#include "support.h"

#include <array>
#include <atomic>
#include <deque>
#include <filesystem>
#include <regex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace movinara {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string notMovinara = "Bu QR geçerli bir Movinara yerel bağlantısı değil";
const std::string unreadable = "QR geçersiz";
const std::string badSessionAddress = "Oturum adresi geçersiz";
const std::string badSession = "Oturum geçersiz";
const std::string netshFailed = "Wi-Fi bağlantısı kurulamadı. Kablosuz ağ iznini kontrol edin.";
const std::string unreachable = "Telefon ağına erişilemedi. Wi-Fi iznini ve açık paylaşımı kontrol edin.";
const std::string connecting = "Telefonun ağına bağlanılıyor…";
const std::string linked = "Bağlandı · aktarım sayfasını açın";
const std::string linkEnded = "Telefonla bağlantı sona erdi";

const std::string session32 = "Ab3_-" + std::string(27, 'x');
const std::string session64 = std::string(64, 'Z');

Pair validRecord() {
  return Pair{"movinara", 1, "Movinara-ab12", "12345678", "http://192.168.49.1:8080/" + session32 + "/"};
}

TEST(ValidPair, ChecksInOrderWithTheirMessages) {
  const std::string host = "http://192.168.49.1:8080";
  struct Case {
    std::string name;
    std::function<void(Pair&)> change;
    std::string message; // "" when valid
  };
  auto url = [](std::string u) { return [u](Pair& p) { p.URL = u; }; };
  auto ssid = [](std::string s) { return [s](Pair& p) { p.SSID = s; }; };
  auto password = [](std::string s) { return [s](Pair& p) { p.Password = s; }; };
  std::string turkish20;
  for (int i = 0; i < 20; ++i) turkish20 += "ğ";
  const std::vector<Case> cases{
      {"valid", [](Pair&) {}, ""},
      {"kind in other case", [](Pair& p) { p.Kind = "Movinara"; }, notMovinara},
      {"version 2", [](Pair& p) { p.Version = 2; }, notMovinara},
      {"no version", [](Pair& p) { p.Version = 0; }, notMovinara},
      {"ssid of 32 bytes", ssid(std::string(32, 's')), ""},
      {"ssid of 33 bytes", ssid(std::string(33, 's')), notMovinara},
      {"empty ssid", ssid(""), notMovinara},
      {"ssid of 20 letters in 40 bytes", ssid(turkish20), notMovinara},
      {"ssid of 16 letters in 32 bytes", ssid(turkish20.substr(0, 32)), ""},
      {"ssid with LF", ssid("ağ\nadı"), notMovinara},
      {"ssid with CR", ssid("ağ\radı"), notMovinara},
      {"ssid with NUL", ssid(std::string("ağ\0adı", 8)), notMovinara},
      {"passphrase of 8 bytes", password("12345678"), ""},
      {"passphrase of 63 bytes", password(std::string(63, 'p')), ""},
      {"passphrase of 7 bytes", password("1234567"), notMovinara},
      {"passphrase of 64 bytes", password(std::string(64, 'p')), notMovinara},
      {"passphrase with LF", password("1234\n5678"), notMovinara},
      {"no url", url(""), notMovinara},
      {"malformed escape", url(host + "/%zz/"), unreadable},
      {"malformed escape and a bad kind",
       [&](Pair& p) {
         p.Kind = "x";
         p.URL = host + "/%4/";
       },
       unreadable},
      {"https", url("https://192.168.49.1/" + session32 + "/"), notMovinara},
      {"scheme in capitals", url("HTTP://192.168.49.1/" + session32 + "/"), ""},
      {"host name", url("http://phone.local/" + session32 + "/"), notMovinara},
      {"no authority", url("http:192.168.49.1/" + session32 + "/"), notMovinara},
      {"loopback", url("http://127.0.0.1:8080/" + session32 + "/"), notMovinara},
      {"link-local", url("http://169.254.10.1/" + session32 + "/"), notMovinara},
      {"public", url("http://8.8.8.8/" + session32 + "/"), notMovinara},
      {"leading zero", url("http://192.168.049.1/" + session32 + "/"), notMovinara},
      {"leading zero first", url("http://010.0.0.1/" + session32 + "/"), notMovinara},
      {"10/8 end", url("http://10.255.255.255/" + session32 + "/"), ""},
      {"11.0.0.1", url("http://11.0.0.1/" + session32 + "/"), notMovinara},
      {"172.15.255.255", url("http://172.15.255.255/" + session32 + "/"), notMovinara},
      {"172.16.0.1", url("http://172.16.0.1/" + session32 + "/"), ""},
      {"172.31.255.255", url("http://172.31.255.255/" + session32 + "/"), ""},
      {"172.32.0.1", url("http://172.32.0.1/" + session32 + "/"), notMovinara},
      {"192.169.0.1", url("http://192.169.0.1/" + session32 + "/"), notMovinara},
      {"private IPv6", url("http://[fd12:3456::1]:8080/" + session32 + "/"), ""},
      {"fc00::1", url("http://[fc00::1]/" + session32 + "/"), ""},
      {"IPv6 link-local", url("http://[fe80::1]/" + session32 + "/"), notMovinara},
      {"IPv6 loopback", url("http://[::1]/" + session32 + "/"), notMovinara},
      {"IPv6 public", url("http://[2001:db8::1]/" + session32 + "/"), notMovinara},
      {"mapped private IPv4", url("http://[::ffff:192.168.1.20]/" + session32 + "/"), ""},
      {"mapped private IPv4 in hex", url("http://[::ffff:c0a8:114]/" + session32 + "/"), ""},
      {"mapped public IPv4", url("http://[::ffff:8.8.8.8]/" + session32 + "/"), notMovinara},
      {"future IP literal", url("http://[v1.fd]/" + session32 + "/"), notMovinara},
      {"user name", url("http://u@192.168.49.1/" + session32 + "/"), notMovinara},
      {"empty user information", url("http://@192.168.49.1/" + session32 + "/"), notMovinara},
      {"query", url(host + "/" + session32 + "/?a=1"), notMovinara},
      {"fragment", url(host + "/" + session32 + "/#top"), notMovinara},
      {"bare ? and #", url(host + "/" + session32 + "/?#"), ""},
      {"port not examined", url("http://192.168.49.1:99999/" + session32 + "/"), ""},
      {"segment of 31", url(host + "/" + session32.substr(1) + "/"), badSessionAddress},
      {"segment of 65", url(host + "/" + session64 + "Z/"), badSessionAddress},
      {"segment of 64", url(host + "/" + session64 + "/"), ""},
      {"two segments", url(host + "/" + session32 + "/" + session32 + "/"), badSessionAddress},
      {"no segment", url(host + "/"), badSessionAddress},
      {"escaped slash", url(host + "/" + session32 + "%2F" + session32), badSessionAddress},
      {"extra slashes", url(host + "//" + session32 + "///"), ""},
      {"no final slash", url(host + "/" + session32), ""},
      {"dot", url(host + "/" + session32.substr(1) + "."), badSession},
      {"tilde", url(host + "/" + session32.substr(1) + "~"), badSession},
      {"escaped tilde", url(host + "/" + session32.substr(1) + "%7E"), badSession},
      {"escaped letter", url(host + "/%41" + session32.substr(1) + "/"), ""},
      {"bad kind before a bad segment",
       [&](Pair& p) {
         p.Kind = "x";
         p.URL = host + "/short/";
       },
       notMovinara},
  };
  for (const auto& [name, change, message] : cases) {
    SCOPED_TRACE(name);
    Pair record = validRecord();
    change(record);
    Error error = validPair(record);
    EXPECT_EQ(bool(error), !message.empty());
    EXPECT_EQ(error.message(), message);
  }
}

TEST(EscapeXML, EscapesMarkupAndReplacesWhatXMLCannotHold) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases{
      {"", ""},
      {"Çay & <Kahve>", "Çay &amp; &lt;Kahve&gt;"},
      {"\"'", "&#34;&#39;"},
      {"\t\n\r", "&#x9;&#xA;&#xD;"},
      {"a\x01"
       "b\x1f",
       "a" + fffd + "b" + fffd},
      {std::string("a\0b", 3), "a" + fffd + "b"},
      {"\x7f\xC2\x80", "\x7f\xC2\x80"},
      {"\xEF\xBF\xBE\xEF\xBF\xBF", fffd + fffd},
      {"\xEF\xBF\xBC\xEF\xBF\xBD", "\xEF\xBF\xBC\xEF\xBF\xBD"},
      {"😀 文件", "😀 文件"},
      {"x\xff", "x" + fffd},
      {"\xC0\xAF", fffd + fffd},
      {"\xE2\x82"
       "&",
       fffd + fffd + "&amp;"},
      {"\xED\xA0\x80", fffd + fffd + fffd},
      {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(escapeXML(in), out);
  }
}

// The network's name in the profile: its bytes in hexadecimal, which Windows matches, and the
// escaped text, which it shows; the authentication as asked.
TEST(WlanProfile, NamesTheNetworkByItsBytes) {
  struct Case {
    std::string ssid;
    std::string ssidElement;
  };
  auto times = [](const std::string& text, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += text;
    return out;
  };
  const std::vector<Case> cases{
      {"Çağrı'nın iPhone'u",
       "<SSID><hex>C38761C49F72C4B1276EC4B16E206950686F6E652775</hex><name>Çağrı&#39;nın iPhone&#39;u</name></SSID>"},
      {"ŞşİıIiÇçĞğÖöÜü",
       "<SSID><hex>C59EC59FC4B0C4B14969C387C3A7C49EC49FC396C3B6C39CC3BC</hex><name>ŞşİıIiÇçĞğÖöÜü</name></SSID>"},
      {"a&b<c>d", "<SSID><hex>6126623C633E64</hex><name>a&amp;b&lt;c&gt;d</name></SSID>"},
      // 32 bytes, the most a network's name has: in 16 letters, and in 32.
      {times("ğ", 16), "<SSID><hex>" + times("C49F", 16) + "</hex><name>" + times("ğ", 16) + "</name></SSID>"},
      {times("Z", 32), "<SSID><hex>" + times("5A", 32) + "</hex><name>" + times("Z", 32) + "</name></SSID>"},
  };
  for (const auto& [ssid, element] : cases) {
    SCOPED_TRACE(ssid);
    Pair record = validRecord();
    record.SSID = ssid;
    for (Authentication authentication : {Authentication::wpa2, Authentication::wpa3}) {
      const std::string document = profileDocument("Movinara-0123456789ab", record, authentication);
      EXPECT_NE(document.find("<SSIDConfig>" + element + "</SSIDConfig>"), std::string::npos) << document;
      EXPECT_NE(document.find("<authentication>" + std::string(authenticationName(authentication)) +
                              "</authentication><encryption>AES</encryption>"),
                std::string::npos)
          << document;
    }
  }
  EXPECT_EQ(authenticationName(Authentication::wpa2), "WPA2PSK");
  EXPECT_EQ(authenticationName(Authentication::wpa3), "WPA3SAE");
}

using Call = std::vector<std::string>;

// Sets a variable for the life of the object and puts the old value back afterwards; one that was
// not set gets `unset`, which must mean the same to its readers.
class ScopedVariable {
public:
  ScopedVariable(std::string name, const std::string& value, const std::string& unset = "")
      : name_(std::move(name)), old_(environment(name_).value_or(unset)) {
    setEnvironment(name_, value);
  }
  ~ScopedVariable() { setEnvironment(name_, old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

private:
  std::string name_;
  std::string old_;
};

// The netsh stand-in as the netsh that runNetsh runs, and first on the search path too, recording
// into a sandbox.
class Netsh : public ::testing::Test {
protected:
  Netsh() : path("PATH", standInFolder() + (isWindows ? ";" : ":") + environment("PATH").value_or("")) {
    useNetsh(joinPath(standInFolder(), "netsh.exe"));
    setEnvironment("MOVINARA_NETSH_RECORD", joinPath(box.path(), "calls"));
    setEnvironment("MOVINARA_NETSH_PROFILE", joinPath(box.path(), "profile"));
    steer("");
  }
  ~Netsh() override {
    for (auto name : {"RECORD", "PROFILE", "STEP", "EXIT", "OUTPUT", "ERROR", "DELAY", "REFUSE", "STATES"})
      setEnvironment(std::string("MOVINARA_NETSH_") + name, "");
    useNetsh(systemProgram("netsh.exe"));
  }

  static std::string standInFolder() { return joinPath(programFolder().value_or(""), "netsh-stand-in"); }

  // What the stand-in does on one step: its exit status, its output and how long it takes.
  void steer(const std::string& step, int exit = 0, const std::string& output = "", const std::string& error = "",
             int delayMs = 0) {
    setEnvironment("MOVINARA_NETSH_STEP", step);
    setEnvironment("MOVINARA_NETSH_EXIT", std::to_string(exit));
    setEnvironment("MOVINARA_NETSH_OUTPUT", output);
    setEnvironment("MOVINARA_NETSH_ERROR", error);
    setEnvironment("MOVINARA_NETSH_DELAY", std::to_string(delayMs));
  }

  // The runs of the stand-in that have ended, each as its argument list.
  std::vector<Call> calls() const {
    std::vector<Call> runs;
    if (!fs::exists(test::fromUtf8(joinPath(box.path(), "calls")))) return runs;
    std::string text = box.read("calls");
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      Call call;
      for (std::size_t a = start, z; a < end && (z = text.find('\0', a)) < end; a = z + 1)
        call.push_back(text.substr(a, z - a));
      runs.push_back(call);
    }
    return runs;
  }
  std::size_t deletions() const {
    std::size_t n = 0;
    for (const auto& call : calls())
      if (call.size() > 1 && call[1] == "delete") ++n;
    return n;
  }
  // The steps of the runs, as "add", "connect", "show" (for "show interfaces") or "delete".
  std::vector<std::string> steps() const {
    std::vector<std::string> seen;
    for (const auto& run : calls()) seen.push_back(run.at(1));
    return seen;
  }

  test::Sandbox box;
  ScopedVariable path;
};

TEST_F(Netsh, RunnerFailsOnAStatusOrZeroXAnywhereAndKeepsNothing) {
  struct Case {
    int exit;
    std::string output;
    std::string error;
    bool fails;
  };
  const std::array cases{
      Case{0, "", "", false},           Case{0, "Profil eklendi.\r\n", "uyarı", false},
      Case{0, "0X1 x0 0 x", "", false}, Case{1, "", "", true},
      Case{2, "Tamam", "", true},       Case{0, "Hata 0x80342002 gizli", "", true},
      Case{0, "", "0x0", true},
  };
  for (const auto& [exit, output, error, fails] : cases) {
    SCOPED_TRACE(output + "|" + error + "|" + std::to_string(exit));
    steer("connect", exit, output, error);
    Error e = runNetsh({"connect", "name=x"});
    EXPECT_EQ(bool(e), fails);
    EXPECT_EQ(e.message(), fails ? netshFailed : "");
  }
  // Each run got "wlan" first.
  EXPECT_EQ(calls(), std::vector<Call>(cases.size(), Call{"wlan", "connect", "name=x"}));
}

TEST_F(Netsh, RunnerFailsWhenNetshCannotBeFound) {
  test::Sandbox empty;
  ScopedVariable nowhere("PATH", empty.path());
  useNetsh(joinPath(empty.path(), "netsh.exe"));
  EXPECT_EQ(runNetsh({"show", "interfaces"}).message(), netshFailed);
}

// Windows' own netsh runs, from the system folder, whatever program of its name the search path
// offers first (here the stand-in, which would record the run).
TEST_F(Netsh, OnWindowsTheSystemFoldersNetshRunsWhateverTheSearchPathSays) {
  if (!isWindows) GTEST_SKIP() << "other systems have no netsh of their own: the name goes through the search path";
  useNetsh(systemProgram("netsh.exe"));
  const std::string program = systemProgram("netsh.exe");
  EXPECT_TRUE(program.ends_with("\\netsh.exe")) << program;
  EXPECT_EQ(program.find("netsh-stand-in"), std::string::npos) << program;
  runNetsh({"show", "interfaces"});
  EXPECT_TRUE(calls().empty());
}

TEST_F(Netsh, CollectingOutputGivesBothStreamsAndTheExitStatus) {
  steer("add", 7, "çıktı", "hata");
  Error error;
  ProgramRun run = runCollectingOutput("netsh.exe", {"wlan", "add"}, error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(run.status, 7);
  EXPECT_NE(run.output.find("çıktı"), std::string::npos);
  EXPECT_NE(run.output.find("hata"), std::string::npos);
  EXPECT_EQ(run.output.size(), std::string("çıktıhata").size());

  runCollectingOutput(joinPath(box.path(), "missing.exe"), {}, error);
  EXPECT_TRUE(error);
}

TEST_F(Netsh, ConnectWifiAddsTheProfileConnectsAndGivesItsDeletion) {
  // Quotes, spaces, markup and a final backslash: one argument each, unchanged, and escaped only
  // inside the document.
  Pair record = validRecord();
  record.SSID = "Ç'a\"y & <ağ> \\";
  record.Password = "pa&ss<wo>rd\"'\t";
  Error error;
  auto clean = connectWifi(record, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_TRUE(clean);

  auto runs = calls();
  ASSERT_EQ(runs.size(), 3u);
  ASSERT_EQ(runs[0].size(), 5u);
  EXPECT_EQ(Call(runs[0].begin(), runs[0].begin() + 3), (Call{"wlan", "add", "profile"}));
  EXPECT_EQ(runs[0][4], "user=current");
  const std::string file = runs[0][3].substr(std::string("filename=").size());
  ASSERT_TRUE(runs[0][3].starts_with("filename="));
  const fs::path folder = test::fromUtf8(file).parent_path();
  EXPECT_EQ(test::utf8(folder.parent_path()), tempFolder());
  EXPECT_TRUE(test::utf8(folder.filename()).starts_with("Movinara-wifi-"));
  EXPECT_EQ(test::fromUtf8(file).filename(), "profile.xml");
  EXPECT_FALSE(fs::exists(folder)) << "the profile's folder is still there";

  ASSERT_EQ(runs[1].size(), 3u);
  const std::string name = runs[1][2].substr(std::string("name=").size());
  EXPECT_TRUE(std::regex_match(name, std::regex("Movinara-[0-9a-f]{12}"))) << name;
  // The profile names the network: not again on the command line.
  EXPECT_EQ(runs[1], (Call{"wlan", "connect", "name=" + name}));
  // Windows took the request; the interface tells whether it connected.
  EXPECT_EQ(runs[2], (Call{"wlan", "show", "interfaces"}));

  EXPECT_EQ(box.read("profile"),
            R"(<?xml version="1.0"?><WLANProfile xmlns="http://www.microsoft.com/networking/WLAN/profile/v1">)"
            "<name>" +
                name +
                "</name><SSIDConfig><SSID><hex>C387276122792026203C61C49F3E205C</hex>"
                "<name>Ç&#39;a&#34;y &amp; &lt;ağ&gt; \\</name></SSID></SSIDConfig>"
                "<connectionType>ESS</connectionType><connectionMode>manual</connectionMode><MSM><security>"
                "<authEncryption><authentication>WPA2PSK</authentication><encryption>AES</encryption>"
                "<useOneX>false</useOneX></authEncryption><sharedKey><keyType>passPhrase</keyType>"
                "<protected>false</protected><keyMaterial>pa&amp;ss&lt;wo&gt;rd&#34;&#39;&#x9;</keyMaterial>"
                "</sharedKey></security></MSM></WLANProfile>");
  if (!isWindows) {
    EXPECT_EQ(box.read("profile.mode"), "600 700");
  }

  clean();
  runs = calls();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_EQ(runs[3], (Call{"wlan", "delete", "profile", "name=" + name}));
  for (const auto& run : runs)
    for (const auto& arg : run)
      EXPECT_EQ(arg.find("pa&ss"), std::string::npos) << "the passphrase is on a command line";

  // Every attempt has a profile of its own.
  auto again = connectWifi(record, error);
  ASSERT_FALSE(error) << error.message();
  ASSERT_EQ(calls().at(5).at(1), "connect");
  EXPECT_NE(calls()[5][2], "name=" + name);
}

TEST_F(Netsh, ConnectWifiFailuresLeaveNothingBehind) {
  struct Case {
    std::string step;
    int exit;
    std::string output;
    std::vector<std::string> steps;
  };
  const std::array cases{
      Case{"add", 1, "", {"add"}},
      Case{"add", 0, "0x80070005", {"add"}},
      // Refused with the WPA2 profile, and again with the WPA3 one.
      Case{"connect", 1, "", {"add", "connect", "delete", "add", "connect", "delete"}},
      Case{"connect", 0, "Hata: 0x3e8", {"add", "connect", "delete", "add", "connect", "delete"}},
      // The deletion's own failure changes nothing.
      Case{"delete", 1, "", {"add", "connect", "show"}},
  };
  for (const auto& [step, exit, output, steps] : cases) {
    SCOPED_TRACE(step + " " + output);
    fs::remove(test::fromUtf8(joinPath(box.path(), "calls")));
    steer(step, exit, output);
    Error error;
    auto clean = connectWifi(validRecord(), error);
    auto runs = calls();
    ASSERT_EQ(this->steps(), steps);
    if (step == "delete") {
      EXPECT_FALSE(error);
      ASSERT_TRUE(clean);
      clean();
      EXPECT_EQ(calls().size(), 4u);
      continue;
    }
    EXPECT_EQ(error.message(), netshFailed);
    EXPECT_FALSE(clean);
    EXPECT_FALSE(fs::exists(test::fromUtf8(runs[0][3].substr(9)).parent_path()));
    // The profile that was added is the one deleted.
    for (std::size_t i = 2; i < runs.size(); i += 3) {
      EXPECT_EQ(runs[i][3], runs[i - 1][2]);
    }
  }
}

// What netsh writes for "wlan show interfaces": in the layout of an English Windows 10 and 11, as
// published captures of it show, and with labels and states in another language, which are made
// up here: only the profile's name, the GUIDs and the English state words are read.
TEST(NetshInterfaces, AreReadForTheInterfaceThatUsesTheProfile) {
  const std::string ours = "Movinara-0123456789ab";
  auto lines = [](std::initializer_list<std::string> list, const std::string& end = "\r\n") {
    std::string text;
    for (const auto& line : list) text += line + end;
    return text;
  };
  // Windows 11: an interface type and a band; the values keep trailing spaces.
  auto windows11 = [&](const std::string& state, const std::string& profile) {
    return lines({"",
                  "There is 1 interface on the system: ",
                  "",
                  "    Name                   : Wi-Fi",
                  "    Description            : Intel(R) Wi-Fi 6E AX211 160MHz",
                  "    GUID                   : 9a1c3e52-44b0-4f6d-8e21-7b5d0c9f3a16",
                  "    Physical address       : 4c:03:4f:5a:6b:7c",
                  "    Interface type         : Primary",
                  "    State                  : " + state,
                  "    SSID                   : Çağrı'nın telefonu",
                  "    AP BSSID               : 86:3a:2b:10:20:30",
                  "    Band                   : 5 GHz",
                  "    Channel                : 36",
                  "    Network type           : Infrastructure",
                  "    Radio type             : 802.11ax",
                  "    Authentication         : WPA3-Personal",
                  "    Cipher                 : CCMP",
                  "    Connection mode        : Profile",
                  "    Receive rate (Mbps)    : 1201",
                  "    Transmit rate (Mbps)   : 1201",
                  "    Signal                 : 88% ",
                  "    Profile                : " + profile + " ",
                  "",
                  "    Hosted network status  : Not available"});
  };
  // Windows 10: no interface type, "BSSID".
  auto windows10 = [&](const std::string& name, const std::string& guid, const std::string& state,
                       const std::string& profile) {
    return lines({
        "    Name                   : " + name,
        "    Description            : Realtek RTL8822CE 802.11ac PCIe Adapter",
        "    GUID                   : " + guid,
        "    Physical address       : 00:e0:4c:11:22:33",
        "    State                  : " + state,
        "    SSID                   : Ev ağı",
        "    BSSID                  : 00:e0:4c:aa:bb:cc",
        "    Network type           : Infrastructure",
        "    Radio type             : 802.11ac",
        "    Authentication         : WPA2-Personal",
        "    Cipher                 : CCMP",
        "    Connection mode        : Auto Connect",
        "    Channel                : 44",
        "    Receive rate (Mbps)    : 866.7",
        "    Transmit rate (Mbps)   : 866.7",
        "    Signal                 : 92%",
        "    Profile                : " + profile,
    });
  };
  const std::string guid1 = "1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d", guid2 = "8e7d6c5b-4a39-4281-b7c6-d5e4f3a2b1c0";
  const std::string disconnected = lines({
      "",
      "There is 1 interface on the system:",
      "",
      "    Name                   : Wi-Fi",
      "    Description            : Intel(R) Wi-Fi 6 AX201 160MHz",
      "    GUID                   : " + guid1,
      "    Physical address       : a4:c3:f0:11:22:33",
      "    State                  : disconnected",
      "    Radio status           : Hardware On",
      "                             Software On",
      "",
      "    Hosted network status  : Not available",
  });
  // Another language, in its own code page (here bytes that are not UTF-8).
  auto localisedInterface = [&](const std::string& state, const std::string& profile) {
    return lines({
        "    Ad                     : Wi-Fi",
        "    A\x87\x8dklama               : Intel(R) Wi-Fi 6 AX201 160MHz",
        "    GUID                   : " + guid1,
        "    Fiziksel adres         : a4:c3:f0:11:22:33",
        "    Durum                  : " + state,
        "    SSID                   : Telefon",
        "    Sinyal                 : %90 ",
        "    Profil                 : " + profile + " ",
    });
  };
  auto localised = [&](const std::string& state, const std::string& profile) {
    return "\r\nSistemde 1 arabirim var:\r\n\r\n" + localisedInterface(state, profile);
  };
  auto lineFeeds = [](std::string text) {
    std::erase(text, '\r');
    return text;
  };
  struct Case {
    std::string name;
    std::string shown;
    ProfileUse use;
  };
  const std::vector<Case> cases{
      {"connected", windows11("connected", ours), ProfileUse::connected},
      {"associating", windows11("associating", ours), ProfileUse::connecting},
      {"authenticating", windows10("Wi-Fi", guid1, "authenticating", ours), ProfileUse::connecting},
      {"discovering", windows10("Wi-Fi", guid1, "discovering", ours), ProfileUse::connecting},
      {"disconnecting", windows10("Wi-Fi", guid1, "disconnecting", ours), ProfileUse::connecting},
      {"in use but disconnected", windows10("Wi-Fi", guid1, "disconnected", ours), ProfileUse::unused},
      {"another profile", windows11("connected", "Ev ağı"), ProfileUse::unused},
      {"a name that only begins with ours", windows11("connected", ours + "c"), ProfileUse::unused},
      {"disconnected", disconnected, ProfileUse::unused},
      {"line feeds alone", lineFeeds(windows11("connected", ours)), ProfileUse::connected},
      {"ours second, the first connected",
       "There are 2 interfaces on the system:\r\n\r\n" + windows10("Wi-Fi", guid1, "connected", "Ev ağı") + "\r\n" +
           windows10("Wi-Fi 2", guid2, "associating", ours),
       ProfileUse::connecting},
      {"ours first, the second connected",
       "There are 2 interfaces on the system:\r\n\r\n" + windows10("Wi-Fi", guid1, "authenticating", ours) + "\r\n" +
           windows10("Wi-Fi 2", guid2, "connected", "Ev ağı"),
       ProfileUse::connecting},
      // The state of the interface before is not ours, even with no blank line between them.
      {"no blank line between the interfaces",
       windows10("Wi-Fi", guid1, "connected", "Ev ağı") + localisedInterface("bağlanıyor", ours), ProfileUse::unread},
      {"another language", localised("bağlı", ours), ProfileUse::unread},
      {"another language, another profile", localised("bağlı", "Ev ağı"), ProfileUse::unused},
      {"English states under other labels", localised("authenticating", ours), ProfileUse::connecting},
      {"no GUID, but our profile", lines({"    State : connected", "    Profile : " + ours}), ProfileUse::connected},
      {"no wireless interface", "\r\nThere is no wireless interface on the system.\r\n", ProfileUse::unlisted},
      // Windows 11 shows a program without permission to know the PC's location no interface, with
      // a notice such as this one in its place.
      {"a notice in place of the interfaces",
       lines({"Network shell commands need location permission to access WLAN information.",
              "ms-settings:privacy-location"}),
       ProfileUse::unlisted},
      {"nothing", "", ProfileUse::unlisted},
  };
  for (const auto& [name, shown, use] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(profileUse(shown, ours), use) << shown;
  }
}

// A phone that offers WPA3 alone refuses the WPA2 profile, at the connect step or, as Windows
// mostly tells, only afterwards, when the interface ends up disconnected: the join tries once more
// with a WPA3 one, under the same profile name, and reports a failure only when that is refused
// too. Nothing here waits for the limit.
TEST_F(Netsh, ConnectWifiTriesWpa3OnceWhenWpa2IsRefused) {
  struct Case {
    std::string name;
    std::string refused; // at the connect step
    std::string states;  // after it
    std::vector<std::string> steps;
    std::string authentication; // of the profile left in place; "" when the join failed
  };
  const std::array cases{
      Case{"both taken", "", "", {"add", "connect", "show"}, "WPA2PSK"},
      Case{"WPA3 refused", "WPA3SAE", "", {"add", "connect", "show"}, "WPA2PSK"},
      Case{"WPA2 refused", "WPA2PSK", "", {"add", "connect", "delete", "add", "connect", "show"}, "WPA3SAE"},
      Case{"both refused", "WPA2PSK WPA3SAE", "", {"add", "connect", "delete", "add", "connect", "delete"}, ""},
      Case{"WPA2 connected on the way",
           "",
           "WPA2PSK=associating,authenticating,connected",
           {"add", "connect", "show", "show", "show"},
           "WPA2PSK"},
      Case{"WPA2 ended disconnected",
           "",
           "WPA2PSK=associating,authenticating,disconnected",
           {"add", "connect", "show", "show", "show", "delete", "add", "connect", "show"},
           "WPA3SAE"},
      Case{"WPA2 gone back to the other network",
           "",
           "WPA2PSK=disconnected,associating,elsewhere",
           {"add", "connect", "show", "show", "show", "delete", "add", "connect", "show"},
           "WPA3SAE"},
      Case{"WPA2 in use in another language, then gone",
           "",
           "WPA2PSK=ilişkilendiriliyor,disconnected",
           {"add", "connect", "show", "show", "delete", "add", "connect", "show"},
           "WPA3SAE"},
      Case{"both ended disconnected",
           "",
           "WPA2PSK=associating,disconnected WPA3SAE=authenticating,disconnected",
           {"add", "connect", "show", "show", "delete", "add", "connect", "show", "show", "delete"},
           ""},
      Case{"WPA2 ended disconnected, WPA3 refused",
           "WPA3SAE",
           "WPA2PSK=associating,disconnected",
           {"add", "connect", "show", "show", "delete", "add", "connect", "delete"},
           ""},
  };
  // Long enough that no case gets there: each ends on what the interface shows.
  const ConnectWatch watch{.limit = 5s, .interval = 10ms, .settle = 5s};
  for (const auto& [name, refused, states, steps, authentication] : cases) {
    SCOPED_TRACE(name);
    fs::remove(test::fromUtf8(joinPath(box.path(), "calls")));
    setEnvironment("MOVINARA_NETSH_REFUSE", refused);
    setEnvironment("MOVINARA_NETSH_STATES", states);
    Error error;
    auto clean = connectWifi(validRecord(), error, watch);
    const auto runs = calls();
    ASSERT_EQ(this->steps(), steps);
    const std::string profileName = runs[1][2];
    for (const auto& run : runs) {
      if (run[1] == "connect") {
        EXPECT_EQ(run[2], profileName);
      }
      if (run[1] == "delete") {
        EXPECT_EQ(run[3], profileName);
      }
    }
    EXPECT_FALSE(fs::exists(test::fromUtf8(runs[0][3].substr(9)).parent_path()));
    EXPECT_NE(box.read("profile").find("<authentication>" + (authentication.empty() ? "WPA3SAE" : authentication) +
                                       "</authentication>"),
              std::string::npos);
    if (authentication.empty()) {
      EXPECT_EQ(error.message(), netshFailed);
      EXPECT_FALSE(clean);
      continue;
    }
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(clean);
    clean();
    EXPECT_EQ(calls().back(), (Call{"wlan", "delete", "profile", profileName}));
  }
}

// The steps, each run of "show interfaces" in a row counted once.
std::vector<std::string> withoutRepeats(std::vector<std::string> steps) {
  steps.erase(std::unique(steps.begin(), steps.end(),
                          [](const std::string& a, const std::string& b) { return a == "show" && b == "show"; }),
              steps.end());
  return steps;
}

// Until the limit: a WPA2 profile that is still not in use, or still associating, counts as
// refused then. One in use in a state whose words cannot be read counts as connected once it has
// been in use for the settling time, and at the limit in any case.
TEST_F(Netsh, ConnectWifiGivesTheInterfaceItsTimeToConnect) {
  struct Case {
    std::string name;
    std::string states;
    ConnectWatch watch;
    std::string authentication; // of the profile left in place
    bool waited;                // for the limit
  };
  const ConnectWatch shortLimit{.limit = 500ms, .interval = 20ms, .settle = 1h};
  const ConnectWatch shortSettle{.limit = 10s, .interval = 20ms, .settle = 300ms};
  const std::array cases{
      Case{"never in use", "WPA2PSK=disconnected", shortLimit, "WPA3SAE", true},
      Case{"connected to another network", "WPA2PSK=elsewhere", shortLimit, "WPA3SAE", true},
      Case{"still associating", "WPA2PSK=associating", shortLimit, "WPA3SAE", true},
      Case{"still authenticating", "WPA2PSK=disconnected,associating,authenticating", shortLimit, "WPA3SAE", true},
      Case{"in use in another language at the limit", "WPA2PSK=bağlanıyor", shortLimit, "WPA2PSK", true},
      Case{"in use in another language", "WPA2PSK=disconnected,bağlanıyor,bağlı", shortSettle, "WPA2PSK", false},
  };
  for (const auto& [name, states, watch, authentication, waited] : cases) {
    SCOPED_TRACE(name);
    fs::remove(test::fromUtf8(joinPath(box.path(), "calls")));
    setEnvironment("MOVINARA_NETSH_STATES", states);
    Error error;
    const auto started = std::chrono::steady_clock::now();
    auto clean = connectWifi(validRecord(), error, watch);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(clean);
    const std::vector<std::string> wpa2{"add", "connect", "show"};
    const std::vector<std::string> wpa3{"add", "connect", "show", "delete", "add", "connect", "show"};
    EXPECT_EQ(withoutRepeats(steps()), authentication == "WPA2PSK" ? wpa2 : wpa3);
    EXPECT_NE(box.read("profile").find("<authentication>" + authentication + "</authentication>"), std::string::npos);
    if (waited) {
      EXPECT_GE(took, watch.limit);
    } else {
      EXPECT_GE(took, watch.settle);
      EXPECT_LT(took, watch.limit / 2);
    }
    clean();
  }
}

// netsh that cannot show the interfaces, for whatever reason, leaves the join as it was before the
// interface was followed: the profile that Windows took stays, at once.
TEST_F(Netsh, ConnectWifiKeepsTheProfileWhenNetshCannotShowTheInterfaces) {
  // A listing that comes with a failure is taken for nothing: here an interface that is not in use.
  const std::string listing = "\r\nThere is 1 interface on the system:\r\n\r\n"
                              "    Name                   : Wi-Fi\r\n"
                              "    GUID                   : 1b2c3d4e-5f60-4a7b-8c9d-0e1f2a3b4c5d\r\n"
                              "    State                  : disconnected\r\n";
  struct Case {
    int exit;
    std::string output;
  };
  const std::array cases{
      Case{1, ""},
      Case{1, listing},
      Case{0, listing + "Error 0x5\r\n"},
      Case{0, "Hata: 0x80004005\r\n"},
      Case{0, "\r\nThere is no wireless interface on the system.\r\n"},
      Case{1, "Network shell commands need location permission to access WLAN information.\r\n"
              "ms-settings:privacy-location\r\n"},
      Case{0, "\r\nThe Wireless AutoConfig Service (wlansvc) is not running.\r\n"},
  };
  for (const auto& [exit, output] : cases) {
    SCOPED_TRACE(output + "|" + std::to_string(exit));
    fs::remove(test::fromUtf8(joinPath(box.path(), "calls")));
    steer("show", exit, output);
    Error error;
    auto clean = connectWifi(validRecord(), error, ConnectWatch{.limit = 2s, .interval = 10ms, .settle = 2s});
    ASSERT_FALSE(error) << error.message();
    ASSERT_TRUE(clean);
    EXPECT_EQ(steps(), (std::vector<std::string>{"add", "connect", "show"}));
    EXPECT_NE(box.read("profile").find("<authentication>WPA2PSK</authentication>"), std::string::npos);
    clean();
  }
}

TEST_F(Netsh, ConnectWifiPassesOnTheFileSystemsError) {
  const std::string missing = joinPath(box.path(), "missing");
  // The standard library takes an empty TMPDIR for a folder; tempFolder() gives the default.
  ScopedVariable tmpdir("TMPDIR", missing, tempFolder()), tmp("TMP", missing), temp("TEMP", missing);
  ASSERT_EQ(tempFolder(), missing);
  Error error;
  EXPECT_FALSE(connectWifi(validRecord(), error));
  EXPECT_TRUE(error.message().starts_with("mkdir " + joinPath(missing, "Movinara-wifi-"))) << error.message();
  EXPECT_TRUE(calls().empty());
}

// The phone's transfer page: answers GET <segment>/state as its script says, and notes for every
// probe what the joining task had published by then.
class Phone {
public:
  // Answers: a status code, or one of these.
  static constexpr int redirect = 302; // to "/ok", which always answers 200
  static constexpr int late = -1;      // 200 after longer than the probe limit

  Phone(app& a, std::string path, Clock::duration limit)
      : a_(a), path_(std::move(path)), limit_(limit),
        server_(ServerSettings{}, [this](Exchange& ex) { return answer(ex); }) {}

  const std::string& address() const { return server_.address(); }

  // The answers to the next probes, and to every probe after them.
  void script(std::deque<int> answers, int then) {
    std::lock_guard lock(mu_);
    script_ = std::move(answers);
    fallback_ = then;
  }

  struct Probe {
    std::string target;
    std::string link;
    std::string status;
  };
  std::vector<Probe> probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

private:
  asio::awaitable<void> answer(Exchange& ex) {
    if (ex.path() == "/ok") {
      co_await ex.send(http::status::ok, "ok");
      co_return;
    }
    Probe probe{std::string(ex.request().target()), {}, {}};
    {
      auto view = a_.share()->view();
      probe.link = view.link;
      probe.status = view.status;
    }
    int code = 404;
    {
      std::lock_guard lock(mu_);
      probes_.push_back(probe);
      if (probe.target == path_) {
        code = fallback_;
        if (!script_.empty()) {
          code = script_.front();
          script_.pop_front();
        }
      }
    }
    if (code == late) {
      auto executor = co_await asio::this_coro::executor;
      asio::steady_timer timer(executor, limit_ * 2);
      co_await timer.async_wait(asio::use_awaitable);
      code = 200;
    }
    if (code == redirect) ex.reply().set(http::field::location, "/ok");
    co_await ex.send(static_cast<http::status>(code), "");
  }

  app& a_;
  std::string path_;
  Clock::duration limit_;
  std::mutex mu_;
  std::deque<int> script_;
  int fallback_ = 404;
  std::vector<Probe> probes_;
  test::TestServer server_;
};

// The joining task, called directly against a fake phone on 127.0.0.1 with short pauses.
class Joining : public Netsh {
protected:
  static constexpr Clock::duration pause = 10ms;
  static constexpr Clock::duration limit = 1s;

  Joining() : phone(a, "/" + session32 + "/state", limit) {
    a.executors = workers.executors();
    record = validRecord();
    record.URL = "http://" + phone.address() + "/" + session32 + "/";
  }
  ~Joining() override { a.share()->tasks().join(); }

  // Claims the share for joining, which starts the joining task.
  void start() {
    done = false;
    auto task = [this](std::shared_ptr<Share> share) { return run(std::move(share)); };
    ASSERT_EQ(a.claim(Mode::join, connecting, task), Claim::claimed);
  }
  asio::awaitable<void> run(std::shared_ptr<Share> share) {
    // Named, not temporary: GCC 12 may destroy the temporaries of a co_await expression twice.
    auto joining = join(std::move(share), record, pause, limit);
    co_await std::move(joining);
    done = true;
  }
  // Waits for the joining task to end; false if it has not within the time.
  bool finish(std::chrono::milliseconds within = 60s) {
    if (!test::waitFor([&] { return done.load(); }, within)) return false;
    a.share()->tasks().join();
    return true;
  }
  ShareState view() { return a.share()->view(); }

  app a;
  test::Workers workers;
  Phone phone;
  Pair record;
  std::atomic<bool> done{false};
};

TEST_F(Joining, PublishesTheLinkAndEndsItAfterFiveMissesInARow) {
  const int late = Phone::late, redirect = Phone::redirect;
  struct Case {
    std::string name;
    std::deque<int> answers; // then 404 for ever
    std::size_t reachability;
    std::size_t probes;
  };
  const std::array cases{
      Case{"five misses", {200}, 1, 6},
      Case{"four misses, then an answer", {200, 404, redirect, late, 500, 200}, 1, 11},
      Case{"an answer to the last reachability probe",
           [] {
             std::deque<int> answers(39, 404);
             answers.push_back(200);
             return answers;
           }(),
           40, 45},
  };
  for (const auto& [name, answers, reachability, probes] : cases) {
    SCOPED_TRACE(name);
    // Each case in a share of its own, once the last one has ended.
    if (view().closed) {
      ASSERT_TRUE(test::run(a.executors.io, a.reset()));
    }
    const std::size_t before = phone.probes().size();
    fs::remove(test::fromUtf8(joinPath(box.path(), "calls")));
    phone.script(answers, 404);
    start();
    ASSERT_TRUE(finish());

    auto seen = phone.probes();
    ASSERT_EQ(seen.size() - before, probes);
    for (std::size_t i = before; i < seen.size(); ++i) {
      EXPECT_EQ(seen[i].target, "/" + session32 + "/state");
      const bool afterLink = i - before >= reachability;
      EXPECT_EQ(seen[i].link, afterLink ? record.URL : "") << i;
      EXPECT_EQ(seen[i].status, afterLink ? linked : connecting) << i;
    }
    const auto ended = view();
    EXPECT_EQ(ended.status, linkEnded);
    EXPECT_TRUE(ended.closed);
    EXPECT_EQ(ended.link, record.URL);
    EXPECT_EQ(ended.mode, Mode::join);
    EXPECT_EQ(ended.ssid, "");
    EXPECT_EQ(ended.password, "");
    EXPECT_TRUE(ended.cleanup);
    EXPECT_EQ(deletions(), 1u);
  }
}

TEST_F(Joining, AnAnsweringPhoneKeepsTheShareFromTheIdleWatchdog) {
  // The clock stands still unless the test moves it; the share was claimed long ago.
  std::atomic<Clock::rep> clock{Clock::now().time_since_epoch().count()};
  a.now = [&] { return Clock::time_point(Clock::duration(clock.load())); };
  phone.script({}, 200);
  start();
  auto probesAfter = [&](std::size_t count) { return test::waitFor([&] { return phone.probes().size() >= count; }); };
  ASSERT_TRUE(probesAfter(3));
  // Long past the idle limit; the probes that reach the phone after this count as activity.
  clock += std::chrono::duration_cast<Clock::duration>(idleLimit + 1s).count();
  const std::size_t seen = phone.probes().size();
  ASSERT_TRUE(probesAfter(seen + 2));
  checkIdle(a);
  EXPECT_FALSE(view().closed);
  EXPECT_EQ(view().status, linked);
  // Once the phone stops answering, the share ends as before.
  phone.script({}, 404);
  ASSERT_TRUE(finish());
  EXPECT_EQ(view().status, linkEnded);
  EXPECT_EQ(deletions(), 1u);
}

TEST_F(Joining, GivesUpAfterFortyProbesAndFreesTheMode) {
  struct Case {
    std::string name;
    std::string url;
    int answer;
    std::string target;
  };
  const std::array cases{
      Case{"no answer but 404", record.URL, 404, "/" + session32 + "/state"},
      // The segment runs into "state"; the phone answers only the right path.
      Case{"no final slash", "http://" + phone.address() + "/" + session32, 200, "/" + session32 + "state"},
  };
  for (const auto& [name, url, answer, target] : cases) {
    SCOPED_TRACE(name);
    const std::size_t before = phone.probes().size();
    fs::remove(test::fromUtf8(joinPath(box.path(), "calls")));
    record.URL = url;
    phone.script({}, answer);
    start();
    ASSERT_TRUE(finish());
    auto seen = phone.probes();
    ASSERT_EQ(seen.size() - before, 40u);
    EXPECT_EQ(seen.back().target, target);
    const auto failed = view();
    EXPECT_EQ(failed.status, unreachable);
    EXPECT_EQ(failed.mode, Mode::none);
    EXPECT_EQ(failed.link, "");
    EXPECT_FALSE(failed.closed);
    EXPECT_EQ(deletions(), 1u);
  }
}

TEST_F(Joining, FailureToConnectFreesTheModeWithoutProbing) {
  steer("connect", 1);
  start();
  ASSERT_TRUE(finish());
  EXPECT_TRUE(phone.probes().empty());
  // Refused with the WPA2 profile and then with the WPA3 one: each went at once.
  EXPECT_EQ(deletions(), 2u);
  const auto failed = view();
  EXPECT_EQ(failed.status, netshFailed);
  EXPECT_EQ(failed.mode, Mode::none);
  EXPECT_FALSE(failed.cleanup);
}

// The joining task follows the interface for up to 15 s; a stop meanwhile ends that at once, and
// the profile goes as after any stop.
TEST_F(Joining, AStopWhileTheInterfaceIsFollowedEndsTheWait) {
  setEnvironment("MOVINARA_NETSH_STATES", "WPA2PSK=associating");
  phone.script({}, 404);
  start();
  auto shows = [&] { return std::ranges::count(steps(), "show"); };
  ASSERT_TRUE(test::waitFor([&] { return shows() >= 2; }));
  const auto stopped = std::chrono::steady_clock::now();
  a.stop("Paylaşım kapatıldı");
  ASSERT_TRUE(finish());
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 5s);
  EXPECT_EQ(view().status, "Paylaşım kapatıldı");
  // No WPA3 profile: the WPA2 one was deleted, once.
  const auto seen = withoutRepeats(steps());
  EXPECT_EQ(seen, (std::vector<std::string>{"add", "connect", "show", "delete"}));
  EXPECT_NE(box.read("profile").find("<authentication>WPA2PSK</authentication>"), std::string::npos);
}

TEST_F(Joining, AShareStoppedBeforeTheJoinEndsAtTheFirstCycle) {
  a.stop("Kullanılmadığı için bağlantı kapandı");
  phone.script({}, 200);
  start();
  ASSERT_TRUE(finish());
  EXPECT_EQ(phone.probes().size(), 2u);
  EXPECT_EQ(deletions(), 1u);
  EXPECT_EQ(view().status, linked);
  EXPECT_EQ(view().link, record.URL);
}

TEST_F(Joining, StopAndTheTaskDeleteTheProfileOnceAndTheSecondWaits) {
  // The deletion takes a while, so that whoever comes second finds it running.
  steer("delete", 0, "", "", 400);

  // Stopped while linked: the task sees the stop while the stop's deletion runs, and waits for it.
  phone.script({}, 200);
  start();
  ASSERT_TRUE(test::waitFor([&] { return !view().link.empty(); }));
  std::thread stopper([&] { a.stop("Paylaşım kapatıldı"); });
  ASSERT_TRUE(finish());
  EXPECT_EQ(deletions(), 1u) << "the task ended before the profile was deleted";
  stopper.join();
  EXPECT_EQ(deletions(), 1u);
  EXPECT_EQ(view().status, "Paylaşım kapatıldı");

  // The phone never answers: the task frees the mode, then deletes; a stop meanwhile waits.
  app b;
  test::Workers threads;
  b.executors = threads.executors();
  fs::remove(test::fromUtf8(joinPath(box.path(), "calls")));
  phone.script({}, 404);
  auto task = [this](std::shared_ptr<Share> share) { return join(std::move(share), record, 1ms, limit); };
  ASSERT_EQ(b.claim(Mode::join, connecting, task), Claim::claimed);
  ASSERT_TRUE(test::waitFor([&] { return b.share()->view().mode == Mode::none; }));
  b.stop("Paylaşım kapatıldı");
  EXPECT_EQ(deletions(), 1u) << "stop returned before the profile was deleted";
  b.share()->tasks().join();
  EXPECT_EQ(deletions(), 1u);
}

// The route against a control server, with the stand-in failing to add the profile so that
// every accepted join ends quickly.
class JoinRoute : public Netsh {
protected:
  JoinRoute() {
    a.token = secret();
    a.now = [] { return Clock::time_point(12345s); };
    server = std::make_unique<test::TestServer>(controlSettings(), [this](Exchange& ex) { return control(a, ex); });
    a.origin = "http://" + server->address();
    a.executors = server->executors();
    steer("add", 1);
  }
  ~JoinRoute() override {
    a.share()->tasks().join();
    server.reset();
  }
  ShareState view() { return a.share()->view(); }
  static asio::awaitable<void> nothing(std::shared_ptr<Share>) { co_return; }

  test::Response post(const std::string& body) {
    return test::request(server->address(), http::verb::post, "/" + a.token + "/join", {{"Origin", a.origin}}, body);
  }
  // Waits until the accepted join has failed and freed the mode.
  void awaitFailure() {
    ASSERT_TRUE(test::waitFor([&] { return view().mode == Mode::none; }));
    EXPECT_EQ(view().status, netshFailed);
    // The task has freed the mode as its last use of the state; let it leave before the next
    // request or the end of the test.
    std::this_thread::sleep_for(50ms);
  }

  static std::string body(const std::string& url, const std::string& extra = "") {
    return R"({"kind":"movinara","v":1,"ssid":"Telefon","password":"12345678","url":")" + url + "\"" + extra + "}";
  }

  app a;
  std::unique_ptr<test::TestServer> server;
};

TEST_F(JoinRoute, RefusesBadRecordsEvenWhileAShareIsOpen) {
  const std::string good = "http://192.168.49.1:8080/" + session32 + "/";
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::array cases{
      Case{"", 400, "Geçersiz istek"},
      Case{"{", 400, "Geçersiz istek"},
      Case{body(good, R"(,"extra":1)"), 400, "Geçersiz istek"},
      Case{R"({"kind":"movinara","v":"1"})", 400, "Geçersiz istek"},
      Case{"{}", 400, notMovinara},
      Case{body("http://127.0.0.1:8080/" + session32 + "/"), 400, notMovinara},
      Case{body("http://192.168.49.1:8080/%zz/"), 400, unreadable},
      Case{body("http://192.168.49.1:8080/kisa/"), 400, badSessionAddress},
      Case{body(good), 409, "Bir paylaşım zaten açık"},
  };
  a.share()->addFile(std::make_shared<item>());
  ASSERT_EQ(a.claim(Mode::send, "Geçici ağ hazırlanıyor…", nothing), Claim::claimed);
  for (const auto& [text, status, error] : cases) {
    SCOPED_TRACE(text);
    auto res = post(text);
    EXPECT_EQ(res.result_int(), status);
    EXPECT_EQ(res.body(), R"({"error":")" + error + "\"}\n");
    EXPECT_EQ(view().mode, Mode::send);
    EXPECT_EQ(view().status, "Geçici ağ hazırlanıyor…");
  }
  EXPECT_TRUE(calls().empty());
}

TEST_F(JoinRoute, AcceptsOneJoinAtATimeAndAgainAfterAFailure) {
  const std::string record = body("HTTP://192.168.49.1:8080/" + session32 + "/");
  // The accepted join fails only after the other requests have had ample time to arrive.
  steer("add", 1, "", "", 1500);
  std::vector<int> statuses(4);
  {
    std::vector<std::thread> posts;
    for (auto& status : statuses) posts.emplace_back([&] { status = post(record).result_int(); });
    for (auto& t : posts) t.join();
  }
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{202, 409, 409, 409}));
  awaitFailure();
  EXPECT_EQ(calls().size(), 1u);

  steer("add", 1);
  auto res = post(record);
  EXPECT_EQ(res.result_int(), 202);
  EXPECT_EQ(res.body(), "{\"ok\":true}\n");
  test::expectSecurityHeaders(res);
  awaitFailure();
  EXPECT_EQ(view().last, Clock::time_point(12345s));

  // A share that has ended keeps its mode: no new join.
  ASSERT_EQ(a.claim(Mode::join, connecting, nothing), Claim::claimed);
  a.stop(linkEnded);
  EXPECT_EQ(post(record).result_int(), 409);
}

} // namespace
} // namespace movinara
