#pragma once
// The activations applied in place to a tensor (the formulas are in activations.h).
//
// A contiguous tensor is activated over elements 0 .. len - 1 of its data; any other one is
// walked in row-major order of its four shape slots through its strides (each offset checked
// against len), leaving elements of the storage outside the view untouched. A rank above 4 is
// a fatal index error.

#include "zirvo/src/tensor/ops/activations.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::activations {

void apply(Tensor& tensor, Activation kind) noexcept;
void relu(Tensor& tensor) noexcept;
void leaky_relu(Tensor& tensor) noexcept;
void gelu(Tensor& tensor) noexcept;
void sigmoid(Tensor& tensor) noexcept;
void silu(Tensor& tensor) noexcept;
void tanh(Tensor& tensor) noexcept;

}  // namespace zirvo::tensor::ops::activations
