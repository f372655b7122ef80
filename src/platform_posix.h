#pragma once

// What the POSIX files of the platform layer share: the system's error texts and writes safe from SIGPIPE.

#include "error.h"

#include <signal.h>

namespace movinara {

// The system's text for an error number.
Error systemError(int code);

// Blocks SIGPIPE for this thread while it writes to a pipe or socket whose reader may be gone, and
// takes back the signal that such a write raised, so that it never ends the process. A write may
// raise it and still succeed in part (a reset that arrives while sendfile copies), so the guard
// looks for the signal itself rather than at the result.
class PipeSignalGuard {
public:
  PipeSignalGuard();
  PipeSignalGuard(const PipeSignalGuard&) = delete;
  PipeSignalGuard& operator=(const PipeSignalGuard&) = delete;
  ~PipeSignalGuard();

private:
  static bool pending();

  sigset_t pipe_;
  sigset_t old_;
  bool wasPending_ = false;
};

} // namespace movinara
