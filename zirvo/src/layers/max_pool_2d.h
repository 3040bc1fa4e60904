#pragma once
// The fixed-window 2-D max pool and its output-length rule.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::max_pool_2d {

// Output length of a pooling window sweep, e = L + 2p - d (k - 1) - 1:
//   floor mode: e div s + 1 (Euclidean division);
//   ceil mode: g = (e + s - 1) div s, then g + 1 when s g < L + p, else g (a last window that
//   would start inside the right padding is dropped).
// s = 0 stops with "attempt to divide by zero", the smallest value divided by -1 with
// "attempt to divide with overflow", and sums or products leaving the signed 64-bit range with
// "attempt to add with overflow" / "attempt to multiply with overflow" /
// "attempt to subtract with overflow".
int64_t output_len(bool ceil_mode, int64_t length, int64_t kernel_size, int64_t stride,
                   int64_t padding, int64_t dilation) noexcept;

// Pool settings, (height, width) pairs.
struct MaxPool2d {
  uint64_t kernel_size[2];
  uint64_t stride[2];
  uint64_t padding[2];
  uint64_t dilation[2];
  uint8_t ceil_mode;  // 0 floor mode, 1 ceil mode

  // New heap tensor [C, OH, OW] or [N, C, OH, OW] (the input's rank); the input is kept. Taps in
  // the padding never contribute; a window without an in-range tap (and every output of a
  // kernel with a zero extent) is negative infinity; a NaN in a window makes the output NaN.
  // A rank other than 3 or 4 stops with
  // "internal error: entered unreachable code: input dimensionality was checked above"; an
  // input too small for the window sweep (a negative output length) stops with
  // "max pool window does not fit the padded input".
  tensor::Tensor forward(arena::ArenaSet& arenas, const tensor::Tensor& input) const noexcept;
};

}  // namespace zirvo::layers::max_pool_2d
