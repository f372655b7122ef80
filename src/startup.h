#pragma once

// Start-up: the whole program, from the state and the control server to the end of the process.

#include <string>
#include <vector>

namespace movinara {

// The whole program, given its arguments (its own name first): start-up, then the control server
// until the process ends; or, for exactly the firewall helper's arguments, the helper's work.
// Gives the process's exit status.
int runProgram(const std::vector<std::string>& args);

} // namespace movinara
