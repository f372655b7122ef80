#include "platform/files.h"
#include "platform/processes.h"
#include "platform/system.h"
#include "share/firewall.h"
#include "support.h"

#include <gtest/gtest.h>

#include <functional>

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
  EXPECT_EQ(firewallName(Firewall::blockAll), "blockall");
  EXPECT_EQ(firewallName(Firewall::policy), "policy");
}

// Letter case aside over all of Unicode, as Windows compares names: each letter by its simple
// upper-case form, with no language's own rules, so Turkish dotless ı and dotted İ stay letters of
// their own.
TEST(Firewall, PathsCompareLikeWindowsOrdinalIgnoringCase) {
  struct Case {
    std::string a;
    std::string b;
    bool same;
  };
  const std::vector<Case> cases{
      {R"(C:\Users\Çağrı)", R"(c:\users\çağrı)", true},
      {"ÇĞÖŞÜ", "çğöşü", true},
      {"Ş", "ş", true},
      {"Işık", "işık", true},
      {"I", "ı", false},
      {"İ", "i", false},
      {"İ", "I", false},
      {"ı", "i", false},
      {"ΣΊΣΥΦΟΣ Москва", "σίσυφοσ москва", true},
      {R"(C:/Program Files/x.exe)", R"(c:\PROGRAM FILES\X.EXE)", true},
      {"a.exe", "a.exe ", false},
      {"straße", "STRASSE", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sameWindowsPath(c.a, c.b), c.same) << c.a << " | " << c.b;
    EXPECT_EQ(sameWindowsPath(c.b, c.a), c.same) << c.b << " | " << c.a;
  }
}

// The decision over paths as Windows' own prompt and other tools write them: in lower case after
// the drive letter, with a variable, in short (8.3) form. The form given here stands for what
// windowsPathForm does on Windows.
TEST(Firewall, DecidesOverEveryFormOfTheProgramsPath) {
  const std::string self = R"(C:\Users\Çağrı Işık\Downloads\Movinara Dora\movinara-dora.exe)";
  const std::string shortForm = R"(C:\Users\AAFE~1\DOWNLO~1\MOVINA~1\MOVINA~1.EXE)";
  const PathForm form = [&](const std::string& path) {
    if (path == shortForm) return self;
    const std::string variable = "%USERPROFILE%";
    if (path.starts_with(variable)) return R"(C:\Users\Çağrı Işık)" + path.substr(variable.size());
    return path;
  };
  const long both = firewallPrivate | firewallPublic;
  auto allow = [](std::string path) { return FirewallRule{std::move(path), true, true, true, protocolTcp, both, "*"}; };
  auto block = [](std::string path) {
    return FirewallRule{std::move(path), true, true, false, protocolTcp, firewallPublic, ""};
  };
  // What Windows' own prompt writes: the path in lower case after the drive letter.
  const std::string prompts = R"(C:\users\çağrı işık\downloads\movinara dora\movinara-dora.exe)";
  struct Case {
    std::string name;
    std::vector<FirewallRule> rules;
    Firewall expected;
  };
  const std::vector<Case> cases{
      {"the helper's allow rule and the prompt's block rule", {allow(self), block(prompts)}, Firewall::blocked},
      {"the prompt's allow rule", {allow(prompts)}, Firewall::allowed},
      {"the path in Windows' capitals, where ı stays",
       {allow(R"(C:\USERS\ÇAĞRı IŞıK\DOWNLOADS\MOVINARA DORA\MOVINARA-DORA.EXE)")},
       Firewall::allowed},
      // Turkish rules make ı an I, which Windows takes for another letter.
      {"the path in Turkish capitals",
       {allow(R"(C:\USERS\ÇAĞRI IŞIK\DOWNLOADS\MOVINARA DORA\MOVINARA-DORA.EXE)")},
       Firewall::blocked},
      {"through %USERPROFILE%",
       {allow(R"(%USERPROFILE%\Downloads\Movinara Dora\movinara-dora.exe)")},
       Firewall::allowed},
      {"a block rule through %USERPROFILE%",
       {allow(self), block(R"(%USERPROFILE%\downloads\movinara dora\movinara-dora.exe)")},
       Firewall::blocked},
      {"the short form", {allow(shortForm)}, Firewall::allowed},
      {"a block rule in the short form", {allow(self), block(shortForm)}, Firewall::blocked},
      {"another program", {allow(R"(c:\users\çağrı işık\downloads\movinara-dora.exe)")}, Firewall::blocked},
      {"another folder, dotted i where the name has ı",
       {allow(R"(c:\users\çağri işik\downloads\movinara dora\movinara-dora.exe)")},
       Firewall::blocked},
  };
  for (const auto& c : cases) {
    FirewallReading reading;
    reading.rules = c.rules;
    EXPECT_EQ(decideFirewall(reading, self, form), c.expected) << c.name;
  }
  // The program's own path may come in the short form too.
  FirewallReading reading;
  reading.rules = {allow(self)};
  EXPECT_EQ(decideFirewall(reading, shortForm, form), Firewall::allowed);
}

// Settings that every rule must give way to, and that only the user (or the organisation) can
// change: each has a decision of its own. They count for Public, where the temporary network is:
// what the firewall says of the profiles in use (the home or office network's before a share
// opens) counts only while Public alone is in use, and group policy's values for Public win over
// what the firewall reads for it.
TEST(Firewall, BlockAllAndGroupPolicyComeBeforeTheRules) {
  const long both = firewallPrivate | firewallPublic;
  using Change = std::function<void(FirewallReading&)>;
  auto current = [](long profiles, LocalRules local) {
    return [=](FirewallReading& r) {
      r.currentProfiles = profiles;
      r.localRules = local;
    };
  };
  struct Case {
    std::string name;
    Change change;
    Firewall expected;
  };
  const std::vector<Case> cases{
      {"nothing in the way", [](auto&) {}, Firewall::allowed},
      {"block all on Public", [](auto& r) { r.publicBlocksAll = true; }, Firewall::blockAll},
      {"Public off", [](auto& r) { r.publicEnabled = false; }, Firewall::allowed},
      {"Public off, block all and group policy there",
       [](auto& r) {
         r.publicEnabled = false;
         r.publicBlocksAll = true;
         r.currentProfiles = firewallPublic;
         r.localRules = LocalRules::groupPolicy;
       },
       Firewall::allowed},

      // What the firewall says of the profiles in use.
      {"group policy on Public, the only profile in use", current(firewallPublic, LocalRules::groupPolicy),
       Firewall::policy},
      {"inbound blocked on Public, the only profile in use", current(firewallPublic, LocalRules::inboundBlocked),
       Firewall::blockAll},
      {"group policy on the private network in use, none for Public", current(firewallPrivate, LocalRules::groupPolicy),
       Firewall::allowed},
      {"group policy on the office network in use, none for Public", current(firewallDomain, LocalRules::groupPolicy),
       Firewall::allowed},
      {"inbound blocked on the private network in use only", current(firewallPrivate, LocalRules::inboundBlocked),
       Firewall::allowed},
      {"group policy on Private and Public in use, none for Public alone",
       current(firewallPrivate | firewallPublic, LocalRules::groupPolicy), Firewall::allowed},
      {"group policy, the profiles in use unknown", current(0, LocalRules::groupPolicy), Firewall::allowed},

      // Group policy's values for Public.
      {"policy ignores local rules on Public, the private network in use is free",
       [](auto& r) {
         r.currentProfiles = firewallPrivate;
         r.publicPolicy.localRulesApply = false;
       },
       Firewall::policy},
      {"policy ignores local rules on Public, the profiles in use unknown",
       [](auto& r) { r.publicPolicy.localRulesApply = false; }, Firewall::policy},
      {"policy lets local rules count on Public, group policy on the office network in use",
       [current](auto& r) {
         current(firewallDomain, LocalRules::groupPolicy)(r);
         r.publicPolicy.localRulesApply = true;
       },
       Firewall::allowed},
      {"policy blocks all on Public, the firewall reads it not", [](auto& r) { r.publicPolicy.blocksAll = true; },
       Firewall::blockAll},
      {"policy blocks all and ignores local rules on Public",
       [](auto& r) {
         r.publicPolicy.blocksAll = true;
         r.publicPolicy.localRulesApply = false;
       },
       Firewall::blockAll},
      // Block all is on wherever either says so.
      {"policy leaves block all off, the firewall has it on",
       [](auto& r) {
         r.publicBlocksAll = true;
         r.publicPolicy.blocksAll = false;
       },
       Firewall::blockAll},
      {"policy turns Public off where the firewall reads it on",
       [](auto& r) {
         r.publicPolicy.enabled = false;
         r.publicPolicy.blocksAll = true;
         r.publicPolicy.localRulesApply = false;
       },
       Firewall::allowed},
      {"policy turns Public on where the firewall reads it off",
       [](auto& r) {
         r.publicEnabled = false;
         r.publicPolicy.enabled = true;
         r.publicPolicy.localRulesApply = false;
       },
       Firewall::policy},
      {"policy turns Public on, no rule for the program",
       [](auto& r) {
         r.publicEnabled = false;
         r.publicPolicy.enabled = true;
         r.rules.clear();
       },
       Firewall::blocked},
      {"policy allows inbound connections on Public by default",
       [](auto& r) {
         r.rules.clear();
         r.publicPolicy.allowsInbound = true;
       },
       Firewall::allowed},
      {"policy blocks by default where the firewall reads allow",
       [](auto& r) {
         r.rules.clear();
         r.publicAllowsInbound = true;
         r.publicPolicy.allowsInbound = false;
       },
       Firewall::blocked},
  };
  for (const auto& c : cases) {
    FirewallReading reading;
    reading.rules = {allowRule(both)};
    c.change(reading);
    EXPECT_EQ(decideFirewall(reading, program), c.expected) << c.name;
  }
}

// The helper takes out of a rule only what keeps the phone out: Public, from an enabled inbound
// rule that blocks TCP for this program. Everything else stays as it is.
TEST(Firewall, TheHelperChangesOnlyWhatStopsThePhone) {
  const long all = 0x7fffffff;
  auto rule = [](bool enabled, bool inbound, bool allow, long protocol, long profiles, std::string path = program) {
    return FirewallRule{std::move(path), enabled, inbound, allow, protocol, profiles, ""};
  };
  struct Case {
    std::string name;
    FirewallRule rule;
    long left; // -1: the rule stays untouched; 0: it goes
  };
  const std::vector<Case> cases{
      {"the prompt's block rule on Public", rule(true, true, false, protocolTcp, firewallPublic), 0},
      {"a block rule of every protocol on every profile", rule(true, true, false, protocolAny, all),
       firewallDomain | firewallPrivate},
      {"a block rule on Private and Public", rule(true, true, false, protocolTcp, firewallPrivate | firewallPublic),
       firewallPrivate},
      {"in lower case",
       rule(true, true, false, protocolTcp, firewallPublic, R"(c:\program files\movinara dora\movinara-dora.exe)"), 0},
      {"a disabled block rule", rule(false, true, false, protocolTcp, firewallPublic), -1},
      {"a block rule on Domain and Private", rule(true, true, false, protocolTcp, firewallDomain | firewallPrivate),
       -1},
      {"a block rule for UDP", rule(true, true, false, 17, firewallPublic), -1},
      {"an outbound block rule", rule(true, false, false, protocolTcp, firewallPublic), -1},
      {"an allow rule", rule(true, true, true, protocolTcp, firewallPublic), -1},
      {"another program's block rule", rule(true, true, false, protocolTcp, firewallPublic, R"(C:\Other\a.exe)"), -1},
  };
  for (const auto& c : cases) {
    const bool stops = stopsThePhone(c.rule, program, {});
    EXPECT_EQ(stops, c.left >= 0) << c.name;
    if (stops) {
      EXPECT_EQ(withoutPublic(c.rule.profiles), c.left) << c.name;
    }
  }
}

// What the helper's exit status tells the program, for each decision the helper can end with.
TEST(Firewall, TheHelpersStatusCarriesItsOutcome) {
  EXPECT_EQ(elevationOf(helperStatus(Firewall::allowed)), Elevation::done);
  EXPECT_EQ(elevationOf(helperStatus(Firewall::blockAll)), Elevation::blockAll);
  EXPECT_EQ(elevationOf(helperStatus(Firewall::policy)), Elevation::policy);
  EXPECT_EQ(elevationOf(helperStatus(Firewall::blocked)), Elevation::failed);
  EXPECT_EQ(elevationOf(helperStatus(Firewall::unknown)), Elevation::failed);
  // The status of a program that refused the helper's arguments, and of one that could not say.
  EXPECT_EQ(elevationOf(2), Elevation::failed);
  EXPECT_EQ(elevationOf(-1), Elevation::failed);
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
