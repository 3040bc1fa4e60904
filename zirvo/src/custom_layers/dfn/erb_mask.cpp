#include "zirvo/src/custom_layers/dfn/erb_mask.h"

#include <array>
#include <cinttypes>

#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/ops/unsqueeze.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::custom_layers::dfn::erb_mask {

using tensor::Tensor;

namespace {

// The strides with which an operand is walked over the target shape: its own where its extent
// is the target's, 0 where it is 1 (repeated).
std::array<int64_t, 4> broadcast_strides(const Tensor& t, const tensor::shape::Shape& target) {
  std::array<int64_t, 4> s{};
  for (uint64_t d = 0; d < 4; ++d) {
    if (t.shape[d] == target[d]) {
      s[d] = t.strides[d];
    } else if (t.shape[d] == 1) {
      s[d] = 0;
    } else {
      fatal_format("Cannot broadcast dimension %" PRIu64 ": original=%" PRIu64 " target=%" PRIu64,
                   d, t.shape[d], target[d]);
    }
  }
  return s;
}

// Formed in 128 bits so that no stride product can wrap into range.
__int128 offset(const std::array<int64_t, 4>& s, uint64_t i0, uint64_t i1, uint64_t i2,
                uint64_t i3) {
  return static_cast<__int128>(i0) * s[0] + static_cast<__int128>(i1) * s[1] +
         static_cast<__int128>(i2) * s[2] + static_cast<__int128>(i3) * s[3];
}

// Whether every offset the walk over `target` forms with strides `s` lies in [0, len): with
// no negative stride the lowest is 0 and the highest that of the last position.
bool walk_in_range(const std::array<int64_t, 4>& s, const tensor::shape::Shape& target,
                   uint64_t len) {
  __int128 highest = 0;
  for (uint64_t d = 0; d < 4; ++d) {
    if (target[d] == 0) return true;
    if (s[d] < 0) return false;
    highest += static_cast<__int128>(target[d] - 1) * s[d];
  }
  return highest < static_cast<__int128>(len);
}

float read(const Tensor& t, __int128 at) {
  if (at < 0 || at >= static_cast<__int128>(t.len)) {
    fatal_index(at < 0 ? UINT64_MAX : static_cast<uint64_t>(at), t.len);
  }
  return t.data[static_cast<uint64_t>(at)];
}

}  // namespace

layers::ShapeProblem check_erb_mask_matrix(const Tensor& matrix, uint64_t bands, uint64_t bins) {
  if (bands == 0) return layers::shape_problem("ERB mask matrix", "no bands");
  return layers::check_matrix("ERB mask matrix", matrix, bands, bins);
}

Tensor broadcast_product(const Tensor& a, const Tensor& b, arena::ArenaSet& arenas) noexcept {
  tensor::shape::Shape target;
  for (uint64_t d = 0; d < 4; ++d) {
    target[d] = a.shape[d] > b.shape[d] ? a.shape[d] : b.shape[d];
  }
  const auto as = broadcast_strides(a, target);
  const auto bs = broadcast_strides(b, target);
  Tensor y = arenas.heap.alloc_tensor({target[0], target[1], target[2], target[3]});
  if (walk_in_range(as, target, a.len) && walk_in_range(bs, target, b.len) &&
      target.element_count() <= y.len) {
    // Every read and write lies in range: the same products in the same order, unchecked.
    float* out = y.data;
    for (uint64_t i0 = 0; i0 < target[0]; ++i0) {
      for (uint64_t i1 = 0; i1 < target[1]; ++i1) {
        for (uint64_t i2 = 0; i2 < target[2]; ++i2) {
          const float* ra = a.data + i0 * as[0] + i1 * as[1] + i2 * as[2];
          const float* rb = b.data + i0 * bs[0] + i1 * bs[1] + i2 * bs[2];
          const int64_t sa = as[3], sb = bs[3];
          for (uint64_t i3 = 0; i3 < target[3]; ++i3) {
            *out++ = ra[static_cast<int64_t>(i3) * sa] * rb[static_cast<int64_t>(i3) * sb];
          }
        }
      }
    }
    return y;
  }
  uint64_t i = 0;
  for (uint64_t i0 = 0; i0 < target[0]; ++i0) {
    for (uint64_t i1 = 0; i1 < target[1]; ++i1) {
      for (uint64_t i2 = 0; i2 < target[2]; ++i2) {
        for (uint64_t i3 = 0; i3 < target[3]; ++i3, ++i) {
          check_index(i, y.len);
          y.data[i] = read(a, offset(as, i0, i1, i2, i3)) * read(b, offset(bs, i0, i1, i2, i3));
        }
      }
    }
  }
  return y;
}

Tensor apply_erb_mask(Tensor& gains, const Tensor& erb_mask_matrix, const Tensor& spectrum,
                      arena::ArenaSet& arenas, const tensor::ops::matmul::BandPlan* plan) noexcept {
  tensor::shape::Shape::squeeze(gains, 0);
  tensor::shape::Shape::squeeze(gains, 0);
  const uint64_t n = gains.element_count();
  tensor::ops::detail::check_range_end(n, gains.len);
  for (uint64_t i = 0; i < n; ++i) {
    // A NaN compares false and stays NaN.
    if (gains.data[i] < kGainFloor) gains.data[i] = kGainFloor;
  }

  Tensor spread = arenas.stack.alloc_2d(spectrum.shape[2], spectrum.shape[3]);
  tensor::ops::matmul::matmul_banded(gains, erb_mask_matrix, plan, spread);
  tensor::ops::unsqueeze::unsqueeze(spread, 0);
  tensor::ops::unsqueeze::unsqueeze(spread, 0);

  Tensor y = broadcast_product(spectrum, spread, arenas);
  spread.release();
  return y;
}

}  // namespace zirvo::custom_layers::dfn::erb_mask
