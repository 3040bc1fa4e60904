#pragma once
// The stored statistics of a 2-D batch normalisation.

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::batch_norm_2d {

// One value per channel each.
struct BatchNorm2dParams {
  tensor::Tensor weight;
  tensor::Tensor bias;
  tensor::Tensor running_mean;
  tensor::Tensor running_var;
};

}  // namespace zirvo::layers::batch_norm_2d
