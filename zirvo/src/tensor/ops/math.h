#pragma once

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::math {

// a[k] = b[k] + a[k], pairing elements by row-major position. Two contiguous tensors are added
// over min(a.len, b.len) elements (eight at a time when the ranges do not overlap); otherwise
// both shapes are walked in lockstep until either walk ends, every offset checked against its
// tensor's len.
void add_assign(Tensor& a, const Tensor& b) noexcept;

}  // namespace zirvo::tensor::ops::math
