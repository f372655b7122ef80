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
  sigset_t pending;
  sigpending(&pending);
  wasPending_ = sigismember(&pending, SIGPIPE) == 1;
}

PipeSignalGuard::~PipeSignalGuard() {
  if (raised_ && !wasPending_) {
    timespec none{};
    while (sigtimedwait(&pipe_, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

} // namespace movinara
