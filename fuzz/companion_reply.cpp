// The companion reply reader on any output, delivered in pieces whose sizes the first byte sets.

#include "share/hotspot.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

using namespace movinara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = data[0] % 16 + 1;
  std::string_view output(reinterpret_cast<const char*>(data + 1), size - 1);
  auto read = [&](std::span<char> out, Error&) {
    std::size_t n = std::min({piece, out.size(), output.size()});
    std::memcpy(out.data(), output.data(), n);
    output.remove_prefix(n);
    return n;
  };
  CompanionReply reply;
  readCompanionReply(read, reply);
  return 0;
}
