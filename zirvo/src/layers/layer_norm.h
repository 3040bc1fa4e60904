#pragma once
// Layer normalisation over the trailing `normalized_size` values of every row:
// y = ((x - mean) / sqrt(var + eps)) * weight + bias, with the population variance and the
// weight and bias applied only when present.

#include <array>
#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::layer_norm {

struct LayerNorm {
  std::array<uint64_t, 4> normalized_shape{};
  uint64_t normalized_dims = 0;  // how many entries of normalized_shape are used
  uint64_t normalized_size = 0;  // their product, n
  const tensor::Tensor* weight = nullptr;
  const tensor::Tensor* bias = nullptr;
  float eps = 1e-5f;

  // Weight and bias, when present, must hold n contiguous values.
  ShapeProblem check_shapes() const;

  // A new heap tensor of x's shape; x (contiguous, kept) is read in rows of n values. n = 0
  // stops with "chunk size must be non-zero".
  tensor::Tensor forward(arena::ArenaSet& arenas, const tensor::Tensor& x) const noexcept;
};

}  // namespace zirvo::layers::layer_norm
