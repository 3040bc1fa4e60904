#pragma once
// The channel gate of a Jasper block: the time average of every channel goes through a
// bottleneck of two linear layers (ReLU between, Sigmoid after), and each channel is scaled by
// its gate value.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/linear.h"
#include "zirvo/src/layers/linear_params.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::titanet::squeeze_excite {

struct SqueezeExcite {
  layers::linear::Linear fc1;  // C -> C / r
  layers::linear::Linear fc2;  // C / r -> C
  uint64_t channels;           // C

  // r is the reduction of the architecture row; 0 stops with "attempt to divide by zero".
  SqueezeExcite(const layers::linear::LinearParams& fc1, const layers::linear::LinearParams& fc2,
                uint64_t channels, uint64_t reduction) noexcept;

  // Weights [C, C / r] and [C / r, C], biases of their output widths.
  layers::ShapeProblem check_shapes() const;

  // y [B, C, T] is consumed; the result is a new heap tensor [B, C, T] holding y scaled per
  // channel by Sigmoid(fc2(ReLU(fc1(mean of y over time)))). A channel count other than C
  // stops with "squeeze-excite input has the wrong channel count".
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor y) const noexcept;
};

}  // namespace zirvo::custom_layers::titanet::squeeze_excite
