/*
 * Takes the maximum over a sliding window on the last two dimensions of a tensor, plane by plane.
 * forward first makes sure the settings fit in signed 64-bit integers, then asks output_len for
 * the height and the width, allocates the result and fills it in row-major order with a single
 * running index. The length arithmetic goes through checked helpers that stop the program, because
 * signed overflow is undefined in C++ and a wrong length would size the output wrongly.
 */
#include "zirvo/src/layers/max_pool_2d.h"

#include <cmath>
#include <limits>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"

namespace zirvo::layers::max_pool_2d {

using tensor::Tensor;

namespace {

int64_t add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) fatal("attempt to add with overflow");
  return r;
}
int64_t sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) fatal("attempt to subtract with overflow");
  return r;
}
int64_t mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) fatal("attempt to multiply with overflow");
  return r;
}

// Euclidean division: the remainder is never negative.
int64_t div_euclid(int64_t a, int64_t b) {
  // Both cases here are undefined for the built-in division, so they must be caught before it
  // runs.
  if (b == 0) fatal("attempt to divide by zero");
  if (a == std::numeric_limits<int64_t>::min() && b == -1) fatal("attempt to divide with overflow");
  int64_t q = a / b;
  // C++ division truncates towards zero, so a negative remainder moves the quotient one step: -7
  // by 2 goes from -3 to -4, and -7 by -2 from 3 to 4.
  if (a % b < 0) q = b > 0 ? q - 1 : q + 1;
  return q;
}

}  // namespace

int64_t output_len(bool ceil_mode, int64_t length, int64_t kernel_size, int64_t stride,
                   int64_t padding, int64_t dilation) noexcept {
  // Tested ahead of the sums so that a zero stride gives this message even when those would
  // overflow.
  if (stride == 0) fatal("attempt to divide by zero");
  const int64_t e = sub(sub(add(length, mul(2, padding)), mul(dilation, sub(kernel_size, 1))), 1);
  // Rounding down matters when the window is too large: length 2, kernel 4, stride 3, no padding
  // and dilation 1 give e = -2, hence -1 + 1 = 0 outputs, where truncation would yield 1.
  if (!ceil_mode) return add(div_euclid(e, stride), 1);
  const int64_t g = div_euclid(sub(add(e, stride), 1), stride);
  // Length 6, kernel 3, stride 2, no padding: e = 3 and g = 2, and 4 < 6 adds a third, partial
  // window. Length 4, kernel 1, stride 3, padding 1: e = 5 and g = 2, but 6 is not below 5, so the
  // count stays 2.
  return mul(stride, g) < add(length, padding) ? add(g, 1) : g;
}

Tensor MaxPool2d::forward(arena::ArenaSet& arenas, const Tensor& input) const noexcept {
  if (input.rank != 3 && input.rank != 4) {
    fatal("internal error: entered unreachable code: input dimensionality was checked above");
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  for (uint64_t v : {kernel_size[0], kernel_size[1], stride[0], stride[1], padding[0], padding[1],
                     dilation[0], dilation[1], input.shape[2], input.shape[3]}) {
    // A larger value would turn negative in the signed casts below. The batch and channel counts
    // are not cast, so they are left out.
    if (v > kMax) fatal("attempt to add with overflow");
  }
  // For rank 3 the output has no batch dimension, so the sweep relies on slot 0 holding 1.
  const uint64_t n = input.shape[0], c = input.shape[1], h = input.shape[2], w = input.shape[3];
  const int64_t oh_s =
      output_len(ceil_mode != 0, static_cast<int64_t>(h), static_cast<int64_t>(kernel_size[0]),
                 static_cast<int64_t>(stride[0]), static_cast<int64_t>(padding[0]),
                 static_cast<int64_t>(dilation[0]));
  const int64_t ow_s =
      output_len(ceil_mode != 0, static_cast<int64_t>(w), static_cast<int64_t>(kernel_size[1]),
                 static_cast<int64_t>(stride[1]), static_cast<int64_t>(padding[1]),
                 static_cast<int64_t>(dilation[1]));
  if (oh_s < 0 || ow_s < 0) fatal("max pool window does not fit the padded input");
  const uint64_t oh = static_cast<uint64_t>(oh_s), ow = static_cast<uint64_t>(ow_s);
  Tensor out = input.rank == 4 ? arenas.heap.alloc_tensor({n, c, oh, ow})
                               : arenas.heap.alloc_tensor({c, oh, ow});

  const float neg_inf = -std::numeric_limits<float>::infinity();
  const uint64_t sn = static_cast<uint64_t>(input.strides[0]);
  const uint64_t sc = static_cast<uint64_t>(input.strides[1]);
  const uint64_t sh = static_cast<uint64_t>(input.strides[2]);
  const uint64_t sw = static_cast<uint64_t>(input.strides[3]);
  const int64_t ih = static_cast<int64_t>(h), iw = static_cast<int64_t>(w);
  uint64_t o = 0;
  for (uint64_t b = 0; b < n; ++b) {
    for (uint64_t ch = 0; ch < c; ++ch) {
      const uint64_t plane = b * sn + ch * sc;
      for (uint64_t y = 0; y < oh; ++y) {
        for (uint64_t x = 0; x < ow; ++x) {
          float m = neg_inf;
          bool first = true;
          for (uint64_t i = 0; i < kernel_size[0]; ++i) {
            // Tap position in unpadded input coordinates: with padding 1, output 0 and tap 0 give
            // -1, which is skipped as padding. Signed arithmetic is needed for that test to work.
            const int64_t r = static_cast<int64_t>(y * stride[0] + i * dilation[0]) -
                              static_cast<int64_t>(padding[0]);
            if (r < 0 || r >= ih) continue;
            for (uint64_t j = 0; j < kernel_size[1]; ++j) {
              const int64_t s = static_cast<int64_t>(x * stride[1] + j * dilation[1]) -
                                static_cast<int64_t>(padding[1]);
              if (s < 0 || s >= iw) continue;
              const uint64_t at =
                  plane + static_cast<uint64_t>(r) * sh + static_cast<uint64_t>(s) * sw;
              check_index(at, input.len);
              const float v = input.data[at];
              if (first) {
                m = v;
                first = false;
              } else if (!std::isnan(m) && (v > m || std::isnan(v))) {
                m = v;
              }
            }
          }
          check_index(o, out.len);
          out.data[o++] = m;
        }
      }
    }
  }
  return out;
}

}  // namespace zirvo::layers::max_pool_2d
