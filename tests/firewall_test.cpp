#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "share/firewall.h"
#include "support.h"

#include <gtest/gtest.h>

namespace movinara {
namespace {

const std::string program = R"(C:\Program Files\Movinara Dora\movinara-dora.exe)";

FirewallRule allowRule(long profiles, long protocol = protocolTcp, std::string path = program) {
  return {std::move(path), true, true, true, protocol, profiles, "*"};
}

FirewallRule blockRule(long profiles, long protocol = protocolTcp) {
  return {program, true, true, false, protocol, profiles, ""};
}

TEST(Firewall, DecidesFromTheRulesForThisProgramOnThePublicProfile) {
  const long both = firewallPrivate | firewallPublic;
  const long all = 0x7fffffff;
  auto with = [](FirewallRule rule, auto change) {
    change(rule);
    return rule;
  };
  struct Case {
    std::string name;
    FirewallReading reading;
    Firewall expected;
  };
  const std::vector<Case> cases{
      {"no rules", {true, false, {}}, Firewall::blocked},
      {"allow on Private only", {true, false, {allowRule(firewallPrivate)}}, Firewall::blocked},
      {"allow on Private and Public", {true, false, {allowRule(both)}}, Firewall::allowed},
      {"allow on every profile, any protocol", {true, false, {allowRule(all, protocolAny)}}, Firewall::allowed},
      {"a block rule beside an allow rule", {true, false, {allowRule(both), blockRule(both)}}, Firewall::blocked},
      {"the block rule first", {true, false, {blockRule(all, protocolAny), allowRule(both)}}, Firewall::blocked},
      {"a block rule for UDP only", {true, false, {allowRule(both), blockRule(both, 17)}}, Firewall::allowed},
      {"a block rule for Private only",
       {true, false, {allowRule(both), blockRule(firewallPrivate)}},
       Firewall::allowed},
      {"firewall off for Public", {false, false, {blockRule(both)}}, Firewall::allowed},
      {"a rule for another path",
       {true, false, {allowRule(both, protocolTcp, R"(C:\Other\movinara-dora.exe)")}},
       Firewall::blocked},
      {"a rule for every program", {true, false, {allowRule(both, protocolTcp, "")}}, Firewall::blocked},
      {"the path in another letter case and with slashes",
       {true, false, {allowRule(both, protocolTcp, "c:/program files/MOVINARA DORA/Movinara-Dora.EXE")}},
       Firewall::allowed},
      {"a disabled allow rule",
       {true, false, {with(allowRule(both), [](auto& r) { r.enabled = false; })}},
       Firewall::blocked},
      {"a disabled block rule",
       {true, false, {allowRule(both), with(blockRule(both), [](auto& r) { r.enabled = false; })}},
       Firewall::allowed},
      {"an outbound allow rule",
       {true, false, {with(allowRule(both), [](auto& r) { r.inbound = false; })}},
       Firewall::blocked},
      {"an outbound block rule",
       {true, false, {allowRule(both), with(blockRule(both), [](auto& r) { r.inbound = false; })}},
       Firewall::allowed},
      {"an allow rule for UDP", {true, false, {allowRule(both, 17)}}, Firewall::blocked},
      {"an allow rule for one port",
       {true, false, {with(allowRule(both), [](auto& r) { r.localPorts = "8080"; })}},
       Firewall::blocked},
      {"an allow rule without ports named",
       {true, false, {with(allowRule(both), [](auto& r) { r.localPorts = ""; })}},
       Firewall::allowed},
      {"Public lets inbound connections in by default", {true, true, {}}, Firewall::allowed},
      {"Public lets them in, but a block rule", {true, true, {blockRule(firewallPublic)}}, Firewall::blocked},
  };
  for (const auto& c : cases) EXPECT_EQ(decideFirewall(c.reading, program), c.expected) << c.name;
}

TEST(Firewall, DecisionNames) {
  EXPECT_EQ(firewallName(Firewall::nothingToDo), "none");
  EXPECT_EQ(firewallName(Firewall::unknown), "unknown");
  EXPECT_EQ(firewallName(Firewall::allowed), "allowed");
  EXPECT_EQ(firewallName(Firewall::blocked), "blocked");
}

TEST(Firewall, HelperParametersQuoteTheProgramsPath) {
  struct Case {
    std::string path;
    std::string parameters;
  };
  const std::vector<Case> cases{
      {R"(C:\Dora\movinara-dora.exe)", R"(--allow-firewall "C:\Dora\movinara-dora.exe")"},
      {program, R"(--allow-firewall "C:\Program Files\Movinara Dora\movinara-dora.exe")"},
      {R"(C:\Users\Gülşen Çağlar\İndirilenler\movinara-dora.exe)",
       R"(--allow-firewall "C:\Users\Gülşen Çağlar\İndirilenler\movinara-dora.exe")"},
      {R"(\\server\share\a b\movinara-dora.exe)", R"(--allow-firewall "\\server\share\a b\movinara-dora.exe")"},
      // Neither names a program that Windows could start; quoting them would change them.
      {R"(C:\a"b\movinara-dora.exe)", ""},
      {R"(C:\Dora\)", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(firewallHelperParameters(c.path), c.parameters) << c.path;
}

TEST(Firewall, OnlyTheHelpersExactArgumentsStartTheHelper) {
  const std::string self = R"(C:\Dora\movinara-dora.exe)";
  const std::string helper(firewallHelperSwitch);
  struct Case {
    std::vector<std::string> args;
    Start expected;
  };
  const std::vector<Case> cases{
      {{self}, Start::program},
      {{}, Start::program},
      {{self, "--whatever"}, Start::program},
      {{self, "x", helper}, Start::program},
      {{self, helper, self}, Start::helper},
      {{self, helper}, Start::forbidden},
      {{self, helper, R"(C:\Other\program.exe)"}, Start::forbidden},
      {{self, helper, self, "--port=80"}, Start::forbidden},
      {{self, helper, self + " "}, Start::forbidden},
      {{self, "--ALLOW-FIREWALL", self}, Start::program},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& arg : c.args) shown += "[" + arg + "]";
    EXPECT_EQ(startKind(c.args, self), c.expected) << shown;
  }
  // Without its own path the program never becomes the helper.
  EXPECT_EQ(startKind({"", helper, ""}, ""), Start::forbidden);
}

// The real program, given the helper's switch with anything but its own path, ends at once with
// status 2 and does nothing else: no control server, no address file, no helper.
TEST(Firewall, TheProgramRefusesOtherHelperArguments) {
  auto folder = programFolder();
  ASSERT_TRUE(folder);
  const std::string self = joinPath(*folder, std::string("movinara-dora") + std::string(programSuffix));
  test::Sandbox sandbox;
  const std::string addressFile = joinPath(sandbox.path(), "address");
  setEnvironment("MOVINARA_TEST_ADDRESS_FILE", addressFile);
  const std::vector<std::vector<std::string>> refused{
      {std::string(firewallHelperSwitch)},
      {std::string(firewallHelperSwitch), joinPath(*folder, "other.exe")},
      {std::string(firewallHelperSwitch), self, "extra"},
  };
  for (const auto& args : refused) {
    Error error;
    auto process = startProgram(self, args, error);
    ASSERT_TRUE(process) << error.message();
    EXPECT_EQ(process->wait(), 2) << args.back();
  }
  EXPECT_TRUE(sandbox.names().empty());
  setEnvironment("MOVINARA_TEST_ADDRESS_FILE", "");
}

} // namespace
} // namespace movinara
