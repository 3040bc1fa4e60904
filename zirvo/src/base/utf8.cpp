#include "zirvo/src/base/utf8.h"

namespace zirvo::utf8 {

Sequence next_sequence(const std::uint8_t* s, std::size_t n) noexcept {
  const std::uint8_t lead = s[0];
  if (lead < 0x80) return {1, true};
  // Continuation bytes after the lead, and the allowed range of the first of them, which
  // excludes overlong forms (E0, F0), surrogates (ED) and code points above U+10FFFF (F4).
  std::size_t need = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};  // a continuation byte, C0/C1 (always overlong) or F5..FF
  }
  std::size_t got = 0;
  while (got < need && 1 + got < n) {
    const std::uint8_t next = s[1 + got];
    if (next < low || next > high) break;
    low = 0x80;
    high = 0xBF;
    ++got;
  }
  return {1 + got, got == need};
}

std::size_t valid_prefix(const std::uint8_t* s, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    const Sequence seq = next_sequence(s + i, n - i);
    if (!seq.valid) return i;
    i += seq.length;
  }
  return n;
}

}  // namespace zirvo::utf8
