#include "platform/secret.h"

#include "platform/system.h"

#include <array>
#include <cstdlib>

namespace movinara {

std::string secret() {
  std::array<unsigned char, 24> bytes{};
  if (!randomBytes(bytes)) std::_Exit(1);
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    text += digits[b >> 4];
    text += digits[b & 0x0f];
  }
  return text;
}

} // namespace movinara
