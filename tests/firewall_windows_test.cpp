// The firewall's Windows side under wine: the helper's command line as Windows splits it, the
// rule reading where wine's firewall interfaces fall short, group policy's values for Public, and
// the request to stay awake.

#include "platform/platform_windows.h"
#include "platform/system.h"
#include "share/firewall.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <optional>
#include <ostream>

namespace movinara {

// Each setting as 1, 0 or "-" where the policy leaves it to this computer.
void PrintTo(const ProfilePolicy& p, std::ostream* out) {
  auto shown = [](const std::optional<bool>& v) { return v ? (*v ? "1" : "0") : "-"; };
  *out << "enabled " << shown(p.enabled) << ", blocks all " << shown(p.blocksAll) << ", allows inbound "
       << shown(p.allowsInbound) << ", local rules " << shown(p.localRulesApply);
}

namespace {

// What the started helper gets as its arguments from the system's own splitting.
TEST(FirewallWindows, HelperParametersComeBackAsTheSwitchAndThePath) {
  const std::vector<std::string> paths{
      R"(C:\Dora\movinara-dora.exe)",
      R"(C:\Program Files\Movinara Dora\movinara-dora.exe)",
      R"(C:\Users\Gülşen Çağlar\İndirilenler\Movinara Dora 2\movinara-dora.exe)",
      R"(D:\çok  boşluk\  \movinara-dora.exe)",
      R"(\\server\share\a b\movinara-dora.exe)",
  };
  for (const auto& path : paths) {
    const std::wstring line = L"\"" + wide(path) + L"\" " + wide(firewallHelperParameters(path));
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(args, nullptr);
    std::vector<std::string> split;
    for (int i = 0; i < count; ++i) split.push_back(narrow(args[i]));
    LocalFree(args);
    EXPECT_EQ(split, (std::vector<std::string>{path, std::string(firewallHelperSwitch), path})) << path;
    EXPECT_EQ(startKind(split, path), Start::helper) << path;
  }
}

// Wine's firewall interfaces are partial: the reading either gives a decision or "unknown", and
// never "nothing to do", which only other systems say.
TEST(FirewallWindows, ReadingGivesADecisionOrUnknown) {
  const Firewall decision = checkFirewall();
  EXPECT_NE(decision, Firewall::nothingToDo);
  // The same answer again: reading changes nothing.
  EXPECT_EQ(checkFirewall(), decision);
}

// Group policy's values for the firewall's profiles, written into the (test's own) registry as
// the policy would write them, and gone again with the object.
class FirewallPolicyValues {
public:
  struct Value {
    const wchar_t* profile;
    const wchar_t* name;
    DWORD data;
  };
  explicit FirewallPolicyValues(const std::vector<Value>& values) {
    clear();
    for (const auto& v : values) {
      const std::wstring path = std::wstring(root) + L"\\" + v.profile;
      HKEY key = nullptr;
      LSTATUS status =
          RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr);
      EXPECT_EQ(status, ERROR_SUCCESS) << narrow(path);
      if (status != ERROR_SUCCESS) continue;
      status = RegSetValueExW(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.data), sizeof v.data);
      EXPECT_EQ(status, ERROR_SUCCESS) << narrow(v.name);
      RegCloseKey(key);
    }
  }
  ~FirewallPolicyValues() { clear(); }
  FirewallPolicyValues(const FirewallPolicyValues&) = delete;
  FirewallPolicyValues& operator=(const FirewallPolicyValues&) = delete;

private:
  static void clear() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, root); }
  static constexpr const wchar_t* root = L"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall";
};

// What group policy sets for Public is read from Public's own key, whatever it sets for the
// other profiles; the older StandardProfile key stands for it only where neither Public nor
// Private has a key.
TEST(FirewallWindows, ReadsWhatGroupPolicySetsForThePublicProfile) {
  const wchar_t* publicKey = L"PublicProfile";
  const wchar_t* privateKey = L"PrivateProfile";
  const wchar_t* domainKey = L"DomainProfile";
  const wchar_t* standardKey = L"StandardProfile";
  auto policy = [](std::optional<bool> enabled, std::optional<bool> blocksAll, std::optional<bool> allowsInbound,
                   std::optional<bool> localRules) {
    return ProfilePolicy{enabled, blocksAll, allowsInbound, localRules};
  };
  const std::optional<bool> unset;
  struct Case {
    std::string name;
    std::vector<FirewallPolicyValues::Value> values;
    ProfilePolicy expected;
  };
  const std::vector<Case> cases{
      {"no policy", {}, {}},
      {"local rules ignored on Public only",
       {{publicKey, L"AllowLocalPolicyMerge", 0}, {privateKey, L"AllowLocalPolicyMerge", 1}},
       policy(unset, unset, unset, false)},
      {"local rules ignored on Private and Domain only",
       {{privateKey, L"AllowLocalPolicyMerge", 0},
        {domainKey, L"AllowLocalPolicyMerge", 0},
        {publicKey, L"EnableFirewall", 1}},
       policy(true, unset, unset, unset)},
      {"local rules ignored on Private, no key for Public", {{privateKey, L"AllowLocalPolicyMerge", 0}}, {}},
      {"block all on Public",
       {{publicKey, L"DoNotAllowExceptions", 1},
        {publicKey, L"EnableFirewall", 1},
        {publicKey, L"DefaultInboundAction", 1}},
       policy(true, true, false, unset)},
      {"block all on Private only",
       {{privateKey, L"DoNotAllowExceptions", 1}, {publicKey, L"DoNotAllowExceptions", 0}},
       policy(unset, false, unset, unset)},
      {"Public off, inbound allowed by default, local rules merged",
       {{publicKey, L"EnableFirewall", 0},
        {publicKey, L"DefaultInboundAction", 0},
        {publicKey, L"AllowLocalPolicyMerge", 1}},
       policy(false, unset, true, true)},
      // Notifications change nothing that decides; the key is there all the same.
      {"notifications off on Public", {{publicKey, L"DisableNotifications", 1}}, {}},
      {"the older key alone",
       {{standardKey, L"DoNotAllowExceptions", 1}, {standardKey, L"EnableFirewall", 1}},
       policy(true, true, unset, unset)},
      {"the older key beside Public's",
       {{standardKey, L"DoNotAllowExceptions", 1}, {publicKey, L"DisableNotifications", 1}},
       {}},
      {"the older key beside Private's", {{standardKey, L"EnableFirewall", 0}, {privateKey, L"EnableFirewall", 1}}, {}},
  };
  for (const auto& c : cases) {
    const FirewallPolicyValues values(c.values);
    EXPECT_EQ(readPublicPolicy(), c.expected) << c.name;
  }
  EXPECT_EQ(readPublicPolicy(), ProfilePolicy{});
}

TEST(FirewallWindows, KeepAwakeHoldsTheRequestWhileItRunsAndDropsItAfter) {
  EXECUTION_STATE during = 0;
  keepAwakeWhile([&during] {
    // Setting it again gives back what was in force.
    during = SetThreadExecutionState(ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_CONTINUOUS);
  });
  // The display too: a Modern Standby laptop sleeps, network and all, once its display is off.
  EXPECT_EQ(during & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_CONTINUOUS),
            ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_CONTINUOUS);
  const EXECUTION_STATE after = SetThreadExecutionState(ES_CONTINUOUS);
  EXPECT_EQ(after & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED), 0u);
}

} // namespace
} // namespace movinara
