// cleanName on any bytes: the result is a usable Windows file name.

#include "platform/text.h"
#include "share/storage.h"

#include <cstdint>
#include <cstdlib>

using namespace movinara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name = cleanName(std::string_view(reinterpret_cast<const char*>(data), size));
  if (name.empty() || name.size() > longestName) std::abort();
  if (name.front() == ' ' || name.front() == '.' || name.back() == ' ' || name.back() == '.') std::abort();
  for (std::string_view rest = name; !rest.empty();) {
    std::size_t n = nextCharacter(rest).second;
    if (n == 0) std::abort(); // not UTF-8
    if (n == 1 && (static_cast<unsigned char>(rest[0]) < 32 ||
                   std::string_view("<>:\"/\\|?*").find(rest[0]) != std::string_view::npos))
      std::abort();
    rest.remove_prefix(n);
  }
  // Cleaning a clean name changes nothing.
  if (cleanName(name) != name) std::abort();
  return 0;
}
