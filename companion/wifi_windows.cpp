// The temporary network as a Wi-Fi Direct legacy access point, which Windows opens without an
// internet connection (the Mobile Hotspot refuses to start without one).

#include "wifi_direct.h"
#include "winrt.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>

#include <roapi.h>
#include <winstring.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>

namespace movinara::companion {

namespace {

using namespace std::chrono_literals;
using namespace winrt;

constexpr std::string_view notAvailable =
    "Bu Windows sürümü Wi-Fi Direct erişim noktasını desteklemiyor. Windows 10 veya daha yenisi gerekir.";
constexpr std::string_view serviceFailed =
    "Windows'un Wi-Fi Direct hizmeti kullanılamadı. Bilgisayarı yeniden başlatıp yeniden deneyin.";
constexpr std::string_view noAdapter = "Bu bilgisayarda Wi-Fi bağdaştırıcısı bulunamadı.";
constexpr std::string_view radioOff = "Wi-Fi kapalı ya da uçak modu açık. Wi-Fi'yi açın, uçak modunu kapatın ve "
                                      "yeniden deneyin.";
constexpr std::string_view inUse = "Wi-Fi başka bir paylaşılan ağ için kullanılıyor; Windows'un Mobil etkin noktası "
                                   "bu ağla aynı anda çalışamaz. Mobil etkin noktayı kapatıp yeniden deneyin.";
// What the user can check when Windows gives no reason of its own.
constexpr std::string_view checks = "Wi-Fi açık mı, Mobil etkin nokta kapalı mı, Wi-Fi bağdaştırıcısı Wi-Fi Direct'i "
                                    "destekliyor mu (netsh wlan show wirelesscapabilities gösterir), denetleyin.";
constexpr std::string_view notOpened = "Wi-Fi ağı açılamadı.";
constexpr std::string_view tooSlow = "Wi-Fi ağı zamanında açılamadı.";
constexpr std::string_view noAddress = "Wi-Fi ağı açıldı ama bilgisayarın bu ağdaki adresi alınamadı.";

Error reason(std::string_view text) { return Error(std::string(text)); }

Error withChecks(std::string_view what) { return Error(std::string(what) + " " + std::string(checks)); }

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
  // Takes over a reference that the caller holds.
  void attach(T* p) {
    reset();
    p_ = p;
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

std::string utf8(const wchar_t* wide) {
  if (wide == nullptr || *wide == 0) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string text(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, text.data(), n, nullptr, nullptr);
  text.pop_back();
  return text;
}

// Activates a runtime class by its name and asks it for the interface.
template <class T> HRESULT activate(std::string_view className, const IID& id, Ref<T>& out) {
  Ref<IInspectable> instance;
  HRESULT hr = RoActivateInstance(String(className).get(), instance.put());
  if (FAILED(hr)) return hr;
  return instance->QueryInterface(id, reinterpret_cast<void**>(out.put()));
}

// What the publisher's StatusChanged event said last.
struct Report {
  INT32 status = created;
  INT32 error = success;
};

// A delegate object of ours (an event handler, an operation's completion): the runtime holds it
// while it is registered and calls it on threads of its own, so it is agile and counts its
// references atomically. It answers to the ID that Windows derives for its delegate type.
template <class Interface> class Delegate : public Interface {
public:
  explicit Delegate(const IID& id) : id_(id) {}
  Delegate(const Delegate&) = delete;
  Delegate& operator=(const Delegate&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (id == __uuidof(IUnknown) || id == id_ || id == agileObjectId) {
      *out = static_cast<Interface*>(this);
      this->AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

protected:
  virtual ~Delegate() = default;

private:
  std::atomic<ULONG> references_ = 1;
  IID id_;
};

// The StatusChanged handler.
class StatusHandler final : public Delegate<IStatusChangedHandler> {
public:
  StatusHandler() : Delegate(statusChangedHandlerId) {}

  HRESULT STDMETHODCALLTYPE Invoke(IWiFiDirectAdvertisementPublisher*, IStatusChangedEventArgs* args) override {
    Report report;
    if (args == nullptr || FAILED(args->get_Status(&report.status))) return S_OK;
    if (FAILED(args->get_Error(&report.error))) report.error = success;
    {
      std::lock_guard lock(m_);
      report_ = report;
    }
    changed_.notify_all();
    return S_OK;
  }

  // Takes a status that was learnt otherwise, unless an event has told of a change from `from`
  // meanwhile; gives the report that holds then.
  Report settle(INT32 from, const Report& report) {
    std::lock_guard lock(m_);
    if (report_.status == from) report_ = report;
    return report_;
  }

  Report report() {
    std::lock_guard lock(m_);
    return report_;
  }
  // The report once the status is no longer `from`, or the last one at the time given.
  Report wait(INT32 from, Clock::time_point until) {
    std::unique_lock lock(m_);
    changed_.wait_until(lock, until, [&] { return report_.status != from; });
    return report_;
  }

private:
  std::mutex m_;
  std::condition_variable changed_;
  Report report_;
};

// The Wi-Fi Direct devices of the phones whose requests to connect were accepted, held until the
// network closes: the access point lets a device in while its WiFiDirectDevice lives.
class Peers {
public:
  void hold(IWiFiDirectDevice* device) {
    {
      std::lock_guard lock(m_);
      if (!closed_) {
        devices_.push_back(device);
        return;
      }
    }
    device->Release();
  }
  // Lets every device go, and any that is accepted from now on as soon as it comes.
  void close() {
    std::vector<IWiFiDirectDevice*> devices;
    {
      std::lock_guard lock(m_);
      closed_ = true;
      devices.swap(devices_);
    }
    for (IWiFiDirectDevice* device : devices) device->Release();
  }

private:
  std::mutex m_;
  std::vector<IWiFiDirectDevice*> devices_;
  bool closed_ = false;
};

// The end of FromIdAsync for one request: the device, once Windows has made it.
class DeviceCompletion final : public Delegate<IDeviceCompletedHandler> {
public:
  explicit DeviceCompletion(std::shared_ptr<Peers> peers)
      : Delegate(deviceCompletedHandlerId), peers_(std::move(peers)) {}

  HRESULT STDMETHODCALLTYPE Invoke(IDeviceOperation* operation, INT32 status) override {
    IWiFiDirectDevice* device = nullptr;
    if (operation != nullptr && status == asyncCompleted && SUCCEEDED(operation->GetResults(&device)) &&
        device != nullptr)
      peers_->hold(device);
    return S_OK;
  }

private:
  std::shared_ptr<Peers> peers_;
};

// The ConnectionRequested handler: accepts every request, as Windows' own sample of a legacy access
// point does, by making the requesting device a WiFiDirectDevice. A request that fails on the way is
// left unanswered; the network and the phones already on it are not touched.
class ConnectionHandler final : public Delegate<IConnectionRequestedHandler> {
public:
  ConnectionHandler(IWiFiDirectDeviceStatics* devices, std::shared_ptr<Peers> peers)
      : Delegate(connectionRequestedHandlerId), devices_(devices), peers_(std::move(peers)) {
    devices_->AddRef();
  }

  HRESULT STDMETHODCALLTYPE Invoke(IWiFiDirectConnectionListener*,
                                   IWiFiDirectConnectionRequestedEventArgs* args) override {
    Ref<IWiFiDirectConnectionRequest> request;
    Ref<IDeviceInformation> information;
    if (args == nullptr || FAILED(args->GetConnectionRequest(request.put())) || !request ||
        FAILED(request->get_DeviceInformation(information.put())) || !information)
      return S_OK;
    HSTRING id = nullptr;
    if (FAILED(information->get_Id(&id))) return S_OK;
    Ref<IDeviceOperation> operation;
    HRESULT hr = devices_->FromIdAsync(id, operation.put());
    WindowsDeleteString(id);
    if (FAILED(hr) || !operation) return S_OK;
    Ref<DeviceCompletion> completion;
    completion.attach(new DeviceCompletion(peers_));
    operation->put_Completed(completion.get());
    return S_OK;
  }

private:
  ~ConnectionHandler() override { devices_->Release(); }

  IWiFiDirectDeviceStatics* devices_;
  std::shared_ptr<Peers> peers_;
};

std::vector<unsigned char> adapterBuffer() {
  std::vector<unsigned char> buffer(16 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG result =
        GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                             nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    if (result == NO_ERROR) return buffer;
    if (result != ERROR_BUFFER_OVERFLOW) break;
    buffer.resize(size);
  }
  return {};
}

class WifiDirectNetwork final : public Network {
public:
  explicit WifiDirectNetwork(AdapterList adapters) : adapters_(std::move(adapters)) {}

  std::string open(const Credentials& credentials, Clock::time_point deadline, Error& error) override {
    HRESULT hr = RoInitialize(RO_INIT_MULTITHREADED);
    if (FAILED(hr)) {
      error = failure(serviceFailed, hr);
      return {};
    }
    initialised_ = true;
    std::string address = start(credentials, deadline, error);
    if (error) end();
    return address;
  }

  bool up() override {
    return changedFrom(started, Clock::now()).status == started && stillUp(adapters_(), accessPoint_);
  }

  void close() override { end(); }

private:
  std::string start(const Credentials& credentials, Clock::time_point deadline, Error& error) {
    peers_ = std::make_shared<Peers>();
    HRESULT hr = activate(publisherClass, publisherId, publisher_);
    if (FAILED(hr)) {
      error = hr == REGDB_E_CLASSNOTREG ? reason(notAvailable) : failure(serviceFailed, hr);
      return {};
    }
    Ref<IPasswordCredential> passphrase;
    hr = activate(passwordCredentialClass, passwordCredentialId, passphrase);
    Ref<IWiFiDirectAdvertisement> advertisement;
    Ref<IWiFiDirectLegacySettings> legacy;
    if (SUCCEEDED(hr)) hr = passphrase->put_Password(String(credentials.password).get());
    if (SUCCEEDED(hr)) hr = publisher_->get_Advertisement(advertisement.put());
    // The legacy settings take effect only on an advertisement that forms its own group.
    if (SUCCEEDED(hr)) hr = advertisement->put_IsAutonomousGroupOwnerEnabled(true);
    if (SUCCEEDED(hr)) hr = advertisement->get_LegacySettings(legacy.put());
    if (SUCCEEDED(hr)) hr = legacy->put_IsEnabled(true);
    if (SUCCEEDED(hr)) hr = legacy->put_Ssid(String(credentials.ssid).get());
    if (SUCCEEDED(hr)) hr = legacy->put_Passphrase(passphrase.get());
    if (SUCCEEDED(hr)) {
      handler_.attach(new StatusHandler);
      hr = publisher_->add_StatusChanged(handler_.get(), &token_);
      registered_ = SUCCEEDED(hr);
    }
    if (FAILED(hr)) {
      error = failure(serviceFailed, hr);
      return {};
    }

    // The access point is the adapter that comes up after the start, or one that was up and
    // went down on the way.
    std::vector<Adapter> before = adapters_();
    AccessPointSearch search(before);
    startCalled_ = true;
    hr = publisher_->Start();
    if (FAILED(hr)) {
      error = failure(withChecks(notOpened).message(), hr);
      return {};
    }
    Report report = waitForStart(deadline, search);
    if (report.status == created) {
      error = withChecks(tooSlow);
      return {};
    }
    if (report.status == started) listen();

    // Windows gives the adapter its address a moment after the access point has started.
    for (;;) {
      if (report.status != started) {
        error = whyNotStarted(report, before);
        return {};
      }
      if (auto found = search.look(adapters_())) {
        accessPoint_ = *found;
        return found->address;
      }
      if (Clock::now() > deadline) {
        error = withChecks(noAddress);
        return {};
      }
      report = changedFrom(started, Clock::now() + 250ms);
    }
  }

  // Watches the adapters meanwhile, so that one that goes down and up again counts as new.
  Report waitForStart(Clock::time_point deadline, AccessPointSearch& search) {
    for (;;) {
      search.look(adapters_());
      Report report = changedFrom(created, std::min(deadline, Clock::now() + 250ms));
      if (report.status != created || Clock::now() > deadline) return report;
    }
  }

  // The publisher's report once its status is no longer `from`, waiting until the time given:
  // the event's, which carries the reason, or else, since an event may be missed, the status that
  // the publisher gives when asked, without a reason. The event follows the status, so it is given
  // a moment to come.
  Report changedFrom(INT32 from, Clock::time_point until) {
    Report report = handler_->wait(from, until);
    INT32 status = from;
    if (report.status != from || FAILED(publisher_->get_Status(&status)) || status == from) return report;
    report = handler_->wait(from, Clock::now() + 1s);
    return report.status != from ? report : handler_->settle(from, {status, success});
  }

  // Phones ask to connect through the connection listener once the publisher has started. Without
  // one the network still opens: a phone that the system lets in without asking still gets through.
  void listen() {
    Ref<IWiFiDirectDeviceStatics> devices;
    if (FAILED(RoGetActivationFactory(String(deviceClass).get(), deviceStaticsId,
                                      reinterpret_cast<void**>(devices.put()))) ||
        !devices || FAILED(activate(listenerClass, listenerId, listener_)))
      return;
    Ref<ConnectionHandler> handler;
    handler.attach(new ConnectionHandler(devices.get(), peers_));
    listening_ = SUCCEEDED(listener_->add_ConnectionRequested(handler.get(), &listenerToken_));
    if (!listening_) listener_.reset();
  }

  static Error whyNotStarted(const Report& report, const std::vector<Adapter>& before) {
    if (report.status == aborted && report.error == radioNotAvailable) return reason(radioOff);
    if (report.status == aborted && report.error == resourceInUse) return reason(inUse);
    bool wifi = std::any_of(before.begin(), before.end(), [](const Adapter& a) { return a.type == ieee80211; });
    return wifi ? withChecks(notOpened) : reason(noAdapter);
  }

  // The handlers go before the publisher is stopped, so that nothing calls them any more; the
  // devices go with the network.
  void end() {
    if (listening_) listener_->remove_ConnectionRequested(listenerToken_);
    listening_ = false;
    listener_.reset();
    if (peers_) peers_->close();
    if (registered_) publisher_->remove_StatusChanged(token_);
    registered_ = false;
    if (startCalled_) publisher_->Stop();
    startCalled_ = false;
    publisher_.reset();
    handler_.reset();
    if (initialised_) RoUninitialize();
    initialised_ = false;
  }

  AdapterList adapters_;
  Ref<IWiFiDirectAdvertisementPublisher> publisher_;
  Ref<StatusHandler> handler_;
  EventRegistrationToken token_{};
  bool initialised_ = false;
  bool registered_ = false;
  bool startCalled_ = false;
  AccessPoint accessPoint_;
  Ref<IWiFiDirectConnectionListener> listener_;
  EventRegistrationToken listenerToken_{};
  bool listening_ = false;
  std::shared_ptr<Peers> peers_;
};

} // namespace

std::vector<Adapter> systemAdapters() {
  std::vector<unsigned char> buffer = adapterBuffer();
  std::vector<Adapter> list;
  if (buffer.empty()) return list;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    Adapter& adapter = list.emplace_back();
    adapter.luid = a->Luid.Value;
    adapter.type = a->IfType;
    adapter.up = a->OperStatus == IfOperStatusUp;
    adapter.description = utf8(a->Description);
    for (auto* u = a->FirstUnicastAddress; u != nullptr; u = u->Next) {
      if (u->Address.lpSockaddr == nullptr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      const auto* b = reinterpret_cast<const unsigned char*>(
          &reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr);
      adapter.addresses.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                                  std::to_string(b[3]));
    }
  }
  return list;
}

std::unique_ptr<Network> wifiDirectNetwork(AdapterList adapters) {
  return std::make_unique<WifiDirectNetwork>(std::move(adapters));
}

std::unique_ptr<Network> systemNetwork() { return wifiDirectNetwork(); }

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
