#pragma once

#include <cstdint>

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::unsqueeze {

// Inserts a dimension of extent 1 before used dimension `dim` (0 <= dim <= rank) in place;
// the rank grows by one and the strides are rewritten row-major. A rank above 3 or a dim above
// the rank is a fatal index error.
void unsqueeze(Tensor& tensor, uint64_t dim) noexcept;

}  // namespace zirvo::tensor::ops::unsqueeze
