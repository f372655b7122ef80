// The companion's Windows network against a stand-in for the Windows Runtime classes that it uses
// (winrt-stand-in.dll beside this test, registered for the test's run in the registry that wine's
// runtime activation reads). The stand-in logs each call; the test steers it through the
// environment. Wine has no adapter that comes up for an access point, so the tests that open the
// network add one to the adapter list.

#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "protocol.h"
#include "support.h"
#include "wifi_direct.h"
#include "winrt.h"

#include <windows.h>

#include <roapi.h>
#include <winstring.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

namespace movinara::companion {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

const Credentials credentials{"Movinara-abc123", "0123456789abcdef"};
const std::string request = R"({"password":"0123456789abcdef","ssid":"Movinara-abc123"})"
                            "\n";

const std::string checks = "Wi-Fi açık mı, Mobil etkin nokta kapalı mı, Wi-Fi bağdaştırıcısı Wi-Fi Direct'i "
                           "destekliyor mu (netsh wlan show wirelesscapabilities gösterir), denetleyin.";

// What every run logs up to Start.
const Lines prepared{
    "activated Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher",
    "activated Windows.Security.Credentials.PasswordCredential",
    "PasswordCredential.Password = 0123456789abcdef",
    "Advertisement.IsAutonomousGroupOwnerEnabled = true",
    "LegacySettings.IsEnabled = true",
    "LegacySettings.Ssid = Movinara-abc123",
    "LegacySettings.Passphrase = PasswordCredential with Password 0123456789abcdef",
    "StatusChanged added, agile, handler references 2",
    "Start",
};

// What a run logs once the publisher has started: the connection listener comes up.
const Lines listening{
    "StatusChanged raised: Started, error 0",
    "activated Windows.Devices.WiFiDirect.WiFiDirectConnectionListener",
    "ConnectionRequested added, agile, handler references 2",
};

// What a run whose listener came up logs at its end, first.
const Lines unlistened{
    "ConnectionRequested removed, handler references left 0",
    "ConnectionListener released",
};

// What every run logs at its end: the handler goes first, then the publisher stops, and every
// object is released.
const Lines ended{
    "StatusChanged removed, handler references left 1",
    "Stop",
    "Publisher released",
    "Advertisement released",
    "LegacySettings released",
    "PasswordCredential released",
};

Lines joined(std::initializer_list<Lines> parts) {
  Lines all;
  for (const Lines& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::wstring wide(const std::string& text) {
  std::wstring out(text.size(), L'\0');
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(),
                              static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n > 0 ? n : 0));
  return out;
}

// The stand-in registered as the provider of both classes, as long as the object lives.
class Registration {
public:
  explicit Registration(const std::wstring& dll) {
    for (const char* name :
         {winrt::publisherClass, winrt::passwordCredentialClass, winrt::listenerClass, winrt::deviceClass}) {
      std::wstring key = root + wide(name);
      HKEY handle = nullptr;
      LSTATUS status =
          RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr);
      EXPECT_EQ(status, ERROR_SUCCESS);
      if (status != ERROR_SUCCESS) continue;
      keys_.push_back(key);
      status = RegSetValueExW(handle, L"DllPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(dll.c_str()),
                              static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t)));
      EXPECT_EQ(status, ERROR_SUCCESS);
      RegCloseKey(handle);
    }
  }
  ~Registration() {
    for (const std::wstring& key : keys_) RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

private:
  static constexpr const wchar_t* root = L"Software\\Microsoft\\WindowsRuntime\\ActivatableClassId\\";
  std::vector<std::wstring> keys_;
};

// A Wi-Fi adapter on a home network, which wine does not have, and the access point's adapter as
// Windows would list it once the publisher has started.
const Adapter home{0x47000000000001ull, ieee80211, true, {"192.168.1.23"}, "Intel(R) Wi-Fi 6 AX201 160MHz"};
const Adapter accessPoint{
    0x47000000000002ull, ieee80211, true, {"192.168.137.1"}, "Microsoft Wi-Fi Direct Sanal Bağdaştırıcısı #2"};

const std::string notOpened = "Wi-Fi ağı açılamadı. " + checks;

class WifiDirect : public ::testing::Test {
protected:
  WifiDirect()
      : dll(wide(joinPath(programFolder().value_or("."), "winrt-stand-in.dll"))), registration(dll),
        module(LoadLibraryW(dll.c_str())) {
    setEnvironment("MOVINARA_WINRT_LOG", joinPath(box.path(), "log"));
  }
  ~WifiDirect() override {
    setEnvironment("MOVINARA_WINRT_LOG", "");
    setEnvironment("MOVINARA_WINRT_PUBLISHER", "");
    setEnvironment("MOVINARA_WINRT_LISTENER", "");
    if (module) FreeLibrary(module);
  }

  void behave(const std::string& behaviour) { setEnvironment("MOVINARA_WINRT_PUBLISHER", behaviour); }

  Lines log() const {
    Lines lines;
    std::istringstream in(fs::exists(test::fromUtf8(joinPath(box.path(), "log"))) ? box.read("log") : "");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  template <class Function> Function exported(const char* name) const {
    return module ? reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
  }

  // The stand-in's objects that are still alive.
  int alive() const {
    auto count = exported<int(WINAPI*)()>("StandInAlive");
    return count ? count() : -1;
  }

  // A phone's request to connect, told by every live connection listener of the stand-in.
  void askToConnect(const std::string& device) {
    auto call = exported<void(WINAPI*)(const wchar_t*)>("StandInRequest");
    ASSERT_NE(call, nullptr);
    call(wide(device).c_str());
  }

  bool logged(const std::string& line) const {
    Lines lines = log();
    return std::ranges::find(lines, line) != lines.end();
  }

  // Tells every live publisher of the stand-in that its status changed.
  void raise(INT32 status, INT32 error) {
    auto call = exported<void(WINAPI*)(INT32, INT32)>("StandInRaise");
    ASSERT_NE(call, nullptr);
    call(status, error);
  }

  // The system's adapters with a Wi-Fi adapter, and after the first listing (the one before the
  // start) the access point's as well, until it is taken away.
  std::unique_ptr<Network> network() {
    return wifiDirectNetwork([this] {
      std::vector<Adapter> list = systemAdapters();
      list.push_back(home);
      if (listings++ > 0 && !apGone) list.push_back(accessPoint);
      return list;
    });
  }

  test::Sandbox box;
  std::wstring dll;
  Registration registration;
  HMODULE module;
  std::atomic<int> listings = 0;
  std::atomic<bool> apGone = false;
};

// The vtable slot of a virtual member as GCC's ABI encodes a pointer to it: its byte offset in the
// vtable plus one.
template <class Member, class Of> int declaredSlot(Member Of::*member) {
  struct {
    std::uintptr_t pointer;
    std::ptrdiff_t adjustment;
  } raw{};
  static_assert(sizeof raw == sizeof member);
  std::memcpy(&raw, &member, sizeof raw);
  return (raw.pointer & 1) != 0 ? static_cast<int>((raw.pointer - 1) / sizeof(void*)) : -1;
}

// winrt.h declares each member at the slot that the companion's table gives it (the table itself
// is compared with the stand-in's natively).
TEST(WinrtDeclarations, FollowTheCompanionsTable) {
  using namespace winrt;
  struct Declared {
    std::size_t of;
    std::string_view member;
    int slot;
  };
#define MEMBER(of, Interface, name)                                                                                    \
  Declared { of, #name, declaredSlot(&Interface::name) }
  const Declared declared[] = {
      MEMBER(0, IPasswordCredential, get_Resource),
      MEMBER(0, IPasswordCredential, put_Resource),
      MEMBER(0, IPasswordCredential, get_UserName),
      MEMBER(0, IPasswordCredential, put_UserName),
      MEMBER(0, IPasswordCredential, get_Password),
      MEMBER(0, IPasswordCredential, put_Password),
      MEMBER(0, IPasswordCredential, RetrievePassword),
      MEMBER(0, IPasswordCredential, get_Properties),
      MEMBER(1, IWiFiDirectLegacySettings, get_IsEnabled),
      MEMBER(1, IWiFiDirectLegacySettings, put_IsEnabled),
      MEMBER(1, IWiFiDirectLegacySettings, get_Ssid),
      MEMBER(1, IWiFiDirectLegacySettings, put_Ssid),
      MEMBER(1, IWiFiDirectLegacySettings, get_Passphrase),
      MEMBER(1, IWiFiDirectLegacySettings, put_Passphrase),
      MEMBER(2, IWiFiDirectAdvertisement, get_InformationElements),
      MEMBER(2, IWiFiDirectAdvertisement, put_InformationElements),
      MEMBER(2, IWiFiDirectAdvertisement, get_ListenStateDiscoverability),
      MEMBER(2, IWiFiDirectAdvertisement, put_ListenStateDiscoverability),
      MEMBER(2, IWiFiDirectAdvertisement, get_IsAutonomousGroupOwnerEnabled),
      MEMBER(2, IWiFiDirectAdvertisement, put_IsAutonomousGroupOwnerEnabled),
      MEMBER(2, IWiFiDirectAdvertisement, get_LegacySettings),
      MEMBER(3, IStatusChangedEventArgs, get_Status),
      MEMBER(3, IStatusChangedEventArgs, get_Error),
      MEMBER(4, IStatusChangedHandler, Invoke),
      MEMBER(5, IWiFiDirectAdvertisementPublisher, get_Advertisement),
      MEMBER(5, IWiFiDirectAdvertisementPublisher, get_Status),
      MEMBER(5, IWiFiDirectAdvertisementPublisher, add_StatusChanged),
      MEMBER(5, IWiFiDirectAdvertisementPublisher, remove_StatusChanged),
      MEMBER(5, IWiFiDirectAdvertisementPublisher, Start),
      MEMBER(5, IWiFiDirectAdvertisementPublisher, Stop),
      MEMBER(6, IWiFiDirectConnectionListener, add_ConnectionRequested),
      MEMBER(6, IWiFiDirectConnectionListener, remove_ConnectionRequested),
      MEMBER(7, IWiFiDirectConnectionRequestedEventArgs, GetConnectionRequest),
      MEMBER(8, IConnectionRequestedHandler, Invoke),
      MEMBER(9, IWiFiDirectConnectionRequest, get_DeviceInformation),
      MEMBER(10, IDeviceInformation, get_Id),
      MEMBER(10, IDeviceInformation, get_Name),
      MEMBER(10, IDeviceInformation, get_IsEnabled),
      MEMBER(10, IDeviceInformation, get_IsDefault),
      MEMBER(10, IDeviceInformation, get_EnclosureLocation),
      MEMBER(10, IDeviceInformation, get_Properties),
      MEMBER(10, IDeviceInformation, Update),
      MEMBER(10, IDeviceInformation, GetThumbnailAsync),
      MEMBER(10, IDeviceInformation, GetGlyphThumbnailAsync),
      MEMBER(11, IWiFiDirectDeviceStatics, GetDeviceSelector),
      MEMBER(11, IWiFiDirectDeviceStatics, FromIdAsync),
      MEMBER(12, IWiFiDirectDevice, get_ConnectionStatus),
      MEMBER(12, IWiFiDirectDevice, get_DeviceId),
      MEMBER(12, IWiFiDirectDevice, add_ConnectionStatusChanged),
      MEMBER(12, IWiFiDirectDevice, remove_ConnectionStatusChanged),
      MEMBER(12, IWiFiDirectDevice, GetConnectionEndpointPairs),
      MEMBER(13, IDeviceOperation, put_Completed),
      MEMBER(13, IDeviceOperation, get_Completed),
      MEMBER(13, IDeviceOperation, GetResults),
      MEMBER(14, IDeviceCompletedHandler, Invoke),
  };
#undef MEMBER
  std::size_t listed = 0;
  for (const auto& i : table::interfaces) listed += i.members.size();
  EXPECT_EQ(listed, std::size(declared));
  for (const Declared& d : declared) {
    SCOPED_TRACE(d.member);
    EXPECT_EQ(d.slot, table::slotOf(table::interfaces[d.of], d.member)) << table::interfaces[d.of].name;
  }
}

// A StatusChanged handler that answers to one interface ID besides IUnknown and IAgileObject.
class Answering final : public winrt::IStatusChangedHandler {
public:
  explicit Answering(const IID& id) : id_(id) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (id == __uuidof(IUnknown) || id == id_ || id == winrt::agileObjectId) {
      *out = static_cast<winrt::IStatusChangedHandler*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  ULONG STDMETHODCALLTYPE Release() override { return --references; }
  HRESULT STDMETHODCALLTYPE Invoke(winrt::IWiFiDirectAdvertisementPublisher*,
                                   winrt::IStatusChangedEventArgs*) override {
    return S_OK;
  }
  std::atomic<ULONG> references = 1;

private:
  IID id_;
};

// The stand-in asks a handler for the delegate's ID as Windows derives it, and refuses one that
// does not answer it, as Windows does: the handler of the ID with bytes 4 and 5 of its last group
// swapped never hears of the publisher.
TEST_F(WifiDirect, ThePublisherTakesOnlyAHandlerThatAnswersTheDelegatesId) {
  ASSERT_NE(module, nullptr);
  ASSERT_TRUE(SUCCEEDED(RoInitialize(RO_INIT_MULTITHREADED)));
  {
    HSTRING name = nullptr;
    const std::wstring className = wide(winrt::publisherClass);
    ASSERT_TRUE(SUCCEEDED(WindowsCreateString(className.c_str(), static_cast<UINT32>(className.size()), &name)));
    IInspectable* instance = nullptr;
    HRESULT hr = RoActivateInstance(name, &instance);
    WindowsDeleteString(name);
    ASSERT_TRUE(SUCCEEDED(hr));
    winrt::IWiFiDirectAdvertisementPublisher* publisher = nullptr;
    ASSERT_TRUE(SUCCEEDED(instance->QueryInterface(winrt::publisherId, reinterpret_cast<void**>(&publisher))));
    instance->Release();

    const IID swapped{0xde73cba7, 0x370d, 0x550c, {0xb2, 0x3a, 0x53, 0xdd, 0x4b, 0x0e, 0x48, 0x0d}};
    for (const auto& [id, taken] : {std::pair{winrt::statusChangedHandlerId, true}, std::pair{swapped, false}}) {
      SCOPED_TRACE(taken ? "derived" : "swapped");
      Answering handler(id);
      EventRegistrationToken token{};
      hr = publisher->add_StatusChanged(&handler, &token);
      EXPECT_EQ(SUCCEEDED(hr), taken);
      if (SUCCEEDED(hr)) {
        EXPECT_TRUE(SUCCEEDED(publisher->remove_StatusChanged(token)));
      }
      EXPECT_EQ(handler.references, 1u);
    }
    publisher->Release();
  }
  RoUninitialize();
  EXPECT_EQ(log(), (Lines{"activated Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher",
                          "StatusChanged added, agile, handler references 2",
                          "StatusChanged removed, handler references left 1",
                          "StatusChanged handler refused: it does not answer its interface", "Publisher released",
                          "Advertisement released", "LegacySettings released"}));
  EXPECT_EQ(alive(), 0);
}

TEST_F(WifiDirect, OpensAnAutonomousGroupOwnerWithTheLegacySettingsAndClosesEverything) {
  behave("start");
  ASSERT_NE(module, nullptr);
  auto net = network();
  Error error;
  EXPECT_EQ(net->open(credentials, Clock::now() + 20s, error), "192.168.137.1");
  ASSERT_FALSE(error) << error.message();
  EXPECT_EQ(log(), joined({prepared, listening}));
  EXPECT_TRUE(net->up());

  net->close();
  EXPECT_EQ(log(), joined({prepared, listening, unlistened, ended}));
  EXPECT_EQ(alive(), 0);
}

// Each phone that asks to connect is accepted, as Windows' own sample of a legacy access point
// does, and its device held until the network closes; a request that fails on the way (the call,
// the operation, its result) ends nothing, neither the network nor the devices already held.
TEST_F(WifiDirect, AcceptsEachConnectionRequestAndHoldsItsDeviceUntilTheNetworkCloses) {
  behave("start");
  auto net = network();
  Error error;
  ASSERT_EQ(net->open(credentials, Clock::now() + 20s, error), "192.168.137.1") << error.message();
  const std::array requests{
      std::pair{"phone-1", Lines{"FromIdAsync phone-1 completed", "WiFiDirectDevice phone-1 given"}},
      std::pair{"refused-call", Lines{}},
      std::pair{"refused-async", Lines{"FromIdAsync refused-async failed"}},
      std::pair{"refused-results", Lines{"FromIdAsync refused-results completed"}},
      std::pair{"phone-2", Lines{"FromIdAsync phone-2 completed", "WiFiDirectDevice phone-2 given"}},
  };
  Lines expected = joined({prepared, listening});
  for (const auto& [device, outcome] : requests) {
    SCOPED_TRACE(device);
    askToConnect(device);
    expected.push_back("ConnectionRequested raised: " + std::string(device));
    expected.push_back("FromIdAsync " + std::string(device));
    expected.insert(expected.end(), outcome.begin(), outcome.end());
    EXPECT_TRUE(test::waitFor([&] { return logged(expected.back()); }));
    EXPECT_TRUE(net->up());
  }
  EXPECT_TRUE(test::waitFor([&] { return log().size() == expected.size(); }));
  EXPECT_EQ(log(), expected);

  net->close();
  EXPECT_EQ(
      log(),
      joined(
          {expected, unlistened, {"WiFiDirectDevice phone-1 released", "WiFiDirectDevice phone-2 released"}, ended}));
  EXPECT_EQ(alive(), 0);
}

// Without a connection listener the network still opens, for the phones that the system lets in
// without asking.
TEST_F(WifiDirect, OpensWithoutAConnectionListener) {
  behave("start");
  setEnvironment("MOVINARA_WINRT_LISTENER", "none");
  auto net = network();
  Error error;
  EXPECT_EQ(net->open(credentials, Clock::now() + 20s, error), "192.168.137.1");
  EXPECT_FALSE(error) << error.message();
  EXPECT_TRUE(net->up());
  net->close();
  EXPECT_EQ(log(), joined({prepared, {"StatusChanged raised: Started, error 0"}, ended}));
  EXPECT_EQ(alive(), 0);
}

TEST_F(WifiDirect, IsNoLongerUpWhenThePublisherAbortsOrTheAdapterGoes) {
  for (bool byStatus : {true, false}) {
    SCOPED_TRACE(byStatus ? "status" : "adapter");
    fs::remove(test::fromUtf8(joinPath(box.path(), "log")));
    listings = 0;
    apGone = false;
    behave("start");
    auto net = network();
    Error error;
    ASSERT_EQ(net->open(credentials, Clock::now() + 20s, error), "192.168.137.1") << error.message();
    ASSERT_TRUE(net->up());
    if (byStatus) raise(winrt::aborted, winrt::radioNotAvailable);
    else apGone = true;
    EXPECT_TRUE(test::waitFor([&] { return !net->up(); }));
    net->close();
    Lines expected = joined({prepared, listening});
    if (byStatus) expected.push_back("StatusChanged raised: Aborted, error 1");
    EXPECT_EQ(log(), joined({expected, unlistened, ended}));
    EXPECT_EQ(alive(), 0);
  }
}

TEST_F(WifiDirect, AnAbortWithoutAReasonSaysWhatToCheck) {
  behave("abort 0");
  auto net = network();
  Error error;
  EXPECT_EQ(net->open(credentials, Clock::now() + 20s, error), "");
  EXPECT_EQ(error.message(), notOpened);
  EXPECT_EQ(log(), joined({prepared, {"StatusChanged raised: Aborted, error 0"}, ended}));
  EXPECT_EQ(alive(), 0);
}

// serve over the system's own adapters, where no access point comes up, with a short limit.
TEST_F(WifiDirect, GivesUpInTimeWithWhatToCheck) {
  const std::array cases{
      std::pair{"never", "Wi-Fi ağı zamanında açılamadı. " + checks},
      std::pair{"start", "Wi-Fi ağı açıldı ama bilgisayarın bu ağdaki adresi alınamadı. " + checks},
  };
  for (const auto& [behaviour, reason] : cases) {
    SCOPED_TRACE(behaviour);
    fs::remove(test::fromUtf8(joinPath(box.path(), "log")));
    behave(behaviour);
    std::string input = request, output;
    auto net = systemNetwork();
    auto started = Clock::now();
    Ending ending = serve(
        *net,
        [&](std::span<char> out) {
          std::size_t n = std::min(out.size(), input.size());
          std::copy_n(input.begin(), n, out.begin());
          input.erase(0, n);
          return n;
        },
        [&](std::string_view bytes) { output += bytes; }, 1500ms);
    EXPECT_LT(Clock::now() - started, 10s);
    EXPECT_EQ(ending, Ending::inputEnded);
    EXPECT_EQ(output, "{\"error\":\"" + reason + "\",\"ok\":false}\n");
    bool opened = std::string(behaviour) == "start";
    EXPECT_EQ(log(), opened ? joined({prepared, listening, unlistened, ended}) : joined({prepared, ended}));
    EXPECT_EQ(alive(), 0);
  }
}

// The shipped companion, run as the program runs it, for each reason that the publisher gives.
TEST_F(WifiDirect, TheCompanionGivesEachReasonOfAnAbortAndEndsCleanly) {
  const std::string companion = joinPath(programFolder().value_or(".") + "\\..", "Hotspot.exe");
  // Wine lists no Wi-Fi adapter, so the abort without a reason is put down to there being none.
  const bool wifi = std::ranges::any_of(systemAdapters(), [](const Adapter& a) { return a.type == ieee80211; });
  const std::array cases{
      std::pair{0, wifi ? notOpened : std::string("Bu bilgisayarda Wi-Fi bağdaştırıcısı bulunamadı.")},
      std::pair{1, std::string("Wi-Fi kapalı ya da uçak modu açık. Wi-Fi'yi açın, uçak modunu kapatın ve yeniden "
                               "deneyin.")},
      std::pair{2, std::string("Wi-Fi başka bir paylaşılan ağ için kullanılıyor; Windows'un Mobil etkin noktası bu "
                               "ağla aynı anda çalışamaz. Mobil etkin noktayı kapatıp yeniden deneyin.")},
  };
  for (const auto& [code, reason] : cases) {
    SCOPED_TRACE(code);
    fs::remove(test::fromUtf8(joinPath(box.path(), "log")));
    behave("abort " + std::to_string(code));
    Error error;
    auto process = startPipedProgram(companion, error);
    ASSERT_TRUE(process) << error.message();
    ASSERT_FALSE(process->writeInput(request));
    std::string reply;
    char buffer[512];
    while (reply.find('\n') == std::string::npos) {
      std::size_t n = process->readOutput(buffer, error);
      if (n == 0) break;
      reply.append(buffer, n);
    }
    EXPECT_EQ(reply, "{\"error\":\"" + reason + "\",\"ok\":false}\n");
    process->closeInput();
    EXPECT_EQ(process->wait(), 0);
    EXPECT_EQ(log(), joined({prepared,
                             {"StatusChanged raised: Aborted, error " + std::to_string(code)},
                             ended,
                             {"unloaded, objects alive 0"}}));
  }
}

} // namespace
} // namespace movinara::companion
