#pragma once
// Inference-time batch normalisation of [N, C] or [N, C, L] signals, with the per-channel
// scale and shift of the 2-D layer.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/batch_norm_2d.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::batch_norm_1d {

struct BatchNorm1d : batch_norm_2d::BatchNormStatistics {
  static BatchNorm1d from_params(const batch_norm_2d::BatchNorm2dParams& params,
                                 uint64_t num_features, float eps) noexcept {
    return BatchNorm1d{
        {params.weight, params.bias, params.running_mean, params.running_var, num_features, eps}};
  }

  // Rank 2 [N, C] or rank 3 [N, C, L], read as contiguous data; any other rank stops with
  // "internal error: entered unreachable code: input rank is checked above". The result is a
  // new heap tensor of the input's shape; the input is released.
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor input) const noexcept;
};

}  // namespace zirvo::layers::batch_norm_1d
