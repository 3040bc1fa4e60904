#pragma once
// Zero padding of the last two used dimensions.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::pad {

// Left and right apply to the last used dimension (width), top and bottom to the one before
// it (height).
struct Padding {
  uint64_t left = 0;
  uint64_t right = 0;
  uint64_t top = 0;
  uint64_t bottom = 0;
};

// New StackSlot tensor of the source's rank (at least 2) with the width grown by left + right
// and the height by top + bottom, filled by pad_into; the source is kept. Extents that
// overflow stop with "capacity overflow".
Tensor pad(const Tensor& source, Padding padding, arena::ArenaSet& arenas) noexcept;

// The destination gets every source row y, column x at row top + y, column left + x of the
// same leading index, and 0 everywhere else. Both sides are addressed as contiguous row-major
// data of their shapes; reads and writes are checked against their lens.
void pad_into(const Tensor& source, Tensor& destination, Padding padding) noexcept;

}  // namespace zirvo::tensor::ops::pad
