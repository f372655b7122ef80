#pragma once

// What the POSIX files of the platform layer share: the system's error texts.

#include "platform/error.h"

namespace movinara {

// The system's text for an error number.
Error systemError(int code);

} // namespace movinara
