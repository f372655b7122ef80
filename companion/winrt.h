#pragma once

// The Windows Runtime interfaces of Windows.Devices.WiFiDirect, Windows.Devices.Enumeration,
// Windows.Security.Credentials and Windows.Foundation that the companion uses, declared from their published shape:
// mingw-w64 has no headers for them. The members of each interface are listed in the vtable order of winrt_table.h,
// which also gives their IDs; the first six slots are IUnknown's and IInspectable's, so for instance
// put_IsAutonomousGroupOwnerEnabled is slot 11.

#include "winrt_table.h"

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

// TypedEventHandler<WiFiDirectConnectionListener, WiFiDirectConnectionRequestedEventArgs>.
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

struct IDeviceCompletedHandler;

// IAsyncOperation<WiFiDirectDevice>.
struct IDeviceOperation : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IDeviceCompletedHandler* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IDeviceCompletedHandler** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(IWiFiDirectDevice** device) = 0;
};

// AsyncOperationCompletedHandler<WiFiDirectDevice>.
struct IDeviceCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(IDeviceOperation* operation, INT32 status) = 0;
};

struct IWiFiDirectDeviceStatics : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING* selector) = 0;
  virtual HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING id, IDeviceOperation** operation) = 0;
};

constexpr IID toIid(const table::Guid& g) {
  return IID{g.data1,
             g.data2,
             g.data3,
             {g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]}};
}

constexpr IID passwordCredentialId = toIid(table::passwordCredentialId);
constexpr IID publisherId = toIid(table::publisherId);
constexpr IID statusChangedHandlerId = toIid(table::statusChangedHandlerId);
constexpr IID statusChangedEventArgsId = toIid(table::statusChangedEventArgsId);
constexpr IID agileObjectId = toIid(table::agileObjectId);
constexpr IID listenerId = toIid(table::listenerId);
constexpr IID connectionRequestedHandlerId = toIid(table::connectionRequestedHandlerId);
constexpr IID deviceStaticsId = toIid(table::deviceStaticsId);
constexpr IID deviceCompletedHandlerId = toIid(table::deviceCompletedHandlerId);

constexpr const char* publisherClass = "Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher";
constexpr const char* passwordCredentialClass = "Windows.Security.Credentials.PasswordCredential";
constexpr const char* listenerClass = "Windows.Devices.WiFiDirect.WiFiDirectConnectionListener";
constexpr const char* deviceClass = "Windows.Devices.WiFiDirect.WiFiDirectDevice";

// WiFiDirectAdvertisementPublisherStatus.
constexpr INT32 created = 0;
constexpr INT32 started = 1;
constexpr INT32 stopped = 2;
constexpr INT32 aborted = 3;

// AsyncStatus.
constexpr INT32 asyncCompleted = 1;

// WiFiDirectError.
constexpr INT32 success = 0;
constexpr INT32 radioNotAvailable = 1;
constexpr INT32 resourceInUse = 2;

} // namespace movinara::companion::winrt
