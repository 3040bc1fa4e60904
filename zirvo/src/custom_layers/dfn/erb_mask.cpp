#include "zirvo/src/custom_layers/dfn/erb_mask.h"

#include <array>
#include <cinttypes>

#include "zirvo/src/tensor/fatal_format.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/ops/walk.h"
#include "zirvo/src/tensor/ops/unsqueeze.h"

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
      fatal_format("Cannot broadcast dimension %" PRIu64 ": original=%" PRIu64
                   " target=%" PRIu64,
                   d, t.shape[d], target[d]);
    }
  }
  return s;
}

float read(const Tensor& t, __int128 offset) {
  if (offset < 0 || offset >= static_cast<__int128>(t.len)) {
    fatal_index(offset < 0 ? UINT64_MAX : static_cast<uint64_t>(offset), t.len);
  }
  return t.data[static_cast<uint64_t>(offset)];
}

}  // namespace

layers::ShapeProblem check_erb_mask_matrix(const Tensor& matrix, uint64_t bands, uint64_t bins) {
  if (bands == 0) return layers::shape_problem("ERB mask matrix", "no bands");
  return layers::check_matrix("ERB mask matrix", matrix, bands, bins);
}

Tensor apply_erb_mask(Tensor& gains, const Tensor& erb_mask_matrix, const Tensor& spectrum,
                      arena::ArenaSet& arenas) noexcept {
  tensor::shape::Shape::squeeze(gains, 0);
  tensor::shape::Shape::squeeze(gains, 0);
  const uint64_t n = gains.element_count();
  tensor::ops::detail::check_range_end(n, gains.len);
  for (uint64_t i = 0; i < n; ++i) {
    // A NaN compares false and stays NaN.
    if (gains.data[i] < kGainFloor) gains.data[i] = kGainFloor;
  }

  Tensor spread = arenas.stack.alloc_2d(spectrum.shape[2], spectrum.shape[3]);
  tensor::ops::matmul::matmul(gains, erb_mask_matrix, spread);
  tensor::ops::unsqueeze::unsqueeze(spread, 0);
  tensor::ops::unsqueeze::unsqueeze(spread, 0);

  tensor::shape::Shape target;
  for (uint64_t d = 0; d < 4; ++d) {
    target[d] = spectrum.shape[d] > spread.shape[d] ? spectrum.shape[d] : spread.shape[d];
  }
  const auto ss = broadcast_strides(spectrum, target);
  const auto gs = broadcast_strides(spread, target);
  Tensor y = arenas.heap.alloc_tensor({target[0], target[1], target[2], target[3]});
  uint64_t i = 0;
  for (uint64_t a = 0; a < target[0]; ++a) {
    for (uint64_t b = 0; b < target[1]; ++b) {
      for (uint64_t c = 0; c < target[2]; ++c) {
        for (uint64_t d = 0; d < target[3]; ++d, ++i) {
          const __int128 so = static_cast<__int128>(a) * ss[0] + static_cast<__int128>(b) * ss[1] +
                              static_cast<__int128>(c) * ss[2] + static_cast<__int128>(d) * ss[3];
          const __int128 go = static_cast<__int128>(a) * gs[0] + static_cast<__int128>(b) * gs[1] +
                              static_cast<__int128>(c) * gs[2] + static_cast<__int128>(d) * gs[3];
          check_index(i, y.len);
          y.data[i] = read(spectrum, so) * read(spread, go);
        }
      }
    }
  }
  spread.release();
  return y;
}

}  // namespace zirvo::custom_layers::dfn::erb_mask
