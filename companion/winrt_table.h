#pragma once

// The companion's table of the Windows Runtime interfaces that it uses: each interface's ID and its
// members in vtable order, as the Windows SDK's metadata publishes them (Windows.Devices.WiFiDirect,
// Windows.Devices.Enumeration, Windows.Security.Credentials, Windows.Foundation). An instance of a parameterised
// interface (a delegate such as TypedEventHandler) also names what Windows derives its ID from: the generic interface's
// ID and its type arguments, so that a test on any system can derive the ID again and compare. winrt.h takes its IDs
// from here and declares its members in this order; plain data, so that a test can also compare it with the table that
// the tests' stand-in keeps of its own.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace movinara::companion::winrt::table {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
  friend constexpr bool operator==(const Guid&, const Guid&) = default;
};

// A runtime class as a type argument names it: its full name and its default interface's ID.
struct RuntimeClass {
  std::string_view name;
  const Guid* defaultInterface;
};

// What the ID of an instance of a parameterised interface is derived from.
struct Instance {
  const Guid* generic;
  std::span<const RuntimeClass> arguments;
};

struct Interface {
  // The interface's name in the metadata (the delegate's as it is instantiated).
  std::string_view name;
  Guid id;
  // "IInspectable" (six slots before the interface's own) or "IUnknown" (three, for a delegate).
  std::string_view base;
  // The interface's own members, in vtable order after its base's.
  std::span<const std::string_view> members;
  // For an instance of a parameterised interface, what its ID is derived from; null otherwise.
  const Instance* instance;
};

inline constexpr Guid passwordCredentialId{
    0x6ab18989, 0xc720, 0x41a7, {0xa6, 0xc1, 0xfe, 0xad, 0xb3, 0x63, 0x29, 0xa0}};
inline constexpr Guid legacySettingsId{0xa64fdbba, 0xf2fd, 0x4567, {0xa9, 0x1b, 0xf5, 0xc2, 0xf5, 0x32, 0x10, 0x57}};
inline constexpr Guid advertisementId{0xab511a2d, 0x2a06, 0x49a1, {0xa5, 0x84, 0x61, 0x43, 0x5c, 0x79, 0x05, 0xa6}};
inline constexpr Guid statusChangedEventArgsId{
    0xaafde53c, 0x5481, 0x46e6, {0x90, 0xdd, 0x32, 0x11, 0x65, 0x18, 0xf1, 0x92}};
inline constexpr Guid publisherId{0xb35a2d1a, 0x9b1f, 0x45d9, {0x92, 0x5a, 0x69, 0x4d, 0x66, 0xdf, 0x68, 0xef}};

// Windows.Foundation.TypedEventHandler`2, the generic delegate.
inline constexpr Guid typedEventHandlerId{0x9de1c534, 0x6ae1, 0x11e0, {0x84, 0xe1, 0x18, 0xa9, 0x05, 0xbc, 0xc5, 0x3f}};

inline constexpr std::array<RuntimeClass, 2> statusChangedArguments{{
    {"Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher", &publisherId},
    {"Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisherStatusChangedEventArgs", &statusChangedEventArgsId},
}};
inline constexpr Instance statusChangedHandlerInstance{&typedEventHandlerId, statusChangedArguments};
inline constexpr Guid statusChangedHandlerId{
    0xde73cba7, 0x370d, 0x550c, {0xb2, 0x3a, 0x53, 0xdd, 0x0b, 0x4e, 0x48, 0x0d}};
// IAgileObject: callable from any thread without marshalling.
inline constexpr Guid agileObjectId{0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

// The connection listener's road: a request's device, made a Wi-Fi Direct device and held.
inline constexpr Guid listenerId{0x699c1b0d, 0x8d13, 0x4ee9, {0xb9, 0xec, 0x9c, 0x72, 0xf8, 0x25, 0x1f, 0x7d}};
inline constexpr Guid connectionRequestedEventArgsId{
    0xf99d20be, 0xd38d, 0x484f, {0x82, 0x15, 0xe7, 0xb6, 0x5a, 0xbf, 0x24, 0x4c}};
inline constexpr Guid connectionRequestId{0x8eb99605, 0x914f, 0x49c3, {0xa6, 0x14, 0xd1, 0x8d, 0xc5, 0xb1, 0x9b, 0x43}};
inline constexpr Guid deviceInformationId{0xaba0fb95, 0x4398, 0x489d, {0x8e, 0x44, 0xe6, 0x13, 0x09, 0x27, 0x01, 0x1f}};
inline constexpr Guid deviceStaticsId{0xe86cb57c, 0x3aac, 0x4851, {0xa7, 0x92, 0x48, 0x2a, 0xaf, 0x93, 0x1b, 0x04}};
inline constexpr Guid deviceId{0x72deaaa8, 0x72eb, 0x4dae, {0x8a, 0x28, 0x85, 0x13, 0x35, 0x5d, 0x27, 0x77}};

// Windows.Foundation.IAsyncOperation`1 and AsyncOperationCompletedHandler`1.
inline constexpr Guid asyncOperationId{0x9fc2b0bb, 0xe446, 0x44e2, {0xaa, 0x61, 0x9c, 0xab, 0x8f, 0x63, 0x6a, 0xf2}};
inline constexpr Guid asyncCompletedHandlerId{
    0xfcdcf02c, 0xe5d8, 0x4478, {0x91, 0x5a, 0x4d, 0x90, 0xb7, 0x4b, 0x83, 0xa5}};

inline constexpr std::array<RuntimeClass, 2> connectionRequestedArguments{{
    {"Windows.Devices.WiFiDirect.WiFiDirectConnectionListener", &listenerId},
    {"Windows.Devices.WiFiDirect.WiFiDirectConnectionRequestedEventArgs", &connectionRequestedEventArgsId},
}};
inline constexpr Instance connectionRequestedHandlerInstance{&typedEventHandlerId, connectionRequestedArguments};
inline constexpr Guid connectionRequestedHandlerId{
    0xd04b0403, 0x1fe2, 0x532f, {0x8e, 0x47, 0x48, 0x23, 0xa1, 0x4e, 0x62, 0x4f}};

inline constexpr std::array<RuntimeClass, 1> deviceArguments{{
    {"Windows.Devices.WiFiDirect.WiFiDirectDevice", &deviceId},
}};
inline constexpr Instance deviceOperationInstance{&asyncOperationId, deviceArguments};
inline constexpr Guid deviceOperationId{0xdad01b61, 0xa82d, 0x566c, {0xba, 0x82, 0x22, 0x4c, 0x11, 0x50, 0x06, 0x69}};
inline constexpr Instance deviceCompletedHandlerInstance{&asyncCompletedHandlerId, deviceArguments};
inline constexpr Guid deviceCompletedHandlerId{
    0xd34abe17, 0xfb19, 0x57be, {0xbc, 0x41, 0x0e, 0xb8, 0x3d, 0xea, 0x15, 0x1c}};

inline constexpr std::array<std::string_view, 8> passwordCredentialMembers{
    "get_Resource", "put_Resource", "get_UserName",     "put_UserName",
    "get_Password", "put_Password", "RetrievePassword", "get_Properties"};
inline constexpr std::array<std::string_view, 6> legacySettingsMembers{
    "get_IsEnabled", "put_IsEnabled", "get_Ssid", "put_Ssid", "get_Passphrase", "put_Passphrase"};
inline constexpr std::array<std::string_view, 7> advertisementMembers{"get_InformationElements",
                                                                      "put_InformationElements",
                                                                      "get_ListenStateDiscoverability",
                                                                      "put_ListenStateDiscoverability",
                                                                      "get_IsAutonomousGroupOwnerEnabled",
                                                                      "put_IsAutonomousGroupOwnerEnabled",
                                                                      "get_LegacySettings"};
inline constexpr std::array<std::string_view, 2> statusChangedEventArgsMembers{"get_Status", "get_Error"};
inline constexpr std::array<std::string_view, 1> statusChangedHandlerMembers{"Invoke"};
inline constexpr std::array<std::string_view, 6> publisherMembers{
    "get_Advertisement", "get_Status", "add_StatusChanged", "remove_StatusChanged", "Start", "Stop"};

inline constexpr std::array<std::string_view, 2> listenerMembers{"add_ConnectionRequested",
                                                                 "remove_ConnectionRequested"};
inline constexpr std::array<std::string_view, 1> connectionRequestedEventArgsMembers{"GetConnectionRequest"};
inline constexpr std::array<std::string_view, 1> connectionRequestedHandlerMembers{"Invoke"};
inline constexpr std::array<std::string_view, 1> connectionRequestMembers{"get_DeviceInformation"};
inline constexpr std::array<std::string_view, 9> deviceInformationMembers{
    "get_Id",         "get_Name", "get_IsEnabled",     "get_IsDefault",         "get_EnclosureLocation",
    "get_Properties", "Update",   "GetThumbnailAsync", "GetGlyphThumbnailAsync"};
inline constexpr std::array<std::string_view, 2> deviceStaticsMembers{"GetDeviceSelector", "FromIdAsync"};
inline constexpr std::array<std::string_view, 5> deviceMembers{
    "get_ConnectionStatus", "get_DeviceId", "add_ConnectionStatusChanged", "remove_ConnectionStatusChanged",
    "GetConnectionEndpointPairs"};
inline constexpr std::array<std::string_view, 3> deviceOperationMembers{"put_Completed", "get_Completed", "GetResults"};
inline constexpr std::array<std::string_view, 1> deviceCompletedHandlerMembers{"Invoke"};

inline constexpr std::array<Interface, 15> interfaces{{
    {"Windows.Security.Credentials.IPasswordCredential", passwordCredentialId, "IInspectable",
     passwordCredentialMembers, nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectLegacySettings", legacySettingsId, "IInspectable", legacySettingsMembers,
     nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectAdvertisement", advertisementId, "IInspectable", advertisementMembers,
     nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectAdvertisementPublisherStatusChangedEventArgs", statusChangedEventArgsId,
     "IInspectable", statusChangedEventArgsMembers, nullptr},
    {"Windows.Foundation.TypedEventHandler`2<Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher, "
     "Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisherStatusChangedEventArgs>",
     statusChangedHandlerId, "IUnknown", statusChangedHandlerMembers, &statusChangedHandlerInstance},
    {"Windows.Devices.WiFiDirect.IWiFiDirectAdvertisementPublisher", publisherId, "IInspectable", publisherMembers,
     nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectConnectionListener", listenerId, "IInspectable", listenerMembers, nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectConnectionRequestedEventArgs", connectionRequestedEventArgsId,
     "IInspectable", connectionRequestedEventArgsMembers, nullptr},
    {"Windows.Foundation.TypedEventHandler`2<Windows.Devices.WiFiDirect.WiFiDirectConnectionListener, "
     "Windows.Devices.WiFiDirect.WiFiDirectConnectionRequestedEventArgs>",
     connectionRequestedHandlerId, "IUnknown", connectionRequestedHandlerMembers, &connectionRequestedHandlerInstance},
    {"Windows.Devices.WiFiDirect.IWiFiDirectConnectionRequest", connectionRequestId, "IInspectable",
     connectionRequestMembers, nullptr},
    {"Windows.Devices.Enumeration.IDeviceInformation", deviceInformationId, "IInspectable", deviceInformationMembers,
     nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectDeviceStatics", deviceStaticsId, "IInspectable", deviceStaticsMembers,
     nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectDevice", deviceId, "IInspectable", deviceMembers, nullptr},
    {"Windows.Foundation.IAsyncOperation`1<Windows.Devices.WiFiDirect.WiFiDirectDevice>", deviceOperationId,
     "IInspectable", deviceOperationMembers, &deviceOperationInstance},
    {"Windows.Foundation.AsyncOperationCompletedHandler`1<Windows.Devices.WiFiDirect.WiFiDirectDevice>",
     deviceCompletedHandlerId, "IUnknown", deviceCompletedHandlerMembers, &deviceCompletedHandlerInstance},
}};

// The slot of an interface's member in its vtable; -1 for a member that it does not have.
constexpr int slotOf(const Interface& i, std::string_view member) {
  for (std::size_t n = 0; n < i.members.size(); ++n)
    if (i.members[n] == member) return static_cast<int>(n) + (i.base == "IUnknown" ? 3 : 6);
  return -1;
}

} // namespace movinara::companion::winrt::table
