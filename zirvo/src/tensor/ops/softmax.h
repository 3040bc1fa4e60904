#pragma once
// Softmax along the last axis, in place.

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::softmax {

// Rows of the last extent, read as contiguous data. An empty tensor is left as it is, a rank-0
// tensor becomes 1.0. Per row: m = the first element, replaced by each later v with v > m (or
// while m is NaN); each element becomes expf(v - m), then each is divided by their sum taken
// in order. A NaN among the values makes the whole row NaN.
void softmax(Tensor& tensor) noexcept;

}  // namespace zirvo::tensor::ops::softmax
