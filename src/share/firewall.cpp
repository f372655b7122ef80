#include "share/firewall.h"

#include <algorithm>

namespace movinara {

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
  }
  return "unknown";
}

bool sameWindowsPath(std::string_view a, std::string_view b) {
  auto fold = [](char c) {
    if (c == '/') return '\\';
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    return c;
  };
  return std::ranges::equal(a, b, [&](char x, char y) { return fold(x) == fold(y); });
}

Firewall decideFirewall(const FirewallReading& reading, std::string_view program) {
  if (!reading.publicEnabled) return Firewall::allowed;
  auto applies = [program](const FirewallRule& rule) {
    return rule.enabled && rule.inbound && (rule.profiles & firewallPublic) != 0 &&
           (rule.protocol == protocolTcp || rule.protocol == protocolAny) && sameWindowsPath(rule.application, program);
  };
  // A block rule wins over every allow rule, whatever ports it names.
  bool allowed = false;
  for (const auto& rule : reading.rules) {
    if (!applies(rule)) continue;
    if (!rule.allow) return Firewall::blocked;
    // The share listens on a port that the system picks: only a rule for every port lets it through.
    if (rule.localPorts.empty() || rule.localPorts == "*") allowed = true;
  }
  return allowed || reading.publicAllowsInbound ? Firewall::allowed : Firewall::blocked;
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
