#pragma once

// The firewall: whether a phone on the temporary network gets through to this program, and the elevated helper that
// lets it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace movinara {

// The firewall's profiles, as bits of FirewallRule::profiles.
inline constexpr long firewallDomain = 1;
inline constexpr long firewallPrivate = 2;
inline constexpr long firewallPublic = 4;

// The firewall's protocol numbers that matter here.
inline constexpr long protocolTcp = 6;
inline constexpr long protocolAny = 256;

// One rule of the firewall, as read from it.
struct FirewallRule {
  // The program that the rule is for, as the rule names it; empty for a rule of every program.
  std::string application;
  bool enabled = false;
  bool inbound = false;
  bool allow = false;
  long protocol = protocolAny;
  long profiles = 0;
  // "*" (or empty) for every local port.
  std::string localPorts;
};

// Whether the rules of this computer take effect in the profiles in use (the firewall's
// LocalPolicyModifyState). Before a share opens those are the profiles of the networks the PC is
// on (a home network's Private, an office's Domain), not yet the temporary network's Public.
enum class LocalRules {
  apply,
  groupPolicy,    // the profile is controlled by group policy: rules added here do not count
  inboundBlocked, // no unsolicited inbound connection is let in, whatever the rules say
};

// What group policy sets for one profile of the firewall; each setting empty where the policy
// leaves it to this computer.
struct ProfilePolicy {
  std::optional<bool> enabled;         // EnableFirewall
  std::optional<bool> blocksAll;       // DoNotAllowExceptions: every inbound connection blocked, allowed apps too
  std::optional<bool> allowsInbound;   // DefaultInboundAction: 0 allows what no rule matches, 1 blocks it
  std::optional<bool> localRulesApply; // AllowLocalPolicyMerge: 0 has the rules of this computer ignored
  bool operator==(const ProfilePolicy&) const = default;
};

// What the firewall says about the Public profile, where Windows puts the temporary network.
struct FirewallReading {
  bool publicEnabled = true;
  // Public's default for inbound connections that no rule matches: allow (rare) or block.
  bool publicAllowsInbound = false;
  std::vector<FirewallRule> rules;
  // "Block all incoming connections, including those in the list of allowed apps" on Public.
  bool publicBlocksAll = false;
  LocalRules localRules = LocalRules::apply;
  // The profiles in use (bits of firewallDomain...), which localRules describes; 0 when unknown.
  long currentProfiles = 0;
  // What group policy sets for Public itself, whatever profiles are in use.
  ProfilePolicy publicPolicy = {};
};

// Whether a phone on the temporary network gets through to this program.
enum class Firewall {
  nothingToDo, // no firewall of this kind on this system
  unknown,     // the firewall could not be read
  allowed,
  blocked,  // rules keep the phone out; the helper can change them
  blockAll, // Public blocks every incoming connection: only the user can change that setting
  policy,   // group policy decides, and rules of this computer do not count
};

// The name of a decision in the control page's reply: "none", "unknown", "allowed", "blocked",
// "blockall" or "policy".
std::string_view firewallName(Firewall decision);

// Whether two texts are the same, ordinal and letter case aside over all of Unicode, the way Windows
// compares names (CompareStringOrdinal ignoring case): each UTF-16 unit by its simple upper-case
// form, so that "ç" is "Ç" and "ş" is "Ş", but "ı" is not "I" and "i" not "İ".
bool sameIgnoringCase(std::string_view a, std::string_view b);

// Whether two Windows paths name the same file as written: compared as sameIgnoringCase does, with
// "/" read as "\".
bool sameWindowsPath(std::string_view a, std::string_view b);

// Gives a path in the form in which it is compared with others. Windows' own prompt and other
// tools name a program as they please: "%USERPROFILE%\...", a short (8.3) name, letters in
// either case.
using PathForm = std::function<std::string(const std::string&)>;

// The path with its environment variables (%ProgramFiles%...) expanded and its short (8.3)
// names made long, as far as the file exists; other systems give it unchanged.
std::string windowsPathForm(const std::string& path);

// Whether the rule keeps a TCP connection from the Public profile out of the program, whose path
// is given in its form: enabled, inbound, blocking, TCP or every protocol, Public among its
// profiles, and for the program's path in its form.
bool stopsThePhone(const FirewallRule& rule, const std::string& programForm, const PathForm& form);

// Decides from the reading whether the firewall lets a TCP connection from the Public profile
// through to the program at the path (each path taken in its form; as written without one): off
// for Public, or else not blocking every inbound connection there, rules of this computer in
// effect there, no rule that stopsThePhone, and either an enabled inbound allow rule for the
// program that covers TCP on Public on every local port or Public's default allowing inbound
// connections. Public's policy wins over what the firewall reads for it where it sets a value
// (block all where either says so); localRules counts only while Public alone is in use.
Firewall decideFirewall(const FirewallReading& reading, std::string_view program, const PathForm& form = {});

// The profiles that a rule which stopsThePhone keeps once the helper has taken Public out of it;
// 0 when nothing is left and the rule goes.
long withoutPublic(long profiles);

// The argument that starts the program as the firewall helper, followed by the program's own path.
inline constexpr std::string_view firewallHelperSwitch = "--allow-firewall";

// The parameters for starting the program at the path as its firewall helper: the switch and the
// path in double quotation marks. Empty for a path that cannot be quoted so (one with a quotation
// mark or ending in a backslash, neither of which names a Windows program).
std::string firewallHelperParameters(std::string_view program);

// How the program was started, by its arguments (the program's name first).
enum class Start {
  program,   // the ordinary program: any arguments but the helper's are ignored
  helper,    // exactly the helper switch and the program's own path
  forbidden, // the helper switch with anything else: the program does nothing and ends
};
Start startKind(const std::vector<std::string>& args, std::string_view ownPath);

// What group policy sets for the Public profile, from its values under
// HKLM\SOFTWARE\Policies\Microsoft\WindowsFirewall\PublicProfile, which every user may read; the
// older StandardProfile key's where neither PublicProfile nor PrivateProfile exists. Nothing on
// other systems.
ProfilePolicy readPublicPolicy();

// The firewall's decision for this program. Reads without elevation; unknown when the firewall
// cannot be read; nothingToDo on systems without it. Slow (COM): not on a server thread.
Firewall checkFirewall();

// How the elevated helper ended.
enum class Elevation {
  nothingToDo, // no firewall of this kind on this system
  done,        // the helper let the program through
  cancelled,   // the user (or the lack of an administrator) refused the elevation; nothing changed
  failed,      // the helper could not start or could not change the rules
  blockAll,    // Public blocks every incoming connection, which the helper leaves as it is
  policy,      // group policy keeps the program out: a rule that is not this computer's, or rules here do not count
};

// The helper's exit status for the decision it ends with, and what the status tells the program.
int helperStatus(Firewall decision);
Elevation elevationOf(int status);

// Starts this program elevated as its firewall helper, with one prompt of the system, and waits
// for it to end. Blocks until the user has answered: not on a server thread. The prompt belongs to
// the window in front (the browser's), so that Windows brings it forward rather than only
// flashing it in the taskbar.
Elevation askToAllowFirewall();

// The helper's work, elevated: takes Public out of the rules that stopsThePhone (a rule left with
// no profile goes) and, unless the firewall then lets the program through already, adds one
// inbound allow rule for this program's path, TCP, Private and Public profiles, remote addresses
// on the local subnet. It never changes the profiles' own settings. Gives the process's exit
// status, helperStatus of the decision it ends with; a rule that it could not change counts as
// group policy's.
int runFirewallHelper();

} // namespace movinara
