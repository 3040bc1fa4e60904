#pragma once
// The linear layer: rows of the input times the weight, plus the bias.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::linear {

struct Linear {
  // The right operand of the product: its first two used dimensions are
  // [in_features, out_features], with whatever strides the model file gives them.
  const tensor::Tensor& weight;
  uint64_t in_features;
  uint64_t out_features;
  const tensor::Tensor* bias = nullptr;  // absent: no bias

  // Flattens the input's leading dimensions into rows, multiplies by the weight, adds the
  // bias and restores the leading dimensions. The result is a new heap-arena tensor
  // (rank 2 for an input of rank 2 or less, the input's rank for 3 and 4); the input is
  // released. A rank-3 or rank-4 input that is not contiguous is first copied into the stack
  // arena.
  // `path`: where the product runs (matmul.h); per-frame work keeps the default.
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor input,
                         tensor::ops::matmul::ProductPath path =
                             tensor::ops::matmul::ProductPath::RealTime) const noexcept;
};

// The rank-2 variant that writes into an output the caller provides: output := input * weight
// (+ bias element j, read through the bias's last stride, on column j). Stops with
// "{rank}-dimensional inputs are not supported" for any other input rank. The input is
// released (callers pass views, which release nothing).
void linear_into(
    const tensor::Tensor& weight, const tensor::Tensor* bias, tensor::Tensor input,
    tensor::Tensor& output,
    tensor::ops::matmul::ProductPath path = tensor::ops::matmul::ProductPath::RealTime) noexcept;

}  // namespace zirvo::layers::linear
