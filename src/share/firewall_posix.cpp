// Systems other than Windows have no firewall of this kind to read or change: nothing to do.

#include "share/firewall.h"

namespace movinara {

Firewall checkFirewall() { return Firewall::nothingToDo; }

Elevation askToAllowFirewall() { return Elevation::nothingToDo; }

int runFirewallHelper() { return 1; }

} // namespace movinara
