#pragma once

// The companion's table of the Windows Runtime interfaces that it uses: each interface's ID and its
// members in vtable order, as the Windows SDK's metadata publishes them (Windows.Devices.WiFiDirect,
// Windows.Security.Credentials). An instance of a parameterised interface (a delegate such as
// TypedEventHandler) also names what Windows derives its ID from: the generic interface's ID and its
// type arguments, so that a test on any system can derive the ID again and compare. winrt.h takes its
// IDs from here and declares its members in this order; plain data, so that a test can also compare it
// with the table that the tests' stand-in keeps of its own.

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

inline constexpr std::array<Interface, 6> interfaces{{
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
}};

// The slot of an interface's member in its vtable; -1 for a member that it does not have.
constexpr int slotOf(const Interface& i, std::string_view member) {
  for (std::size_t n = 0; n < i.members.size(); ++n)
    if (i.members[n] == member) return static_cast<int>(n) + (i.base == "IUnknown" ? 3 : 6);
  return -1;
}

} // namespace movinara::companion::winrt::table
