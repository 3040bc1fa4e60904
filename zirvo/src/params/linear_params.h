#pragma once
// The stored weights of a linear layer: `weight` [in, out] and an optional `bias`. A 2-D
// convolution stores the same two fields, so the record serves both.

#include <optional>

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::layers::linear {

struct LinearParams {
  tensor::Tensor weight;
  std::optional<tensor::Tensor> bias;
};

}  // namespace zirvo::layers::linear

namespace zirvo::layers::conv2d {

using Conv2dParams = linear::LinearParams;

}  // namespace zirvo::layers::conv2d
