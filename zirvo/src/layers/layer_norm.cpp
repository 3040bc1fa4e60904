/*
 * Normalises a tensor row by row, where a row is n consecutive values in memory: one pass sums for
 * the mean, a second gathers squared deviations and a third writes the output. check_shapes
 * compares weight and bias with n ahead of time; forward checks the lengths again before its
 * loops, because those read through raw pointers.
 */
#include "zirvo/src/layers/layer_norm.h"

#include <cmath>

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::layers::layer_norm {

using tensor::Tensor;

ShapeProblem LayerNorm::check_shapes() const {
  if (normalized_size == 0) return shape_problem("layer norm", "normalised size 0");
  if (weight != nullptr) {
    if (auto p = check_run("layer norm weight", *weight, normalized_size)) return p;
  }
  if (bias != nullptr) return check_run("layer norm bias", *bias, normalized_size);
  return std::nullopt;
}

Tensor LayerNorm::forward(arena::ArenaSet& arenas, const Tensor& x) const noexcept {
  const uint64_t n = normalized_size;
  if (n == 0) fatal("chunk size must be non-zero");
  tensor::check_rank(x.rank);
  Tensor out = x.rank > 0 ? arenas.heap.alloc_tensor(x.dims()) : arenas.heap.alloc_tensor({1});
  const uint64_t total = x.element_count();
  tensor::ops::detail::check_range_end(total, x.len);
  if (weight != nullptr) tensor::ops::detail::check_range_end(n, weight->len);
  if (bias != nullptr) tensor::ops::detail::check_range_end(n, bias->len);
  // Mean and variance both multiply by this one reciprocal; dividing by n instead could change the
  // last bits of the results.
  const float inv = 1.0f / static_cast<float>(static_cast<double>(n));
  const uint64_t rows = total / n;
  for (uint64_t r = 0; r < rows; ++r) {
    const float* row = x.data + r * n;
    float* y = out.data + r * n;
    float sum = 0.0f;
    for (uint64_t i = 0; i < n; ++i) sum += row[i];
    const float mean = sum * inv;
    float squares = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
      const float dev = row[i] - mean;
      squares += dev * dev;
    }
    const float var = squares * inv;
    // With a positive eps a constant row stays finite: variance 0 and eps 1e-5 give about 316, and
    // the zero deviations leave just the bias. The row 1, 2, 3, 4 has mean 2.5 and variance 1.25,
    // so its first value becomes about -1.34.
    const float rstd = 1.0f / std::sqrt(var + eps);
    for (uint64_t i = 0; i < n; ++i) {
      float v = (row[i] - mean) * rstd;
      if (weight != nullptr) v = v * weight->data[i];
      if (bias != nullptr) v = v + bias->data[i];
      y[i] = v;
    }
  }
  return out;
}

}  // namespace zirvo::layers::layer_norm
