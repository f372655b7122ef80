#pragma once

// Start-up: the whole program, from the state and the control server to the end of the process.

namespace movinara {

// The whole program: start-up, then the control server until the process ends. Gives the
// process's exit status.
int runProgram();

} // namespace movinara
