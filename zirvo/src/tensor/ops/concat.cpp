/*
 * Joins two tensors into a new one by alternating block copies: for each index before the joined
 * dimension, a's block and then b's. The dimension is resolved and the extents are checked before
 * the result is allocated from the stack arena.
 */
#include "zirvo/src/tensor/ops/concat.h"

#include <algorithm>
#include <cstring>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::tensor::ops::concat {

Tensor concat(arena::ArenaSet& arenas, const Tensor& a, const Tensor& b, int64_t dim) noexcept {
  check_rank(a.rank);
  check_rank(b.rank);
  const int64_t rank_a = static_cast<int64_t>(a.rank);
  const int64_t d = dim < 0 ? rank_a + dim : dim;
  // With rank 3, -1 becomes 2, while -4 becomes -1 and stops here, reporting 4.
  if (d < 0) fatal_index(static_cast<uint64_t>(-dim), a.rank);
  const uint64_t ud = static_cast<uint64_t>(d);
  check_index(ud, a.rank);
  check_index(ud, b.rank);

  const auto dims_a = a.dims();
  const uint64_t extent_a = dims_a[ud];
  const uint64_t extent_b = b.dims()[ud];
  const auto joined = checked_add(extent_a, extent_b);
  if (!joined) fatal_capacity_overflow();
  uint64_t extents[4];
  std::copy(dims_a.begin(), dims_a.end(), extents);
  extents[ud] = *joined;
  Tensor result = arenas.stack.alloc(std::span<const uint64_t>(extents, a.rank));

  // Every product below is bounded by the result's element count, which alloc checked.
  const uint64_t slot = 4 - a.rank + ud;
  // Used dimensions sit in the last of the four slots. Joining [2, 3, 4] and [2, 5, 4] along
  // dimension 1 gives slot 2, outer 2, inner 4, and blocks of 12 and 20 elements.
  uint64_t outer = 1;
  uint64_t inner = 1;
  for (uint64_t k = 0; k < slot; ++k) outer *= result.shape[k];
  for (uint64_t k = slot + 1; k < 4; ++k) inner *= result.shape[k];
  const uint64_t block_a = inner * extent_a;
  // inner comes from a's extents, so b must have the same extents after the joined dimension for
  // its blocks to line up.
  const uint64_t block_b = inner * extent_b;

  uint64_t out = 0;
  for (uint64_t i = 0; i < outer; ++i) {
    detail::check_range_end(i * block_a + block_a, a.len);
    detail::check_range_end(out + block_a, result.len);
    if (block_a > 0) std::memcpy(result.data + out, a.data + i * block_a, block_a * sizeof(float));
    out += block_a;
    detail::check_range_end(i * block_b + block_b, b.len);
    detail::check_range_end(out + block_b, result.len);
    if (block_b > 0) std::memcpy(result.data + out, b.data + i * block_b, block_b * sizeof(float));
    out += block_b;
  }
  return result;
}

}  // namespace zirvo::tensor::ops::concat
