#pragma once
// Strided copy between two tensors of the same element count, pairing elements by row-major
// position of their shapes.

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::copy {

// Writes the source's elements into the destination. n = product of the destination's four
// shape slots. Contiguous sides are addressed linearly, strided sides through their strides;
// every offset is checked against its tensor's len. Two strided sides are walked in lockstep
// until either walk ends.
void copy_strided(Tensor& destination, const Tensor& source) noexcept;

}  // namespace zirvo::tensor::ops::copy
