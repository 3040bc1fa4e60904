#pragma once

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::concat {

// New StackSlot tensor: a and b joined along `dim` (negative counts from the end of a's used
// dimensions), with a's rank and a's other extents. dim must be below both ranks (fatal index
// error otherwise). Both are read as contiguous row-major data; every block is checked against
// its source's len and the result's. a and b are kept.
Tensor concat(arena::ArenaSet& arenas, const Tensor& a, const Tensor& b, int64_t dim) noexcept;

}  // namespace zirvo::tensor::ops::concat
