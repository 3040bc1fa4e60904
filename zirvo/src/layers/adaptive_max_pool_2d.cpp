/*
 * Reduces or enlarges each channel plane to a fixed output size by taking the maximum over a
 * computed window per output cell. The input is addressed through its strides with every read
 * checked, so views work as well as contiguous tensors, while the output is filled in plain
 * row-major order. The input is released once all planes are done.
 */
#include "zirvo/src/layers/adaptive_max_pool_2d.h"

#include <cmath>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"

namespace zirvo::layers::adaptive_max_pool_2d {

using tensor::Tensor;

namespace {

// Window of output index i of `out` over `in` input positions: [floor(i in / out),
// ceil((i + 1) in / out)).
struct Window {
  uint64_t begin;
  // One past the last position, so the window holds end - begin values.
  uint64_t end;
};
// Pooling 5 positions to 3 gives [0, 2), [1, 4) and [3, 5). Rounding the start down and the end up
// leaves no position out and no window empty while `in` is at least 1, even when `out` is larger
// than `in`.
Window window(uint64_t i, uint64_t in, uint64_t out) {
  return Window{(i * in) / out, ((i + 1) * in + out - 1) / out};
}

}  // namespace

Tensor AdaptiveMaxPool2d::forward(arena::ArenaSet& arenas, Tensor input) const noexcept {
  if (input.rank != 3 && input.rank != 4) {
    fatal("internal error: entered unreachable code: input dimensionality was checked above");
  }
  const uint64_t oh = output_height, ow = output_width;
  // A rank-3 map goes through the same loops and relies on its unused leading extent being 1.
  const uint64_t n = input.shape[0], c = input.shape[1], h = input.shape[2], w = input.shape[3];
  Tensor out = input.rank == 4 ? arenas.heap.alloc_tensor({n, c, oh, ow})
                               : arenas.heap.alloc_tensor({c, oh, ow});
  // A negative stride becomes its value modulo 2^64: -1 turns into 2^64 - 1, and adding it x times
  // moves x elements back.
  const uint64_t sn = static_cast<uint64_t>(input.strides[0]);
  const uint64_t sc = static_cast<uint64_t>(input.strides[1]);
  const uint64_t sh = static_cast<uint64_t>(input.strides[2]);
  const uint64_t sw = static_cast<uint64_t>(input.strides[3]);
  // Counts output cells in loop order, which matches the contiguous layout of the result.
  uint64_t o = 0;
  for (uint64_t b = 0; b < n; ++b) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      const uint64_t plane = b * sn + ch * sc;
      for (uint64_t i = 0; i < oh; ++i) {
        const Window rows = window(i, h, oh);
        for (uint64_t j = 0; j < ow; ++j) {
          const Window cols = window(j, w, ow);
          // Offsets wrap in unsigned arithmetic, so one check covers both ends.
          uint64_t at = plane + rows.begin * sh + cols.begin * sw;
          check_index(at, input.len);
          // Starting from a real element avoids needing an artificial minimum.
          float m = input.data[at];
          for (uint64_t y = rows.begin; y < rows.end; ++y) {
            for (uint64_t x = cols.begin; x < cols.end; ++x) {
              at = plane + y * sh + x * sw;
              check_index(at, input.len);
              const float v = input.data[at];
              // A comparison with NaN is false, so NaN needs its own test to get in, and the first
              // test keeps it there: 1, NaN, 3 gives NaN.
              if (!std::isnan(m) && (v > m || std::isnan(v))) m = v;
            }
          }
          check_index(o, out.len);
          out.data[o++] = m;
        }
      }
    }
  }
  input.release();
  return out;
}

}  // namespace zirvo::layers::adaptive_max_pool_2d
