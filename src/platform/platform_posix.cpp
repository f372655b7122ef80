#include "platform/platform_posix.h"

#include <cstring>

namespace movinara {

Error systemError(int code) { return Error(std::strerror(code)); }

} // namespace movinara
