#pragma once
// Fatal stops whose fixed text carries numbers. The text is formatted into a stack buffer
// (no allocation) and handed to zirvo::fatal, so it is printed as one line and the program
// aborts.

#include <cstdint>

#include "zirvo/src/base/checked.h"

namespace zirvo {

// printf-style formatting of the stop message; the result is cut at 511 bytes.
[[noreturn]] void fatal_format(const char* format, ...) noexcept
    __attribute__((format(printf, 1, 2)));

// The stop for an index or element offset outside what a record holds:
// "index {index} is past the end of {len} elements".
[[noreturn]] void fatal_index(uint64_t index, uint64_t len) noexcept;

// Stops with the index message unless index < len.
inline void check_index(uint64_t index, uint64_t len) noexcept {
  if (index >= len) [[unlikely]] {
    fatal_index(index, len);
  }
}

// Stops with "copy of {source} elements into room for {destination}" unless the two are
// equal.
void check_slice_lengths(uint64_t source, uint64_t destination) noexcept;

// "capacity overflow": a size computed from extents or element counts does not fit.
[[noreturn]] void fatal_capacity_overflow() noexcept;

// a x b, or the "capacity overflow" stop when the product does not fit.
inline uint64_t mul_or_stop(uint64_t a, uint64_t b) noexcept {
  const auto product = checked_mul(a, b);
  if (!product) [[unlikely]] {
    fatal_capacity_overflow();
  }
  return *product;
}

}  // namespace zirvo
