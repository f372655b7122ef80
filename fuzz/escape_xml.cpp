// escapeXML on any bytes: the result is valid UTF-8 character data with no markup character.

#include "platform/text.h"
#include "share/wlan.h"

#include <cstdint>
#include <cstdlib>

using namespace movinara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = escapeXML(std::string_view(reinterpret_cast<const char*>(data), size));
  for (std::string_view rest = text; !rest.empty();) {
    auto [c, n] = nextCharacter(rest);
    if (n == 0 || c < 0x20 || c == 0xFFFE || c == 0xFFFF || c == '<' || c == '>' || c == '"' || c == '\'') std::abort();
    if (c == '&' && !rest.starts_with("&amp;") && !rest.starts_with("&lt;") && !rest.starts_with("&gt;") &&
        !rest.starts_with("&#"))
      std::abort();
    rest.remove_prefix(n);
  }
  return 0;
}
