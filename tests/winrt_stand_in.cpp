// A stand-in for the Windows Runtime classes that the hotspot companion activates, for its tests
// under wine: Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher and
// Windows.Security.Credentials.PasswordCredential, served through DllGetActivationFactory once the
// tests have registered this DLL for them.
//
// Steered by the tests through the environment of the process that loads it (read at each use):
// MOVINARA_WINRT_LOG names the file that gets one line for every call that matters; without it
// the stand-in provides no class and answers as if none were registered. MOVINARA_WINRT_PUBLISHER
// says what the publisher does after Start: "start", "abort N" (WiFiDirectError N), or "never" (it
// stays Created). The status change comes, as on Windows, on a thread of its own.
//
// Two exports for tests that load this DLL themselves: StandInRaise(status, error) raises a
// status change on every live publisher, and StandInAlive() counts the objects still alive.
//
// Its interfaces are its own, from its own table (winrt_stand_in_table.h), never the companion's
// header: a slot or an ID copied wrong there would otherwise be served wrong here too, and the
// companion's tests would pass against it. It serves nothing when its declarations stray from its
// table.

#include "winrt_stand_in_table.h"

#include <windows.h>

#include <activation.h>
#include <eventtoken.h>
#include <inspectable.h>
#include <winstring.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The interfaces as this stand-in implements them, members in the order of its table. Outside any
// unnamed namespace: nothing here implements the handler's interface, and the compiler must not
// conclude that every call through it is unreachable.
namespace movinara::standin {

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

struct IStatusChangedEventArgs : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Error(INT32* value) = 0;
};

struct IWiFiDirectAdvertisementPublisher;

struct IStatusChangedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IWiFiDirectAdvertisementPublisher* sender,
                                           IStatusChangedEventArgs* args) = 0;
};

struct IWiFiDirectAdvertisementPublisher : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Advertisement(IWiFiDirectAdvertisement** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_StatusChanged(IStatusChangedHandler* handler,
                                                      EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_StatusChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE Start() = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
};

struct IDeviceInformation : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsEnabled(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsDefault(boolean* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EnclosureLocation(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Properties(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE Update(IInspectable* update) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetThumbnailAsync(IInspectable** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetGlyphThumbnailAsync(IInspectable** operation) = 0;
};

struct IWiFiDirectConnectionRequest : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_DeviceInformation(IDeviceInformation** value) = 0;
};

struct IWiFiDirectConnectionRequestedEventArgs : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetConnectionRequest(IWiFiDirectConnectionRequest** request) = 0;
};

struct IWiFiDirectConnectionListener;

struct IConnectionRequestedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IWiFiDirectConnectionListener* sender,
                                           IWiFiDirectConnectionRequestedEventArgs* args) = 0;
};

struct IWiFiDirectConnectionListener : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE add_ConnectionRequested(IConnectionRequestedHandler* handler,
                                                            EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ConnectionRequested(EventRegistrationToken token) = 0;
};

struct IWiFiDirectDevice : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_ConnectionStatus(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(IUnknown* handler, EventRegistrationToken* token) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken token) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetConnectionEndpointPairs(IInspectable** value) = 0;
};

struct ICompletedHandler;

struct IDeviceOperation : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(ICompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(ICompletedHandler** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(IWiFiDirectDevice** device) = 0;
};

struct ICompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IDeviceOperation* operation, INT32 status) = 0;
};

struct IWiFiDirectDeviceStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING* selector) = 0;
  virtual HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING id, IDeviceOperation** operation) = 0;
};

} // namespace movinara::standin

namespace {

namespace table = movinara::standin;
using namespace movinara::standin;

constexpr IID iid(const table::Guid& g) {
  return IID{g.data1,
             g.data2,
             g.data3,
             {g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]}};
}

constexpr IID passwordCredentialId = iid(table::credentialId);
constexpr IID statusChangedEventArgsId = iid(table::argsId);
constexpr IID statusChangedHandlerId = iid(table::handlerId);
constexpr IID publisherId = iid(table::publisherId);
constexpr IID agileObjectId = iid(table::agileId);
constexpr IID listenerId = iid(table::listenerId);
constexpr IID requestHandlerId = iid(table::requestHandlerId);
constexpr IID staticsId = iid(table::staticsId);
constexpr IID deviceId = iid(table::deviceId);
constexpr IID operationId = iid(table::operationId);
constexpr IID completedId = iid(table::completedId);

constexpr const char* publisherClass = "Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher";
constexpr const char* passwordCredentialClass = "Windows.Security.Credentials.PasswordCredential";
constexpr const char* listenerClass = "Windows.Devices.WiFiDirect.WiFiDirectConnectionListener";
constexpr const char* deviceClass = "Windows.Devices.WiFiDirect.WiFiDirectDevice";

// WiFiDirectAdvertisementPublisherStatus and WiFiDirectError.
constexpr INT32 created = 0;
constexpr INT32 started = 1;
constexpr INT32 stopped = 2;
constexpr INT32 aborted = 3;
constexpr INT32 success = 0;
// AsyncStatus.
constexpr INT32 asyncCompleted = 1;
constexpr INT32 asyncError = 3;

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

struct Declared {
  const table::Interface& of;
  std::string_view member;
  int slot;
};

#define MEMBER(of, Interface, name)                                                                                    \
  Declared { table::interfaces[of], #name, declaredSlot(&Interface::name) }

// The first member whose declaration strays from the table, or one that either lacks; empty when
// they agree.
std::string strayMember() {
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
      MEMBER(14, ICompletedHandler, Invoke),
  };
  std::size_t inTable = 0;
  for (const table::Interface& i : table::interfaces) inTable += i.members.size();
  if (inTable != std::size(declared)) return "a member that is declared or listed only once";
  for (const Declared& d : declared)
    if (table::slotOf(d.of, d.member) != d.slot) return std::string(d.of.name) + "." + std::string(d.member);
  return {};
}

#undef MEMBER

std::atomic<int> alive = 0;

std::wstring setting(const wchar_t* name) {
  wchar_t value[1024];
  DWORD n = GetEnvironmentVariableW(name, value, 1024);
  return n > 0 && n < 1024 ? std::wstring(value, n) : std::wstring();
}

std::string utf8(const wchar_t* wide, std::size_t size) {
  int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), text.data(), n, nullptr, nullptr);
  return text;
}

std::string text(HSTRING s) {
  UINT32 n = 0;
  const wchar_t* raw = WindowsGetStringRawBuffer(s, &n);
  return utf8(raw, n);
}

HSTRING copy(const std::string& s) {
  std::wstring wide(s.size(), L'\0');
  int n =
      MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), wide.data(), static_cast<int>(wide.size()));
  HSTRING out = nullptr;
  WindowsCreateString(wide.data(), static_cast<UINT32>(n > 0 ? n : 0), &out);
  return out;
}

void log(const std::string& line) {
  static std::mutex lock;
  std::lock_guard guard(lock);
  std::wstring path = setting(L"MOVINARA_WINRT_LOG");
  if (path.empty()) return;
  if (FILE* f = _wfopen(path.c_str(), L"ab")) {
    std::fputs((line + "\n").c_str(), f);
    std::fclose(f);
  }
}

const char* statusName(INT32 status) {
  switch (status) {
  case created:
    return "Created";
  case started:
    return "Started";
  case stopped:
    return "Stopped";
  case aborted:
    return "Aborted";
  }
  return "?";
}

// One runtime object: its interface, IUnknown and IInspectable, with a reference count. Its
// release is logged under its name unless the name is empty.
template <class Interface> class Object : public Interface {
public:
  Object(const IID& id, std::string name) : id_(id), name_(std::move(name)) { ++alive; }
  virtual ~Object() { --alive; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (id == __uuidof(IUnknown) || id == __uuidof(IInspectable) || id == id_) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --references_;
    if (left == 0) {
      if (!name_.empty()) log(name_ + " released");
      delete this;
    }
    return left;
  }
  // A reference for a caller that may meet the object while its last one goes; false then.
  bool tryAddRef() {
    ULONG n = references_.load();
    while (n != 0 && !references_.compare_exchange_weak(n, n + 1)) {
    }
    return n != 0;
  }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** ids) override {
    *count = 0;
    *ids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    *name = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    *level = BaseTrust;
    return S_OK;
  }

private:
  std::atomic<ULONG> references_ = 1;
  IID id_;
  std::string name_;
};

class Credential final : public Object<IPasswordCredential> {
public:
  Credential() : Object(passwordCredentialId, "PasswordCredential") {}
  HRESULT STDMETHODCALLTYPE get_Resource(HSTRING* value) override { return give(resource_, value); }
  HRESULT STDMETHODCALLTYPE put_Resource(HSTRING value) override { return set("Resource", resource_, value); }
  HRESULT STDMETHODCALLTYPE get_UserName(HSTRING* value) override { return give(user_, value); }
  HRESULT STDMETHODCALLTYPE put_UserName(HSTRING value) override { return set("UserName", user_, value); }
  HRESULT STDMETHODCALLTYPE get_Password(HSTRING* value) override { return give(password_, value); }
  HRESULT STDMETHODCALLTYPE put_Password(HSTRING value) override { return set("Password", password_, value); }
  HRESULT STDMETHODCALLTYPE RetrievePassword() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Properties(IInspectable** value) override {
    *value = nullptr;
    return E_NOTIMPL;
  }
  std::string password() {
    std::lock_guard lock(m_);
    return password_;
  }

private:
  HRESULT give(const std::string& field, HSTRING* value) {
    std::lock_guard lock(m_);
    *value = copy(field);
    return S_OK;
  }
  HRESULT set(const char* name, std::string& field, HSTRING value) {
    std::lock_guard lock(m_);
    field = text(value);
    log(std::string("PasswordCredential.") + name + " = " + field);
    return S_OK;
  }
  std::mutex m_;
  std::string resource_, user_, password_;
};

class LegacySettings final : public Object<IWiFiDirectLegacySettings> {
public:
  LegacySettings() : Object(__uuidof(IInspectable), "LegacySettings") {}
  ~LegacySettings() override {
    if (passphrase_) passphrase_->Release();
  }
  HRESULT STDMETHODCALLTYPE get_IsEnabled(boolean* value) override {
    *value = enabled_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsEnabled(boolean value) override {
    enabled_ = value;
    log(std::string("LegacySettings.IsEnabled = ") + (value ? "true" : "false"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Ssid(HSTRING* value) override {
    *value = copy(ssid_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Ssid(HSTRING value) override {
    ssid_ = text(value);
    log("LegacySettings.Ssid = " + ssid_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Passphrase(IPasswordCredential** value) override {
    if (passphrase_) passphrase_->AddRef();
    *value = passphrase_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Passphrase(IPasswordCredential* value) override {
    if (value) value->AddRef();
    if (passphrase_) passphrase_->Release();
    passphrase_ = value;
    HSTRING password = nullptr;
    std::string shown = value && SUCCEEDED(value->get_Password(&password)) ? text(password) : "(none)";
    WindowsDeleteString(password);
    log("LegacySettings.Passphrase = PasswordCredential with Password " + shown);
    return S_OK;
  }

private:
  boolean enabled_ = false;
  std::string ssid_;
  IPasswordCredential* passphrase_ = nullptr;
};

class Advertisement final : public Object<IWiFiDirectAdvertisement> {
public:
  Advertisement() : Object(__uuidof(IInspectable), "Advertisement") {}
  ~Advertisement() override { legacy_->Release(); }
  HRESULT STDMETHODCALLTYPE get_InformationElements(IInspectable** value) override {
    *value = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE put_InformationElements(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ListenStateDiscoverability(INT32* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ListenStateDiscoverability(INT32 value) override {
    log("Advertisement.ListenStateDiscoverability = " + std::to_string(value));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsAutonomousGroupOwnerEnabled(boolean* value) override {
    *value = autonomous_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_IsAutonomousGroupOwnerEnabled(boolean value) override {
    autonomous_ = value;
    log(std::string("Advertisement.IsAutonomousGroupOwnerEnabled = ") + (value ? "true" : "false"));
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_LegacySettings(IWiFiDirectLegacySettings** value) override {
    legacy_->AddRef();
    *value = legacy_;
    return S_OK;
  }

private:
  boolean autonomous_ = false;
  IWiFiDirectLegacySettings* legacy_ = new LegacySettings;
};

class EventArgs final : public Object<IStatusChangedEventArgs> {
public:
  EventArgs(INT32 status, INT32 error) : Object(statusChangedEventArgsId, ""), status_(status), error_(error) {}
  HRESULT STDMETHODCALLTYPE get_Status(INT32* value) override {
    *value = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Error(INT32* value) override {
    *value = error_;
    return S_OK;
  }

private:
  INT32 status_, error_;
};

// The handlers of one event, as a runtime class keeps them: a handler is taken only when it answers
// the ID that Windows derives for the event's delegate type, and is held under its token until it
// is removed.
template <class Handler> class Handlers {
public:
  Handlers(const IID& id, std::string event) : id_(id), event_(std::move(event)) {}
  Handlers(const Handlers&) = delete;
  Handlers& operator=(const Handlers&) = delete;
  ~Handlers() {
    for (auto& [token, handler] : handlers_) {
      log(event_ + " handler still added at release");
      handler->Release();
    }
  }

  HRESULT add(Handler* handler, EventRegistrationToken* token) {
    Handler* held = nullptr;
    if (handler == nullptr || FAILED(handler->QueryInterface(id_, reinterpret_cast<void**>(&held)))) {
      log(event_ + " handler refused: it does not answer its interface");
      return E_INVALIDARG;
    }
    IUnknown* agile = nullptr;
    bool isAgile = SUCCEEDED(handler->QueryInterface(agileObjectId, reinterpret_cast<void**>(&agile)));
    if (agile) agile->Release();
    std::lock_guard lock(m_);
    token->value = ++lastToken_;
    handlers_[token->value] = held;
    log(event_ + " added, " + (isAgile ? "agile" : "not agile") + ", handler references " +
        std::to_string(references(held)));
    return S_OK;
  }

  HRESULT remove(EventRegistrationToken token) {
    // Once an event that is being told has been told, so that the references logged are the same on
    // every run.
    std::lock_guard telling(telling_);
    Handler* handler = nullptr;
    {
      std::lock_guard lock(m_);
      auto found = handlers_.find(token.value);
      if (found == handlers_.end()) {
        log(event_ + " removed with an unknown token");
        return S_OK;
      }
      handler = found->second;
      handlers_.erase(found);
    }
    ULONG left = handler->Release();
    log(event_ + " removed, handler references left " + std::to_string(left));
    return S_OK;
  }

  // Calls each handler that is added, after logging what is told; nothing when none is.
  template <class Call> void tell(const std::string& what, const Call& call) {
    std::lock_guard telling(telling_);
    std::vector<Handler*> called;
    {
      std::lock_guard lock(m_);
      for (auto& [token, handler] : handlers_) {
        handler->AddRef();
        called.push_back(handler);
      }
    }
    if (called.empty()) return;
    log(event_ + " raised: " + what);
    for (Handler* handler : called) {
      call(handler);
      handler->Release();
    }
  }

private:
  static ULONG references(IUnknown* p) {
    p->AddRef();
    return p->Release();
  }

  IID id_;
  std::string event_;
  std::mutex telling_;
  std::mutex m_;
  std::map<INT64, Handler*> handlers_;
  INT64 lastToken_ = 0;
};

// One change at a time, told on a thread of its own a moment later, as Windows tells its events.
class Teller {
public:
  Teller() = default;
  Teller(const Teller&) = delete;
  Teller& operator=(const Teller&) = delete;
  ~Teller() { join(); }
  template <class Tell> void later(Tell tell) {
    join();
    std::lock_guard lock(m_);
    thread_ = std::thread([tell] {
      Sleep(20);
      tell();
    });
  }
  void join() {
    std::lock_guard lock(m_);
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

private:
  std::mutex m_;
  std::thread thread_;
};

// The live objects of one class, which the exports for tests reach.
template <class T> class Live {
public:
  void add(T* object) {
    std::lock_guard lock(m_);
    objects_.insert(object);
  }
  void remove(T* object) {
    std::lock_guard lock(m_);
    objects_.erase(object);
  }
  // Calls each one that is not on its way out, holding a reference to it meanwhile.
  template <class Call> void each(const Call& call) {
    std::vector<T*> live;
    {
      std::lock_guard lock(m_);
      for (T* object : objects_) {
        if (object->tryAddRef()) live.push_back(object);
      }
    }
    for (T* object : live) {
      call(object);
      object->Release();
    }
  }

private:
  std::mutex m_;
  std::set<T*> objects_;
};

class Publisher;
Live<Publisher> publishers;

class Publisher final : public Object<IWiFiDirectAdvertisementPublisher> {
public:
  Publisher() : Object(publisherId, "Publisher") { publishers.add(this); }
  ~Publisher() override {
    publishers.remove(this);
    teller_.join();
    advertisement_->Release();
  }

  HRESULT STDMETHODCALLTYPE get_Advertisement(IWiFiDirectAdvertisement** value) override {
    advertisement_->AddRef();
    *value = advertisement_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(INT32* value) override {
    std::lock_guard lock(m_);
    *value = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_StatusChanged(IStatusChangedHandler* handler, EventRegistrationToken* token) override {
    return handlers_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_StatusChanged(EventRegistrationToken token) override {
    return handlers_.remove(token);
  }
  HRESULT STDMETHODCALLTYPE Start() override {
    log("Start");
    std::wstring behaviour = setting(L"MOVINARA_WINRT_PUBLISHER");
    int error = 0;
    if (behaviour == L"start") raise(started, success);
    else if (std::swscanf(behaviour.c_str(), L"abort %d", &error) == 1) raise(aborted, error);
    else if (behaviour != L"never") log("unknown MOVINARA_WINRT_PUBLISHER");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    log("Stop");
    teller_.join();
    // Windows tells the handlers that are still added.
    notify(stopped, success);
    return S_OK;
  }

  void raise(INT32 status, INT32 error) {
    teller_.later([this, status, error] { notify(status, error); });
  }

private:
  void notify(INT32 status, INT32 error) {
    {
      std::lock_guard lock(m_);
      status_ = status;
    }
    auto* args = new EventArgs(status, error);
    handlers_.tell(std::string(statusName(status)) + ", error " + std::to_string(error),
                   [&](IStatusChangedHandler* handler) { handler->Invoke(this, args); });
    args->Release();
  }

  std::mutex m_;
  INT32 status_ = created;
  Handlers<IStatusChangedHandler> handlers_{statusChangedHandlerId, "StatusChanged"};
  IWiFiDirectAdvertisement* advertisement_ = new Advertisement;
  Teller teller_;
};

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

// The device of a phone whose request to connect was accepted.
class Device final : public Object<IWiFiDirectDevice> {
public:
  explicit Device(const std::string& id) : Object(deviceId, "WiFiDirectDevice " + id), id_(id) {}
  HRESULT STDMETHODCALLTYPE get_ConnectionStatus(INT32* value) override {
    *value = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override {
    *value = copy(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(IUnknown*, EventRegistrationToken*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetConnectionEndpointPairs(IInspectable** value) override {
    *value = nullptr;
    return E_NOTIMPL;
  }

private:
  std::string id_;
};

// FromIdAsync's operation for one device. It completes once the request that led to it has been
// told, with the device, unless the device's ID asks otherwise: one with "refused-async" ends in
// Error, one with "refused-results" completes but gives no device.
class Operation final : public Object<IDeviceOperation> {
public:
  explicit Operation(std::string id) : Object(operationId, ""), id_(std::move(id)) {}
  ~Operation() override {
    if (handler_) handler_->Release();
  }
  HRESULT STDMETHODCALLTYPE put_Completed(ICompletedHandler* handler) override {
    ICompletedHandler* held = nullptr;
    if (handler == nullptr || FAILED(handler->QueryInterface(completedId, reinterpret_cast<void**>(&held)))) {
      log("Completed handler refused: it does not answer its interface");
      return E_INVALIDARG;
    }
    std::lock_guard lock(m_);
    if (handler_) {
      held->Release();
      return E_FAIL;
    }
    handler_ = held;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(ICompletedHandler** handler) override {
    std::lock_guard lock(m_);
    if (handler_) handler_->AddRef();
    *handler = handler_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetResults(IWiFiDirectDevice** device) override {
    *device = nullptr;
    if (!completed() || contains(id_, "refused-results")) return E_FAIL;
    *device = new Device(id_);
    log("WiFiDirectDevice " + id_ + " given");
    return S_OK;
  }

  void complete() {
    INT32 status = contains(id_, "refused-async") ? asyncError : asyncCompleted;
    ICompletedHandler* handler = nullptr;
    {
      std::lock_guard lock(m_);
      status_ = status;
      std::swap(handler, handler_);
    }
    log("FromIdAsync " + id_ + (status == asyncCompleted ? " completed" : " failed"));
    if (handler) {
      handler->Invoke(this, status);
      handler->Release();
    }
  }

private:
  bool completed() {
    std::lock_guard lock(m_);
    return status_ == asyncCompleted;
  }

  std::string id_;
  std::mutex m_;
  INT32 status_ = 0;
  ICompletedHandler* handler_ = nullptr;
};

// The operations that FromIdAsync has started and not yet completed.
std::mutex pendingLock;
std::vector<Operation*> pending;

class Information final : public Object<IDeviceInformation> {
public:
  explicit Information(std::string id) : Object(iid(table::informationId), ""), id_(std::move(id)) {}
  HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) override {
    *value = copy(id_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) override { return none(value); }
  HRESULT STDMETHODCALLTYPE get_IsEnabled(boolean* value) override { return none(value); }
  HRESULT STDMETHODCALLTYPE get_IsDefault(boolean* value) override { return none(value); }
  HRESULT STDMETHODCALLTYPE get_EnclosureLocation(IInspectable** value) override { return none(value); }
  HRESULT STDMETHODCALLTYPE get_Properties(IInspectable** value) override { return none(value); }
  HRESULT STDMETHODCALLTYPE Update(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetThumbnailAsync(IInspectable** value) override { return none(value); }
  HRESULT STDMETHODCALLTYPE GetGlyphThumbnailAsync(IInspectable** value) override { return none(value); }

private:
  template <class T> static HRESULT none(T* value) {
    *value = T{};
    return E_NOTIMPL;
  }
  std::string id_;
};

class Request final : public Object<IWiFiDirectConnectionRequest> {
public:
  explicit Request(const std::string& id) : Object(iid(table::requestId), ""), information_(new Information(id)) {}
  ~Request() override { information_->Release(); }
  HRESULT STDMETHODCALLTYPE get_DeviceInformation(IDeviceInformation** value) override {
    information_->AddRef();
    *value = information_;
    return S_OK;
  }

private:
  IDeviceInformation* information_;
};

class RequestedArgs final : public Object<IWiFiDirectConnectionRequestedEventArgs> {
public:
  explicit RequestedArgs(const std::string& id) : Object(iid(table::requestArgsId), ""), request_(new Request(id)) {}
  ~RequestedArgs() override { request_->Release(); }
  HRESULT STDMETHODCALLTYPE GetConnectionRequest(IWiFiDirectConnectionRequest** value) override {
    request_->AddRef();
    *value = request_;
    return S_OK;
  }

private:
  IWiFiDirectConnectionRequest* request_;
};

class Listener;
Live<Listener> listeners;

class Listener final : public Object<IWiFiDirectConnectionListener> {
public:
  Listener() : Object(listenerId, "ConnectionListener") { listeners.add(this); }
  ~Listener() override { listeners.remove(this); }
  HRESULT STDMETHODCALLTYPE add_ConnectionRequested(IConnectionRequestedHandler* handler,
                                                    EventRegistrationToken* token) override {
    return handlers_.add(handler, token);
  }
  HRESULT STDMETHODCALLTYPE remove_ConnectionRequested(EventRegistrationToken token) override {
    return handlers_.remove(token);
  }

  // A phone's request to connect, told a moment later; then the operations that the handlers
  // started for it complete.
  void request(const std::string& id) {
    teller_.later([this, id] {
      auto* args = new RequestedArgs(id);
      handlers_.tell(id, [&](IConnectionRequestedHandler* handler) { handler->Invoke(this, args); });
      args->Release();
      std::vector<Operation*> operations;
      {
        std::lock_guard lock(pendingLock);
        operations.swap(pending);
      }
      for (Operation* operation : operations) {
        operation->complete();
        operation->Release();
      }
    });
  }

private:
  Handlers<IConnectionRequestedHandler> handlers_{requestHandlerId, "ConnectionRequested"};
  Teller teller_;
};

// What every factory answers as IInspectable; factories live as long as the DLL.
template <class... Interfaces> class Static : public Interfaces... {
public:
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE GetIids(ULONG* count, IID** ids) override {
    *count = 0;
    *ids = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRuntimeClassName(HSTRING* name) override {
    *name = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetTrustLevel(TrustLevel* level) override {
    *level = BaseTrust;
    return S_OK;
  }
};

class Factory final : public Static<IActivationFactory> {
public:
  explicit Factory(const char* className) : className_(className) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (id == __uuidof(IUnknown) || id == __uuidof(IInspectable) || id == __uuidof(IActivationFactory)) {
      *out = static_cast<IActivationFactory*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    log(std::string("activated ") + className_);
    std::string_view name = className_;
    if (name == publisherClass) *instance = new Publisher;
    else if (name == listenerClass) *instance = new Listener;
    else *instance = new Credential;
    return S_OK;
  }

private:
  const char* className_;
};

// WiFiDirectDevice's factory, which is not activatable but gives its statics. FromIdAsync refuses
// a device whose ID has "refused-call" in it.
class DeviceFactory final : public Static<IActivationFactory, IWiFiDirectDeviceStatics> {
public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID id, void** out) override {
    if (id == __uuidof(IUnknown) || id == __uuidof(IInspectable) || id == __uuidof(IActivationFactory)) {
      *out = static_cast<IActivationFactory*>(this);
      return S_OK;
    }
    if (id == staticsId) {
      *out = static_cast<IWiFiDirectDeviceStatics*>(this);
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING* selector) override {
    *selector = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING id, IDeviceOperation** operation) override {
    std::string device = text(id);
    log("FromIdAsync " + device);
    *operation = nullptr;
    if (contains(device, "refused-call")) return E_ACCESSDENIED;
    auto* made = new Operation(device);
    made->AddRef();
    {
      std::lock_guard lock(pendingLock);
      pending.push_back(made);
    }
    *operation = made;
    return S_OK;
  }
};

Factory publisherFactory(publisherClass);
Factory credentialFactory(passwordCredentialClass);
Factory listenerFactory(listenerClass);
DeviceFactory deviceFactory;

} // namespace

extern "C" __declspec(dllexport) HRESULT WINAPI DllGetActivationFactory(HSTRING name, IActivationFactory** factory) {
  *factory = nullptr;
  // Unsteered, as if nothing were registered: a companion that a test starts at the same time
  // meets plain wine.
  if (setting(L"MOVINARA_WINRT_LOG").empty()) return REGDB_E_CLASSNOTREG;
  if (std::string stray = strayMember(); !stray.empty()) {
    log("declared apart from the stand-in's table: " + stray);
    return REGDB_E_CLASSNOTREG;
  }
  std::string asked = text(name);
  if (asked == publisherClass) *factory = &publisherFactory;
  else if (asked == passwordCredentialClass) *factory = &credentialFactory;
  else if (asked == listenerClass && setting(L"MOVINARA_WINRT_LISTENER") != L"none") *factory = &listenerFactory;
  else if (asked == deviceClass) *factory = static_cast<IActivationFactory*>(&deviceFactory);
  else return CLASS_E_CLASSNOTAVAILABLE;
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }

extern "C" __declspec(dllexport) void WINAPI StandInRaise(INT32 status, INT32 error) {
  publishers.each([&](Publisher* p) { p->raise(status, error); });
}

extern "C" __declspec(dllexport) void WINAPI StandInRequest(const wchar_t* device) {
  const std::string id = utf8(device, std::wcslen(device));
  listeners.each([&](Listener* l) { l->request(id); });
}

extern "C" __declspec(dllexport) int WINAPI StandInAlive() { return alive.load(); }

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_DETACH) log("unloaded, objects alive " + std::to_string(alive.load()));
  return TRUE;
}
