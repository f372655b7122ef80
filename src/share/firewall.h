#pragma once

// The firewall: whether a phone on the temporary network gets through to this program, and the elevated helper that
// lets it.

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

// What the firewall says about the Public profile, where Windows puts the temporary network.
struct FirewallReading {
  bool publicEnabled = true;
  // Public's default for inbound connections that no rule matches: allow (rare) or block.
  bool publicAllowsInbound = false;
  std::vector<FirewallRule> rules;
};

// Whether a phone on the temporary network gets through to this program.
enum class Firewall {
  nothingToDo, // no firewall of this kind on this system
  unknown,     // the firewall could not be read
  allowed,
  blocked,
};

// The name of a decision in the control page's reply: "none", "unknown", "allowed" or "blocked".
std::string_view firewallName(Firewall decision);

// Whether two Windows paths name the same file: letter case aside (ASCII letters) and with "/"
// read as "\".
bool sameWindowsPath(std::string_view a, std::string_view b);

// Decides from the reading whether the firewall lets a TCP connection from the Public profile
// through to the program at the path: off for Public, or no enabled inbound block rule for the
// program that covers TCP on Public and either an enabled inbound allow rule for it that covers
// TCP on Public on every local port or Public's default allowing inbound connections.
Firewall decideFirewall(const FirewallReading& reading, std::string_view program);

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

// The firewall's decision for this program. Reads without elevation; unknown when the firewall
// cannot be read; nothingToDo on systems without it. Slow (COM): not on a server thread.
Firewall checkFirewall();

// How the elevated helper ended.
enum class Elevation {
  nothingToDo, // no firewall of this kind on this system
  done,        // the helper let the program through
  cancelled,   // the user (or the lack of an administrator) refused the elevation; nothing changed
  failed,      // the helper could not start or could not change the rules
};

// Starts this program elevated as its firewall helper, with one prompt of the system, and waits
// for it to end. Blocks until the user has answered: not on a server thread.
Elevation askToAllowFirewall();

// The helper's work, elevated: removes this program's own inbound block rules and, unless the
// firewall then lets the program through already, adds one inbound allow rule for this program's
// path, TCP, Private and Public profiles, remote addresses on the local subnet. Gives the
// process's exit status: 0 when the program is let through.
int runFirewallHelper();

} // namespace movinara
