#pragma once

// The stand-in's own table of the Windows Runtime interfaces that it serves: each interface's ID
// and its members in vtable order, written from the Windows SDK's published metadata
// (Windows.Devices.WiFiDirect and Windows.Security.Credentials). A delegate's entry also names the
// generic delegate and the type arguments that Windows derives its ID from, so that a test derives
// the ID again. Kept apart from the companion's table on purpose: a value copied wrong into one is
// not copied into the other, and a test compares the two.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace movinara::standin {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

// A type argument of a parameterised interface: a runtime class by its full name and the ID of its
// default interface.
struct ClassArgument {
  std::string_view name;
  const Guid* defaultInterface;
};

// An instance of a parameterised interface: the generic interface's ID and the type arguments.
struct Instantiation {
  const Guid* generic;
  std::span<const ClassArgument> arguments;
};

struct Interface {
  std::string_view name;
  Guid id;
  // What the interface derives from: "IInspectable" (six slots first) or "IUnknown" (three).
  std::string_view base;
  // Its own members, in vtable order.
  std::span<const std::string_view> members;
  // What the ID of an instance of a parameterised interface comes from; null for the others.
  const Instantiation* instantiation;
};

// Windows.Security.Credentials.IPasswordCredential
inline constexpr Guid credentialId{0x6ab18989, 0xc720, 0x41a7, {0xa6, 0xc1, 0xfe, 0xad, 0xb3, 0x63, 0x29, 0xa0}};
inline constexpr std::array<std::string_view, 8> credentialMembers{"get_Resource",     "put_Resource",  "get_UserName",
                                                                   "put_UserName",     "get_Password",  "put_Password",
                                                                   "RetrievePassword", "get_Properties"};

// Windows.Devices.WiFiDirect.IWiFiDirectLegacySettings
inline constexpr Guid legacyId{0xa64fdbba, 0xf2fd, 0x4567, {0xa9, 0x1b, 0xf5, 0xc2, 0xf5, 0x32, 0x10, 0x57}};
inline constexpr std::array<std::string_view, 6> legacyMembers{"get_IsEnabled", "put_IsEnabled",  "get_Ssid",
                                                               "put_Ssid",      "get_Passphrase", "put_Passphrase"};

// Windows.Devices.WiFiDirect.IWiFiDirectAdvertisement
inline constexpr Guid advertisementId{0xab511a2d, 0x2a06, 0x49a1, {0xa5, 0x84, 0x61, 0x43, 0x5c, 0x79, 0x05, 0xa6}};
inline constexpr std::array<std::string_view, 7> advertisementMembers{"get_InformationElements",
                                                                      "put_InformationElements",
                                                                      "get_ListenStateDiscoverability",
                                                                      "put_ListenStateDiscoverability",
                                                                      "get_IsAutonomousGroupOwnerEnabled",
                                                                      "put_IsAutonomousGroupOwnerEnabled",
                                                                      "get_LegacySettings"};

// Windows.Devices.WiFiDirect.IWiFiDirectAdvertisementPublisherStatusChangedEventArgs
inline constexpr Guid argsId{0xaafde53c, 0x5481, 0x46e6, {0x90, 0xdd, 0x32, 0x11, 0x65, 0x18, 0xf1, 0x92}};
inline constexpr std::array<std::string_view, 2> argsMembers{"get_Status", "get_Error"};

// Windows.Devices.WiFiDirect.IWiFiDirectAdvertisementPublisher
inline constexpr Guid publisherId{0xb35a2d1a, 0x9b1f, 0x45d9, {0x92, 0x5a, 0x69, 0x4d, 0x66, 0xdf, 0x68, 0xef}};

// Windows.Foundation.TypedEventHandler`2
inline constexpr Guid typedHandlerId{0x9de1c534, 0x6ae1, 0x11e0, {0x84, 0xe1, 0x18, 0xa9, 0x05, 0xbc, 0xc5, 0x3f}};

// TypedEventHandler<WiFiDirectAdvertisementPublisher, WiFiDirectAdvertisementPublisherStatusChangedEventArgs>
inline constexpr std::array<ClassArgument, 2> handlerArguments{{
    {"Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher", &publisherId},
    {"Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisherStatusChangedEventArgs", &argsId},
}};
inline constexpr Instantiation handlerInstantiation{&typedHandlerId, handlerArguments};
inline constexpr Guid handlerId{0xde73cba7, 0x370d, 0x550c, {0xb2, 0x3a, 0x53, 0xdd, 0x0b, 0x4e, 0x48, 0x0d}};
inline constexpr std::array<std::string_view, 1> handlerMembers{"Invoke"};
inline constexpr std::array<std::string_view, 6> publisherMembers{
    "get_Advertisement", "get_Status", "add_StatusChanged", "remove_StatusChanged", "Start", "Stop"};

// IAgileObject, which a handler that may be called on any thread answers.
inline constexpr Guid agileId{0x94ea2b94, 0xe9cc, 0x49e0, {0xc0, 0xff, 0xee, 0x64, 0xca, 0x8f, 0x5b, 0x90}};

inline constexpr std::array<Interface, 6> interfaces{{
    {"Windows.Security.Credentials.IPasswordCredential", credentialId, "IInspectable", credentialMembers, nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectLegacySettings", legacyId, "IInspectable", legacyMembers, nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectAdvertisement", advertisementId, "IInspectable", advertisementMembers,
     nullptr},
    {"Windows.Devices.WiFiDirect.IWiFiDirectAdvertisementPublisherStatusChangedEventArgs", argsId, "IInspectable",
     argsMembers, nullptr},
    {"Windows.Foundation.TypedEventHandler`2<Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisher, "
     "Windows.Devices.WiFiDirect.WiFiDirectAdvertisementPublisherStatusChangedEventArgs>",
     handlerId, "IUnknown", handlerMembers, &handlerInstantiation},
    {"Windows.Devices.WiFiDirect.IWiFiDirectAdvertisementPublisher", publisherId, "IInspectable", publisherMembers,
     nullptr},
}};

// The vtable slot of an interface's member by this table; -1 for one that it does not have.
constexpr int slotOf(const Interface& i, std::string_view member) {
  for (std::size_t n = 0; n < i.members.size(); ++n)
    if (i.members[n] == member) return static_cast<int>(n) + (i.base == "IUnknown" ? 3 : 6);
  return -1;
}

} // namespace movinara::standin
