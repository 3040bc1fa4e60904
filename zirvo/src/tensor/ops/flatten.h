#pragma once

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::flatten {

// Merges every used dimension from dimension 2 on into one, in place: rank 4 [a, b, c, d]
// becomes rank 3 [a, b, c * d]; rank 3 is unchanged; a rank below 3 (or above 4) is a fatal
// index error. Strides rewritten row-major.
void flatten(Tensor& tensor) noexcept;

}  // namespace zirvo::tensor::ops::flatten
