/*
 * Normalises each channel with stored statistics by one multiplication and one addition per value,
 * using the scale and shift the shared statistics type derives. Rank 2 and rank 3 inputs take
 * separate loops, and the input is released only after the result is filled.
 */
#include "zirvo/src/layers/batch_norm_1d.h"

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::layers::batch_norm_1d {

using tensor::Tensor;

Tensor BatchNorm1d::forward(arena::ArenaSet& arenas, Tensor input) const noexcept {
  tensor::check_rank(input.rank);
  // The result is taken before the rank is examined; a scalar has no extents to allocate.
  Tensor out = input.rank > 0 ? arenas.heap.alloc_tensor(input.dims()) : Tensor();
  if (input.rank == 2) {
    // Extents are right-aligned, so N and C of a rank-2 tensor sit in the last two slots.
    const uint64_t n = input.shape[2], c = input.shape[3];
    tensor::ops::detail::check_range_end(n * c, input.len);
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t ch = 0; ch < c; ++ch) {
        // Weight 2, bias 1, mean 3 and variance 4 give a scale of about 1 and an offset of about
        // -2, so an input of 5 becomes about 3.
        const auto a = affine(ch);
        const float scale = a.scale;
        const float offset = channel_value(bias, ch) - scale * channel_value(running_mean, ch);
        out.data[i * c + ch] = offset + input.data[i * c + ch] * scale;
      }
    }
  } else if (input.rank == 3) {
    const uint64_t n = input.shape[1], c = input.shape[2], l = input.shape[3];
    for (uint64_t i = 0; i < n; ++i) {
      for (uint64_t ch = 0; ch < c; ++ch) {
        const auto a = affine(ch);
        const uint64_t start = (i * c + ch) * l;
        // One check per channel run covers the unchecked inner loop.
        tensor::ops::detail::check_range_end(start + l, input.len);
        const float* x = input.data + start;
        float* y = out.data + start;
        for (uint64_t k = 0; k < l; ++k) y[k] = x[k] * a.scale + a.shift;
      }
    }
  } else {
    fatal("internal error: entered unreachable code: input rank is checked above");
  }
  input.release();
  return out;
}

}  // namespace zirvo::layers::batch_norm_1d
