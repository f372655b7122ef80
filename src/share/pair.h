#pragma once

// The pairing record: the text of the phone's QR code, and whether it can be used.

#include "platform/error.h"
#include "platform/json.h"

#include <array>
#include <cstdint>
#include <string>

namespace movinara {

// The pairing record: the text of the phone's QR code, posted unchanged by the control page.
struct Pair {
  std::string Kind;
  std::int64_t Version = 0;
  std::string SSID;
  std::string Password;
  std::string URL;

  std::array<JsonField, 5> fields() {
    return {{{"kind", &Kind}, {"v", &Version}, {"ssid", &SSID}, {"password", &Password}, {"url", &URL}}};
  }
};

// Why the record cannot be used, with the message shown to the user; none when it is valid.
Error validPair(const Pair& record);

} // namespace movinara
