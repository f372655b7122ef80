// Windows Defender Firewall through its COM interfaces: the rules read without elevation, and the
// elevated helper that lets this program through.

#include "share/firewall.h"

#include "platform/platform_windows.h"
#include "platform/system.h"

#include <functional>
#include <optional>
#include <utility>

// The firewall's class and interface identifiers, defined in this file.
#include <initguid.h>

#include <netfw.h>
#include <objbase.h>
#include <oleauto.h>
#include <shellapi.h>

namespace movinara {

namespace {

// One reference to a COM object, released at the end of the scope.
template <class T> class Com {
public:
  Com() = default;
  explicit Com(T* held) : p_(held) {}
  Com(Com&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Com(const Com&) = delete;
  Com& operator=(const Com&) = delete;
  ~Com() {
    if (p_) p_->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  void** out() { return reinterpret_cast<void**>(&p_); }
  T** put() { return &p_; }

private:
  T* p_ = nullptr;
};

// A text that COM allocated, or one handed to it.
class Bstr {
public:
  Bstr() = default;
  explicit Bstr(const std::wstring& text) : s_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  ~Bstr() { SysFreeString(s_); }
  BSTR get() const { return s_; }
  BSTR* put() { return &s_; }
  std::wstring text() const { return s_ ? std::wstring(s_, SysStringLen(s_)) : std::wstring(); }

private:
  BSTR s_ = nullptr;
};

// The text with its environment variables (%ProgramFiles%...) expanded; as it is when that fails.
std::wstring expanded(const std::wstring& text) {
  if (text.find(L'%') == std::wstring::npos) return text;
  DWORD n = ExpandEnvironmentStringsW(text.c_str(), nullptr, 0);
  if (n == 0) return text;
  std::wstring out(n, L'\0');
  n = ExpandEnvironmentStringsW(text.c_str(), out.data(), n);
  if (n == 0 || n > out.size()) return text;
  out.resize(n - 1);
  return out;
}

// The path with its short (8.3) names made long; as it is when the file cannot be found.
std::wstring longForm(const std::wstring& path) {
  // Only the names that Windows makes short hold a tilde: others are their own long form.
  if (path.find(L'~') == std::wstring::npos) return path;
  DWORD n = GetLongPathNameW(path.c_str(), nullptr, 0);
  if (n == 0) return path;
  std::wstring out(n, L'\0');
  n = GetLongPathNameW(path.c_str(), out.data(), n);
  if (n == 0 || n >= out.size()) return path;
  out.resize(n);
  return out;
}

// The record of one rule; none when one of the fields that decide cannot be read.
std::optional<FirewallRule> record(INetFwRule* rule) {
  FirewallRule r;
  Bstr application, ports;
  VARIANT_BOOL enabled = VARIANT_FALSE;
  NET_FW_RULE_DIRECTION direction = NET_FW_RULE_DIR_OUT;
  NET_FW_ACTION action = NET_FW_ACTION_BLOCK;
  LONG protocol = 0, profiles = 0;
  if (FAILED(rule->get_ApplicationName(application.put())) || FAILED(rule->get_Enabled(&enabled)) ||
      FAILED(rule->get_Direction(&direction)) || FAILED(rule->get_Action(&action)) ||
      FAILED(rule->get_Protocol(&protocol)) || FAILED(rule->get_Profiles(&profiles)))
    return std::nullopt;
  // Rules of some protocols have no ports to give.
  const bool portsRead = SUCCEEDED(rule->get_LocalPorts(ports.put()));
  r.application = narrow(application.text());
  r.enabled = enabled != VARIANT_FALSE;
  r.inbound = direction == NET_FW_RULE_DIR_IN;
  r.allow = action == NET_FW_ACTION_ALLOW;
  r.protocol = protocol;
  r.profiles = profiles;
  r.localPorts = portsRead ? narrow(ports.text()) : std::string();
  return r;
}

// Calls `each` with every rule and its record; false when a rule cannot be read or `each` says so.
bool forEachRule(INetFwRules* rules, const std::function<bool(INetFwRule*, const FirewallRule&)>& each) {
  Com<IUnknown> unknown;
  if (FAILED(rules->get__NewEnum(unknown.put())) || !unknown.get()) return false;
  Com<IEnumVARIANT> items;
  if (FAILED(unknown->QueryInterface(IID_IEnumVARIANT, items.out())) || !items.get()) return false;
  for (;;) {
    VARIANT item;
    VariantInit(&item);
    ULONG fetched = 0;
    HRESULT result = items->Next(1, &item, &fetched);
    if (FAILED(result)) return false;
    if (result != S_OK || fetched == 0) return true;
    Com<INetFwRule> rule;
    bool read = (item.vt == VT_DISPATCH || item.vt == VT_UNKNOWN) && item.punkVal != nullptr &&
                SUCCEEDED(item.punkVal->QueryInterface(IID_INetFwRule, rule.out())) && rule.get();
    VariantClear(&item);
    if (!read) return false;
    auto r = record(rule.get());
    if (!r || !each(rule.get(), *r)) return false;
  }
}

Com<INetFwPolicy2> openPolicy() {
  Com<INetFwPolicy2> policy;
  if (FAILED(CoCreateInstance(CLSID_NetFwPolicy2, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwPolicy2, policy.out())))
    return Com<INetFwPolicy2>();
  return policy;
}

// The Public profile's settings, whether rules of this computer take effect in the profiles in
// use, group policy's settings for Public, and every rule; none when any of it cannot be read.
std::optional<FirewallReading> readPolicy(INetFwPolicy2* policy) {
  FirewallReading reading;
  VARIANT_BOOL enabled = VARIANT_TRUE;
  VARIANT_BOOL blocksAll = VARIANT_FALSE;
  NET_FW_ACTION inbound = NET_FW_ACTION_BLOCK;
  NET_FW_MODIFY_STATE modify = NET_FW_MODIFY_STATE_OK;
  Com<INetFwRules> rules;
  if (FAILED(policy->get_FirewallEnabled(NET_FW_PROFILE2_PUBLIC, &enabled)) ||
      FAILED(policy->get_BlockAllInboundTraffic(NET_FW_PROFILE2_PUBLIC, &blocksAll)) ||
      FAILED(policy->get_DefaultInboundAction(NET_FW_PROFILE2_PUBLIC, &inbound)) ||
      FAILED(policy->get_LocalPolicyModifyState(&modify)) || FAILED(policy->get_Rules(rules.put())) || !rules.get())
    return std::nullopt;
  // Without the profiles in use, the modify state is taken for none of them: Public's own
  // policy still counts.
  long current = 0;
  if (FAILED(policy->get_CurrentProfileTypes(&current))) current = 0;
  reading.publicEnabled = enabled != VARIANT_FALSE;
  reading.publicBlocksAll = blocksAll != VARIANT_FALSE;
  reading.publicAllowsInbound = inbound == NET_FW_ACTION_ALLOW;
  reading.localRules = modify == NET_FW_MODIFY_STATE_GP_OVERRIDE       ? LocalRules::groupPolicy
                       : modify == NET_FW_MODIFY_STATE_INBOUND_BLOCKED ? LocalRules::inboundBlocked
                                                                       : LocalRules::apply;
  reading.currentProfiles = current;
  reading.publicPolicy = readPublicPolicy();
  bool complete = forEachRule(rules.get(), [&reading](INetFwRule*, const FirewallRule& r) {
    reading.rules.push_back(r);
    return true;
  });
  if (!complete) return std::nullopt;
  return reading;
}

// Removes one rule. The collection removes by name, and names are not unique (the system's own
// prompt names the allow and block rules of a program alike), so the rule gets a name of its own
// first.
bool removeRule(INetFwRules* rules, INetFwRule* rule) {
  GUID unique;
  if (FAILED(CoCreateGuid(&unique))) return false;
  wchar_t text[64];
  if (StringFromGUID2(unique, text, 64) == 0) return false;
  Bstr name(std::wstring(L"Movinara Dora ") + text);
  return SUCCEEDED(rule->put_Name(name.get())) && SUCCEEDED(rules->Remove(name.get()));
}

// Adds the one inbound allow rule: this program's path, TCP, Private and Public, local subnet.
bool addAllowRule(INetFwRules* rules, const std::string& program) {
  Com<INetFwRule> rule;
  if (FAILED(CoCreateInstance(CLSID_NetFwRule, nullptr, CLSCTX_INPROC_SERVER, IID_INetFwRule, rule.out())))
    return false;
  Bstr name(L"Movinara Dora (telefon)");
  Bstr description(L"Movinara Dora: geçici Wi-Fi ağındaki telefonun bu bilgisayara dosya aktarması için.");
  Bstr application(wide(program));
  Bstr remote(L"LocalSubnet");
  return SUCCEEDED(rule->put_Name(name.get())) && SUCCEEDED(rule->put_Description(description.get())) &&
         SUCCEEDED(rule->put_ApplicationName(application.get())) &&
         SUCCEEDED(rule->put_Protocol(NET_FW_IP_PROTOCOL_TCP)) && SUCCEEDED(rule->put_Direction(NET_FW_RULE_DIR_IN)) &&
         SUCCEEDED(rule->put_Action(NET_FW_ACTION_ALLOW)) &&
         SUCCEEDED(rule->put_Profiles(NET_FW_PROFILE2_PRIVATE | NET_FW_PROFILE2_PUBLIC)) &&
         SUCCEEDED(rule->put_RemoteAddresses(remote.get())) && SUCCEEDED(rule->put_Enabled(VARIANT_TRUE)) &&
         SUCCEEDED(rules->Add(rule.get()));
}

// How long the helper may take for its work once the user has let it run.
constexpr DWORD helperLimit = 60 * 1000;

// Group policy's keys for the firewall's profiles.
constexpr const wchar_t* policyRoot = L"SOFTWARE\\Policies\\Microsoft\\WindowsFirewall\\";

// A key of group policy's for the firewall, open for reading until the end of the scope.
class PolicyKey {
public:
  explicit PolicyKey(const wchar_t* profile) {
    const std::wstring path = std::wstring(policyRoot) + profile;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key_) != ERROR_SUCCESS)
      key_ = nullptr;
  }
  PolicyKey(const PolicyKey&) = delete;
  PolicyKey& operator=(const PolicyKey&) = delete;
  ~PolicyKey() {
    if (key_) RegCloseKey(key_);
  }
  bool exists() const { return key_ != nullptr; }
  // The value as a switch (0 off, anything else on); none when it is not set as a number.
  std::optional<bool> flag(const wchar_t* name) const {
    DWORD value = 0, size = sizeof value;
    if (!key_ || RegGetValueW(key_, nullptr, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS)
      return std::nullopt;
    return value != 0;
  }

private:
  HKEY key_ = nullptr;
};

} // namespace

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  const std::wstring x = wide(a), y = wide(b);
  return CompareStringOrdinal(x.data(), static_cast<int>(x.size()), y.data(), static_cast<int>(y.size()), TRUE) ==
         CSTR_EQUAL;
}

std::string windowsPathForm(const std::string& path) { return narrow(longForm(expanded(wide(path)))); }

ProfilePolicy readPublicPolicy() {
  ProfilePolicy policy;
  const PolicyKey publicKey(L"PublicProfile");
  if (publicKey.exists()) {
    policy.enabled = publicKey.flag(L"EnableFirewall");
    policy.blocksAll = publicKey.flag(L"DoNotAllowExceptions");
    // 0 allows, 1 blocks.
    if (auto blocks = publicKey.flag(L"DefaultInboundAction")) policy.allowsInbound = !*blocks;
    policy.localRulesApply = publicKey.flag(L"AllowLocalPolicyMerge");
    return policy;
  }
  // The older policy of the same settings for Private and Public at once, which counts only where
  // neither has a key of its own, and which cannot set the default action or the local rules.
  if (PolicyKey(L"PrivateProfile").exists()) return policy;
  const PolicyKey standard(L"StandardProfile");
  policy.enabled = standard.flag(L"EnableFirewall");
  policy.blocksAll = standard.flag(L"DoNotAllowExceptions");
  return policy;
}

Firewall checkFirewall() {
  auto program = programPath();
  if (!program) return Firewall::unknown;
  ComScope com(COINIT_MULTITHREADED);
  if (!com.ready()) return Firewall::unknown;
  Com<INetFwPolicy2> policy = openPolicy();
  if (!policy.get()) return Firewall::unknown;
  auto reading = readPolicy(policy.get());
  if (!reading) return Firewall::unknown;
  return decideFirewall(*reading, *program, windowsPathForm);
}

Elevation askToAllowFirewall() {
  auto program = programPath();
  if (!program) return Elevation::failed;
  const std::string parameters = firewallHelperParameters(*program);
  if (parameters.empty()) return Elevation::failed;
  // The shell wants a single-threaded apartment for its verbs.
  ComScope com(COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring file = wide(*program);
  const std::wstring arguments = wide(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  // No zone check: the program is starting itself again, which the user has let run already, and a
  // folder unpacked from a downloaded archive would otherwise bring a second warning first.
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI | SEE_MASK_NOZONECHECKS;
  // The program has no window of its own. Without an owner in front the elevation prompt may only
  // flash in the taskbar; the browser whose button asked for it is in front.
  info.hwnd = GetForegroundWindow();
  info.lpVerb = L"runas";
  info.lpFile = file.c_str();
  info.lpParameters = arguments.c_str();
  info.nShow = SW_HIDE;
  // Returns once the user has answered the system's prompt.
  if (!ShellExecuteExW(&info)) return GetLastError() == ERROR_CANCELLED ? Elevation::cancelled : Elevation::failed;
  if (info.hProcess == nullptr) return Elevation::failed;
  OwnedHandle helper;
  helper.handle = info.hProcess;
  DWORD code = 1;
  if (WaitForSingleObject(helper.handle, helperLimit) != WAIT_OBJECT_0 || !GetExitCodeProcess(helper.handle, &code))
    return Elevation::failed;
  return elevationOf(static_cast<int>(code));
}

int runFirewallHelper() {
  auto program = programPath();
  if (!program) return 1;
  ComScope com(COINIT_APARTMENTTHREADED);
  if (!com.ready()) return 1;
  Com<INetFwPolicy2> policy = openPolicy();
  Com<INetFwRules> rules;
  if (!policy.get() || FAILED(policy->get_Rules(rules.put())) || !rules.get()) return 1;
  const std::string programForm = windowsPathForm(*program);

  // The rules that keep the phone out, collected first: the collection does not change while it is read.
  std::vector<std::pair<Com<INetFwRule>, long>> stopping;
  bool read = forEachRule(rules.get(), [&](INetFwRule* rule, const FirewallRule& r) {
    if (stopsThePhone(r, programForm, windowsPathForm)) {
      rule->AddRef();
      stopping.emplace_back(Com<INetFwRule>(rule), r.profiles);
    }
    return true;
  });
  if (!read) return 1;
  // Only Public goes: what such a rule says of the other profiles stays as the user or Windows set it.
  for (const auto& [rule, profiles] : stopping) {
    const long left = withoutPublic(profiles);
    if (left != 0) rule->put_Profiles(left);
    else removeRule(rules.get(), rule.get());
  }

  auto reading = readPolicy(policy.get());
  if (!reading) return 1;
  // What is still there could not be changed here: it comes from group policy.
  for (const auto& rule : reading->rules)
    if (stopsThePhone(rule, programForm, windowsPathForm)) return helperStatus(Firewall::policy);
  // The rule goes in even while Public blocks everything, so that the phone gets through once the
  // user has turned that off.
  FirewallReading rulesAlone = *reading;
  rulesAlone.publicBlocksAll = false;
  rulesAlone.localRules = LocalRules::apply;
  rulesAlone.publicPolicy.blocksAll.reset();
  rulesAlone.publicPolicy.localRulesApply.reset();
  if (decideFirewall(rulesAlone, *program, windowsPathForm) != Firewall::allowed) {
    if (!addAllowRule(rules.get(), *program)) return 1;
    reading = readPolicy(policy.get());
    if (!reading) return 1;
  }
  return helperStatus(decideFirewall(*reading, *program, windowsPathForm));
}

} // namespace movinara
