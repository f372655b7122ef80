// validPair on any record: its parts are the input split at NUL bytes (kind, ssid, password,
// url), and the version is the first byte.

#include "share/pair.h"

#include <cstdint>
#include <cstdlib>

using namespace movinara;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Pair record;
  record.Version = static_cast<std::int8_t>(data[0]);
  std::string* parts[] = {&record.Kind, &record.SSID, &record.Password, &record.URL};
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (std::string* part : parts) {
    auto end = rest.find('\0');
    *part = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  Error error = validPair(record);
  if (!error) {
    // A record that passes can go into a profile document and a probe.
    if (record.SSID.empty() || record.SSID.size() > 32 || record.Password.size() < 8 || record.Password.size() > 63)
      std::abort();
  }
  return 0;
}
