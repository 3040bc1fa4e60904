#pragma once

#include <array>
#include <cstdint>

#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::reshape {

// Gives the tensor the four target extents in place (rank 4, row-major strides; data and len
// unchanged). A target of -1 is the wildcard: the product of the used extents divided by the
// product of the other targets. A target below -1 stops with "Invalid reshape input", a second
// -1 with "Cannot have multiple wildcards in reshape", a wildcard over a zero product with
// "attempt to divide by zero". Callers wanting a lower rank write leading targets of 1.
void reshape(Tensor& tensor, std::array<int64_t, 4> targets) noexcept;

}  // namespace zirvo::tensor::ops::reshape
