#pragma once

// The Windows Runtime interfaces of Windows.Devices.WiFiDirect and Windows.Security.Credentials
// that the companion uses, declared from their published shape: mingw-w64 has no headers for them.
// The members of each interface are listed in vtable order; the first six slots are IUnknown's
// and IInspectable's, so for instance put_IsAutonomousGroupOwnerEnabled is slot 11.

#include <unknwn.h>
#include <windows.h>

#include <eventtoken.h>
#include <inspectable.h>

// Outside any unnamed namespace: the compiler must not conclude that no object implements them
// (nothing in the companion does) and drop every call through them as unreachable.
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

// WiFiDirectAdvertisementPublisherStatusChangedEventArgs.
struct IStatusChangedEventArgs : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Status(INT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Error(INT32* value) = 0;
};

struct IWiFiDirectAdvertisementPublisher;

// TypedEventHandler<WiFiDirectAdvertisementPublisher, WiFiDirectAdvertisementPublisherStatusChangedEventArgs>:
// a delegate, so IUnknown and then Invoke.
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

constexpr IID passwordCredentialId{0x6ab18989, 0xc720, 0x41a7, {0xa6, 0xc1, 0xfe, 0xad, 0xb3, 0x63, 0x29, 0xa0}};
constexpr IID publisherId{0xb35a2d1a, 0x9b1f, 0x45d9, {0x92, 0x5a, 0x69, 0x4d, 0x66, 0xdf, 0x68, 0xef}};
constexpr IID statusChangedHandlerId{0xde73cba7, 0x370d, 0x550c, {0xb2, 0x3a, 0x53, 0xdd, 0x4b, 0x0e, 0x48, 0x0d}};
constexpr IID statusChangedEventArgsId{0xaafde53c, 0x5481, 0x46e6, {0x90, 0xdd, 0x32, 0x11, 0x65, 0x18, 0xf1, 0x92}};
// IAgileObject: callable from any thread without marshalling.
constexpr IID agileObjectId{0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

constexpr const char* publisherClass = "Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher";
constexpr const char* passwordCredentialClass = "Windows.Security.Credentials.PasswordCredential";

// WiFiDirectAdvertisementPublisherStatus.
constexpr INT32 created = 0;
constexpr INT32 started = 1;
constexpr INT32 stopped = 2;
constexpr INT32 aborted = 3;

// WiFiDirectError.
constexpr INT32 success = 0;
constexpr INT32 radioNotAvailable = 1;
constexpr INT32 resourceInUse = 2;

} // namespace movinara::companion::winrt
