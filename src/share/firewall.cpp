#include "share/firewall.h"

#include <algorithm>

namespace movinara {

namespace {

std::string slashesAsBackslashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::string inForm(const std::string& path, const PathForm& form) { return form ? form(path) : path; }

bool coversTcp(long protocol) { return protocol == protocolTcp || protocol == protocolAny; }

} // namespace

std::string_view firewallName(Firewall decision) {
  switch (decision) {
  case Firewall::nothingToDo:
    return "none";
  case Firewall::unknown:
    return "unknown";
  case Firewall::allowed:
    return "allowed";
  case Firewall::blocked:
    return "blocked";
  case Firewall::blockAll:
    return "blockall";
  case Firewall::policy:
    return "policy";
  }
  return "unknown";
}

bool sameWindowsPath(std::string_view a, std::string_view b) {
  return sameIgnoringCase(slashesAsBackslashes(a), slashesAsBackslashes(b));
}

bool stopsThePhone(const FirewallRule& rule, const std::string& programForm, const PathForm& form) {
  return rule.enabled && rule.inbound && !rule.allow && (rule.profiles & firewallPublic) != 0 &&
         coversTcp(rule.protocol) && !rule.application.empty() &&
         sameWindowsPath(inForm(rule.application, form), programForm);
}

Firewall decideFirewall(const FirewallReading& reading, std::string_view program, const PathForm& form) {
  const ProfilePolicy& policy = reading.publicPolicy;
  if (!policy.enabled.value_or(reading.publicEnabled)) return Firewall::allowed;
  // What the firewall says of the profiles in use is Public's only while Public is all there is.
  const bool onlyPublic = reading.currentProfiles == firewallPublic;
  // Allow rules count for nothing then, and only the user (or the organisation) can change that.
  if (reading.publicBlocksAll || policy.blocksAll.value_or(false) ||
      (onlyPublic && reading.localRules == LocalRules::inboundBlocked))
    return Firewall::blockAll;
  if (!policy.localRulesApply.value_or(true) || (onlyPublic && reading.localRules == LocalRules::groupPolicy))
    return Firewall::policy;
  const std::string programForm = inForm(std::string(program), form);
  // A block rule wins over every allow rule, whatever ports it names.
  bool allowed = false;
  for (const auto& rule : reading.rules) {
    if (stopsThePhone(rule, programForm, form)) return Firewall::blocked;
    // The share listens on a port that the system picks: only a rule for every port lets it through.
    const bool everyPort = rule.localPorts.empty() || rule.localPorts == "*";
    if (rule.enabled && rule.inbound && rule.allow && (rule.profiles & firewallPublic) != 0 &&
        coversTcp(rule.protocol) && everyPort && !rule.application.empty() &&
        sameWindowsPath(inForm(rule.application, form), programForm))
      allowed = true;
  }
  return allowed || policy.allowsInbound.value_or(reading.publicAllowsInbound) ? Firewall::allowed : Firewall::blocked;
}

long withoutPublic(long profiles) {
  // Any bit beyond the three profiles stands for all of them (the firewall's "all" is 0x7fffffff).
  if ((profiles & ~(firewallDomain | firewallPrivate | firewallPublic)) != 0)
    profiles = firewallDomain | firewallPrivate | firewallPublic;
  return profiles & (firewallDomain | firewallPrivate);
}

int helperStatus(Firewall decision) {
  switch (decision) {
  case Firewall::allowed:
  case Firewall::nothingToDo:
    return 0;
  case Firewall::policy:
    return 3;
  case Firewall::blockAll:
    return 4;
  case Firewall::unknown:
  case Firewall::blocked:
    return 1;
  }
  return 1;
}

Elevation elevationOf(int status) {
  switch (status) {
  case 0:
    return Elevation::done;
  case 3:
    return Elevation::policy;
  case 4:
    return Elevation::blockAll;
  default:
    // 2 among them: the helper refused its arguments.
    return Elevation::failed;
  }
}

std::string firewallHelperParameters(std::string_view program) {
  if (program.empty() || program.find('"') != std::string_view::npos || program.back() == '\\') return {};
  std::string parameters(firewallHelperSwitch);
  parameters += " \"";
  parameters += program;
  parameters += '"';
  return parameters;
}

Start startKind(const std::vector<std::string>& args, std::string_view ownPath) {
  if (args.size() < 2 || args[1] != firewallHelperSwitch) return Start::program;
  if (args.size() == 3 && !ownPath.empty() && args[2] == ownPath) return Start::helper;
  return Start::forbidden;
}

} // namespace movinara
