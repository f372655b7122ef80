// The temporary network as a Wi-Fi Direct legacy access point, which Windows opens without an
// internet connection (the Mobile Hotspot refuses to start without one). mingw-w64 has no headers
// for the Windows Runtime's Wi-Fi Direct types, so the four interfaces used are declared here.

#include "wifi.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <unknwn.h>
#include <windows.h>

#include <eventtoken.h>
#include <inspectable.h>
#include <roapi.h>
#include <winstring.h>

#include <cstdio>
#include <cwchar>
#include <thread>
#include <vector>

// Outside any unnamed namespace: the compiler must not conclude that no object implements them
// (nothing in this program does) and drop every call through them as unreachable.
namespace movinara::companion::winrt {

struct IPasswordCredential : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Resource(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Resource(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_UserName(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_UserName(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Password(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Password(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE RetrievePassword() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Properties(IInspectable** value) = 0;
};

struct IWiFiDirectLegacySettings : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_IsEnabled(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsEnabled(boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Ssid(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Ssid(HSTRING value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Passphrase(IPasswordCredential** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Passphrase(IPasswordCredential* value) = 0;
};

struct IWiFiDirectAdvertisement : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_InformationElements(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_InformationElements(IInspectable* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ListenStateDiscoverability(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ListenStateDiscoverability(INT32 value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsAutonomousGroupOwnerEnabled(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsAutonomousGroupOwnerEnabled(boolean value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_LegacySettings(IWiFiDirectLegacySettings** value) = 0;
};

struct IWiFiDirectAdvertisementPublisher : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Advertisement(IWiFiDirectAdvertisement** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_StatusChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_StatusChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start() = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
};

} // namespace movinara::companion::winrt

namespace movinara::companion {

namespace {

using namespace std::chrono_literals;
using namespace winrt;

constexpr IID passwordCredentialId{0x6ab18989, 0xc720, 0x41a7, {0xa6, 0xc1, 0xfe, 0xad, 0xb3, 0x63, 0x29, 0xa0}};
constexpr IID publisherId{0xb35a2d1a, 0x9b1f, 0x45d9, {0x92, 0x5a, 0x69, 0x4d, 0x66, 0xdf, 0x68, 0xef}};

// Values of WiFiDirectAdvertisementPublisherStatus.
constexpr INT32 started = 1;
constexpr INT32 stopped = 2;
constexpr INT32 aborted = 3;

constexpr std::string_view notAvailable =
    "Bu Windows sürümü Wi-Fi Direct erişim noktasını desteklemiyor. Windows 10 veya daha yenisi gerekir.";
constexpr std::string_view serviceFailed =
    "Windows'un Wi-Fi Direct hizmeti kullanılamadı. Bilgisayarı yeniden başlatıp yeniden deneyin.";
constexpr std::string_view noAdapter = "Bu bilgisayarda Wi-Fi bağdaştırıcısı bulunamadı.";
constexpr std::string_view notOpened = "Wi-Fi ağı açılamadı. Wi-Fi'nin açık ve uçak modunun kapalı olduğunu "
                                       "denetleyin; Wi-Fi bağdaştırıcınız bu özelliği desteklemiyor olabilir.";
constexpr std::string_view tooSlow = "Wi-Fi ağı zamanında açılamadı. Yeniden deneyin.";
constexpr std::string_view noAddress = "Wi-Fi ağı açıldı ama bilgisayarın bu ağdaki adresi alınamadı. Yeniden deneyin.";

// The reason, with the system's code after it for those who look further.
Error failure(std::string_view reason, HRESULT code) {
  char hex[32];
  std::snprintf(hex, sizeof hex, " (0x%08lX)", static_cast<unsigned long>(code));
  return Error(std::string(reason) + hex);
}

// Holds one reference to an interface.
template <class T> class Ref {
public:
  Ref() = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  ~Ref() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  T* operator->() const { return p_; }
  T* get() const { return p_; }
  T** put() {
    reset();
    return &p_;
  }
  explicit operator bool() const { return p_ != nullptr; }

private:
  T* p_ = nullptr;
};

class String {
public:
  explicit String(std::string_view utf8) {
    std::wstring wide(utf8.size(), L'\0');
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                                static_cast<int>(wide.size()));
    WindowsCreateString(wide.data(), static_cast<UINT32>(n > 0 ? n : 0), &s_);
  }
  String(const String&) = delete;
  String& operator=(const String&) = delete;
  ~String() { WindowsDeleteString(s_); }
  HSTRING get() const { return s_; }

private:
  HSTRING s_ = nullptr;
};

// Activates a runtime class by its name and asks it for the interface.
template <class T> HRESULT activate(std::string_view className, const IID& id, Ref<T>& out) {
  Ref<IInspectable> instance;
  HRESULT hr = RoActivateInstance(String(className).get(), instance.put());
  if (FAILED(hr)) return hr;
  return instance->QueryInterface(id, reinterpret_cast<void**>(out.put()));
}

std::vector<unsigned char> adapterList() {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG result =
        GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_BUFFER_OVERFLOW) break;
    buffer.resize(size);
  }
  return {};
}

template <class F> void forEachAdapter(F&& f) {
  std::vector<unsigned char> buffer = adapterList();
  if (buffer.empty()) return;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) f(*a);
}

bool hasWifiAdapter() {
  bool found = false;
  forEachAdapter([&](const IP_ADAPTER_ADDRESSES& a) { found = found || a.IfType == IF_TYPE_IEEE80211; });
  return found;
}

// The IPv4 address of the Wi-Fi Direct virtual adapter once it is up and its address is not the
// link-local one that stands in until it has its own; empty until then.
std::string accessPointAddress() {
  std::string address;
  forEachAdapter([&](const IP_ADAPTER_ADDRESSES& a) {
    if (!address.empty() || a.OperStatus != IfOperStatusUp || a.Description == nullptr ||
        std::wcsstr(a.Description, L"Wi-Fi Direct") == nullptr) {
      return;
    }
    for (auto* u = a.FirstUnicastAddress; u != nullptr && address.empty(); u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const auto* b = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
      if (b[0] == 169 && b[1] == 254) continue;
      address =
          std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
    }
  });
  return address;
}

class WifiDirectNetwork final : public Network {
public:
  std::string open(const Credentials& credentials, Clock::time_point deadline, Error& error) override {
    HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
    if (FAILED(hr)) {
      error = failure(serviceFailed, hr);
      return {};
    }
    std::string address = start(credentials, deadline, error);
    if (error) end();
    return address;
  }

  void close() override { end(); }

private:
  std::string start(const Credentials& credentials, Clock::time_point deadline, Error& error) {
    HRESULT hr = activate("Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher", publisherId, publisher_);
    if (FAILED(hr)) {
      error = hr == REGDB_E_CLASSNOTREG ? Error(std::string(notAvailable)) : failure(serviceFailed, hr);
      return {};
    }
    Ref<IPasswordCredential> passphrase;
    hr = activate("Windows.Security.Credentials.PasswordCredential", passwordCredentialId, passphrase);
    Ref<IWiFiDirectAdvertisement> advertisement;
    Ref<IWiFiDirectLegacySettings> legacy;
    if (SUCCEEDED(hr)) hr = passphrase->put_Password(String(credentials.password).get());
    if (SUCCEEDED(hr)) hr = publisher_->get_Advertisement(advertisement.put());
    if (SUCCEEDED(hr)) hr = advertisement->get_LegacySettings(legacy.put());
    if (SUCCEEDED(hr)) hr = legacy->put_IsEnabled(true);
    if (SUCCEEDED(hr)) hr = legacy->put_Ssid(String(credentials.ssid).get());
    if (SUCCEEDED(hr)) hr = legacy->put_Passphrase(passphrase.get());
    if (FAILED(hr)) {
      error = failure(serviceFailed, hr);
      return {};
    }
    hr = publisher_->Start();
    if (FAILED(hr)) {
      error = failure(notOpened, hr);
      return {};
    }

    INT32 status = 0;
    while (SUCCEEDED(publisher_->get_Status(&status)) && status != started && status != stopped && status != aborted) {
      if (Clock::now() > deadline) {
        error = Error(std::string(tooSlow));
        return {};
      }
      std::this_thread::sleep_for(50ms);
    }
    if (status != started) {
      error = Error(std::string(hasWifiAdapter() ? notOpened : noAdapter));
      return {};
    }

    // Windows gives the adapter its address a moment after the access point has started.
    for (;;) {
      if (std::string address = accessPointAddress(); !address.empty()) return address;
      if (Clock::now() > deadline) {
        error = Error(std::string(noAddress));
        return {};
      }
      std::this_thread::sleep_for(250ms);
    }
  }

  void end() {
    if (publisher_) publisher_->Stop();
    publisher_.reset();
    RoUninitialize();
  }

  Ref<IWiFiDirectAdvertisementPublisher> publisher_;
};

} // namespace

std::unique_ptr<Network> systemNetwork() { return std::make_unique<WifiDirectNetwork>(); }

std::size_t readStandardInput(std::span<char> out) {
  DWORD n = 0;
  if (!ReadFile(GetStdHandle(STD_INPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &n, nullptr)) return 0;
  return n;
}

void writeStandardOutput(std::string_view bytes) {
  HANDLE output = GetStdHandle(STD_OUTPUT_HANDLE);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (!WriteFile(output, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) || n == 0) return;
    bytes.remove_prefix(n);
  }
}

} // namespace movinara::companion
