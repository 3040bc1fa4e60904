#pragma once
// Exchange of two dimensions into a new contiguous tensor.

#include <cstdint>
#include <span>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/shape.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::transpose {

// The extents right-aligned with 1s in front and dims dim1 and dim2 (counted among the used
// dimensions, 0 first) exchanged. dim1 = dim2 stops with "dim1 and dim2 must be different";
// a dim not below the rank is a fatal index error.
shape::Shape transposed_shape(std::span<const uint64_t> extents, uint64_t rank, uint64_t dim1,
                              uint64_t dim2) noexcept;

// New StackSlot tensor holding `source` with dims dim1 and dim2 exchanged; the source is kept.
Tensor transpose(const Tensor& source, arena::ArenaSet& arenas, uint64_t dim1,
                 uint64_t dim2) noexcept;

// Matrices at or below this many rows and columns are transposed in two plain loops; larger
// ones in tiles of kTile x kTile.
inline constexpr uint64_t kTileThreshold = 64;
inline constexpr uint64_t kTile = 32;

// Contiguous source: a rank-2 (0, 1) transpose is done directly (tiled above the threshold),
// everything else by copy_transposed.
void copy_transposed_inner(const Tensor& source, Tensor& destination, uint64_t dim1,
                           uint64_t dim2) noexcept;

// General case: visits the source in row-major order and writes each element to the
// destination position with dims dim1 and dim2 exchanged; offsets checked on both sides.
void copy_transposed(const Tensor& source, Tensor& destination, uint64_t dim1,
                     uint64_t dim2) noexcept;

}  // namespace zirvo::tensor::ops::transpose
