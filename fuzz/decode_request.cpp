// decodeJson into each request record; the first byte chooses the record.

#include "share/control.h"
#include "share/pair.h"

#include <cstdint>

using namespace movinara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    Pair record;
    auto fields = record.fields();
    decodeJson(text, fields);
  } else {
    HostRequest request;
    auto fields = request.fields();
    decodeJson(text, fields);
  }
  return 0;
}
