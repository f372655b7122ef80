#include "platform_posix.h"

#include <cerrno>
#include <cstring>

#include <pthread.h>

namespace movinara {

Error systemError(int code) { return Error(std::strerror(code)); }

PipeSignalGuard::PipeSignalGuard() {
  sigemptyset(&pipe_);
  sigaddset(&pipe_, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  wasPending_ = pending();
}

PipeSignalGuard::~PipeSignalGuard() {
  if (!wasPending_ && pending()) {
    timespec none{};
    while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

bool PipeSignalGuard::pending() {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, SIGPIPE) == 1;
}

} // namespace movinara
