#pragma once
// The stored weights of a convolution block: main convolution, the pointwise convolution of a
// separable block, and the batch normalisation.

#include <optional>

#include "zirvo/src/params/batch_norm_2d_params.h"
#include "zirvo/src/params/linear_params.h"

namespace zirvo::custom_layers::common::conv2d_norm_act {

struct Conv2dNormActParams {
  layers::conv2d::Conv2dParams conv;
  std::optional<layers::conv2d::Conv2dParams> pointwise;
  std::optional<layers::batch_norm_2d::BatchNorm2dParams> norm;
};

}  // namespace zirvo::custom_layers::common::conv2d_norm_act
