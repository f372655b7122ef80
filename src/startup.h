#pragma once

namespace movinara {

// The whole program: start-up, then the control server until the process ends. Gives the
// process's exit status.
int runProgram();

} // namespace movinara
