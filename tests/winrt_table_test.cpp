// The companion's table of Windows Runtime interfaces against the one that the tests' stand-in
// keeps of its own, entry by entry: a wrong ID or slot in either, which the other would otherwise
// copy, fails here. The IDs of instances of parameterised interfaces are derived again from their
// signatures by the rule that Windows itself applies, so that a value copied wrong into both tables
// fails too.

#include "winrt_stand_in_table.h"
#include "winrt_table.h"

#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/uuid.hpp>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace companion = movinara::companion::winrt::table;
namespace standin = movinara::standin;

// A GUID as a signature writes it: lower-case, in braces.
template <class Guid> std::string braced(const Guid& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

// The ID of a parameterised interface's instance: a name-based UUID (version 5, SHA-1) in the
// Windows Runtime's namespace over the UTF-8 text of the instance's signature, its fields read in
// the order of the hash's bytes.
companion::Guid derived(std::string_view signature) {
  const boost::uuids::uuid runtimeNamespace{
      {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0, 0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee}};
  boost::uuids::uuid u = boost::uuids::name_generator_sha1(runtimeNamespace)(signature.data(), signature.size());
  auto at = [&](std::size_t i) { return static_cast<std::uint32_t>(u.data[i]); };
  companion::Guid g;
  g.data1 = at(0) << 24 | at(1) << 16 | at(2) << 8 | at(3);
  g.data2 = static_cast<std::uint16_t>(at(4) << 8 | at(5));
  g.data3 = static_cast<std::uint16_t>(at(6) << 8 | at(7));
  for (std::size_t i = 0; i < 8; ++i) g.data4[i] = u.data[8 + i];
  return g;
}

// The signature of an instance: the generic interface's ID, then each runtime class argument by its
// name and its default interface.
template <class Instance> std::string signature(const Instance& instance) {
  std::string text = "pinterface(" + braced(*instance.generic);
  for (const auto& argument : instance.arguments)
    text += ";rc(" + std::string(argument.name) + ";" + braced(*argument.defaultInterface) + ")";
  return text + ")";
}

TEST(WinrtTables, TheCompanionsAndTheStandInsAgreeEntryByEntry) {
  ASSERT_EQ(companion::interfaces.size(), standin::interfaces.size());
  for (std::size_t i = 0; i < companion::interfaces.size(); ++i) {
    const companion::Interface& ours = companion::interfaces[i];
    const standin::Interface& theirs = standin::interfaces[i];
    SCOPED_TRACE(ours.name);
    EXPECT_EQ(ours.name, theirs.name);
    EXPECT_EQ(braced(ours.id), braced(theirs.id));
    EXPECT_EQ(ours.base, theirs.base);
    ASSERT_EQ(ours.members.size(), theirs.members.size());
    for (std::size_t m = 0; m < ours.members.size(); ++m) {
      EXPECT_EQ(ours.members[m], theirs.members[m]) << "slot " << companion::slotOf(ours, ours.members[m]);
      EXPECT_EQ(companion::slotOf(ours, ours.members[m]), standin::slotOf(theirs, theirs.members[m]));
    }
    ASSERT_EQ(ours.instance == nullptr, theirs.instantiation == nullptr);
    if (ours.instance) {
      EXPECT_EQ(signature(*ours.instance), signature(*theirs.instantiation));
    }
  }
  // The one ID outside the runtime's interfaces that both use.
  EXPECT_EQ(braced(companion::agileObjectId), braced(standin::agileId));
}

// Every instance of a parameterised interface, in either table, carries the ID that Windows derives
// from its signature, which is what Windows asks an object of ours for (and what a handler of ours
// must answer to).
TEST(WinrtTables, InstancesCarryTheIdDerivedFromTheirSignature) {
  int instances = 0;
  for (const companion::Interface& i : companion::interfaces) {
    if (i.instance == nullptr) continue;
    SCOPED_TRACE(i.name);
    ++instances;
    EXPECT_EQ(braced(i.id), braced(derived(signature(*i.instance)))) << signature(*i.instance);
  }
  for (const standin::Interface& i : standin::interfaces) {
    if (i.instantiation == nullptr) continue;
    SCOPED_TRACE(i.name);
    EXPECT_EQ(braced(i.id), braced(derived(signature(*i.instantiation)))) << signature(*i.instantiation);
  }
  EXPECT_EQ(instances, 4);
  EXPECT_EQ(braced(companion::statusChangedHandlerId), "{de73cba7-370d-550c-b23a-53dd0b4e480d}");
}

// The rule itself, against IDs that the Windows SDK's headers publish for instances that neither
// table holds (windows.devices.wifidirect.h gives each instance's ID as its uuid), with their
// signatures written out.
TEST(WinrtTables, TheDerivationGivesTheIdsThatTheSdkPublishes) {
  const std::array cases{
      // IVector<WiFiDirectConfigurationMethod>: an enumeration as the argument.
      std::pair{"pinterface({913337e9-11a1-4345-a3a2-4e7f956e222d};"
                "enum(Windows.Devices.WiFiDirect.WiFiDirectConfigurationMethod;i4))",
                "{9b498bc0-b474-5587-b65c-e600965f8fd0}"},
      // TypedEventHandler<WiFiDirectDevice, Object>: a plain interface as the second argument.
      std::pair{"pinterface({9de1c534-6ae1-11e0-84e1-18a905bcc53f};"
                "rc(Windows.Devices.WiFiDirect.WiFiDirectDevice;{72deaaa8-72eb-4dae-8a28-8513355d2777});"
                "cinterface(IInspectable))",
                "{9208929a-2a3c-50ad-aa08-a0a986edbabe}"},
  };
  for (const auto& [text, published] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(braced(derived(text)), published);
  }
}

TEST(WinrtTables, SlotsCountTheBaseInterfacesFirst) {
  // put_IsAutonomousGroupOwnerEnabled is the sixth member after IUnknown's three and IInspectable's
  // three; a delegate's Invoke comes right after IUnknown's.
  EXPECT_EQ(companion::slotOf(companion::interfaces[2], "put_IsAutonomousGroupOwnerEnabled"), 11);
  EXPECT_EQ(companion::slotOf(companion::interfaces[4], "Invoke"), 3);
  EXPECT_EQ(companion::slotOf(companion::interfaces[5], "Stop"), 11);
  EXPECT_EQ(companion::slotOf(companion::interfaces[5], "put_Ssid"), -1);
  EXPECT_EQ(standin::slotOf(standin::interfaces[2], "put_IsAutonomousGroupOwnerEnabled"), 11);
  EXPECT_EQ(standin::slotOf(standin::interfaces[4], "Invoke"), 3);
}

} // namespace
