#pragma once

// UTF-8 text: reading one character at a time.

#include <cstddef>
#include <string_view>
#include <utility>

namespace movinara {

// The code point of the valid UTF-8 sequence at the start of the text and its length in bytes;
// length 0 when the text does not start with one.
inline std::pair<char32_t, std::size_t> nextCharacter(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto within = [&](std::size_t i, unsigned lo, unsigned hi) {
    return i < text.size() && byte(i) >= lo && byte(i) <= hi;
  };
  auto tail = [&](std::size_t i) { return static_cast<char32_t>(byte(i) & 0x3F); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return {lead, 1};
  if (lead >= 0xC2 && lead <= 0xDF) {
    if (!within(1, 0x80, 0xBF)) return {0, 0};
    return {static_cast<char32_t>(lead & 0x1F) << 6 | tail(1), 2};
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    unsigned lo = lead == 0xE0 ? 0xA0 : 0x80, hi = lead == 0xED ? 0x9F : 0xBF;
    if (!within(1, lo, hi) || !within(2, 0x80, 0xBF)) return {0, 0};
    return {static_cast<char32_t>(lead & 0x0F) << 12 | tail(1) << 6 | tail(2), 3};
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    unsigned lo = lead == 0xF0 ? 0x90 : 0x80, hi = lead == 0xF4 ? 0x8F : 0xBF;
    if (!within(1, lo, hi) || !within(2, 0x80, 0xBF) || !within(3, 0x80, 0xBF)) return {0, 0};
    return {static_cast<char32_t>(lead & 0x07) << 18 | tail(1) << 12 | tail(2) << 6 | tail(3), 4};
  }
  return {0, 0};
}

} // namespace movinara
