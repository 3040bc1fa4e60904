#pragma once
// Element strides of a tensor in four right-aligned slots, signed.

#include <array>
#include <cstdint>

#include "zirvo/src/tensor/shape.h"

namespace zirvo::tensor::strides {

struct Strides {
  std::array<int64_t, 4> slots{1, 1, 1, 1};

  constexpr int64_t& operator[](size_t i) noexcept { return slots[i]; }
  constexpr int64_t operator[](size_t i) const noexcept { return slots[i]; }
  friend constexpr bool operator==(const Strides&, const Strides&) = default;

  // Row-major over all four slots: slot 3 is 1 and slot k is slot k+1 times extent k+1, so
  // the leading slots of a lower-rank tensor hold its element count ([1,1,3,5] gives
  // [15,15,5,1]). The products wrap rather than trap for absurd extents; every access is
  // bounds-checked against the tensor's len, so a wrapped stride can never reach memory.
  static constexpr Strides contiguous(const shape::Shape& shape) noexcept {
    Strides s;
    uint64_t stride = 1;
    s.slots[3] = 1;
    for (int k = 2; k >= 0; --k) {
      stride *= shape.slots[k + 1];
      s.slots[k] = static_cast<int64_t>(stride);
    }
    return s;
  }
};

}  // namespace zirvo::tensor::strides
