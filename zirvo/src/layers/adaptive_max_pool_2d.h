#pragma once
// Max pooling of [C, H, W] or [N, C, H, W] maps to a requested output size. Output row i pools
// input rows floor(i H / OH) .. ceil((i + 1) H / OH) - 1, columns likewise; windows of
// neighbouring outputs may overlap. A NaN in a window makes that output NaN.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::adaptive_max_pool_2d {

struct AdaptiveMaxPool2d {
  uint64_t output_height;
  uint64_t output_width;

  // New heap tensor [C, OH, OW] or [N, C, OH, OW]; the input is read through its strides and
  // released. Any other rank stops with
  // "internal error: entered unreachable code: input dimensionality was checked above".
  tensor::Tensor forward(arena::ArenaSet& arenas, tensor::Tensor input) const noexcept;
};

}  // namespace zirvo::layers::adaptive_max_pool_2d
