/*
 * Turns each row along the last axis into weights that sum to about 1, overwriting the elements.
 */
#include "zirvo/src/tensor/ops/softmax.h"

#include <cmath>

#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::tensor::ops::softmax {

void softmax(Tensor& tensor) noexcept {
  check_rank(tensor.rank);
  if (tensor.rank == 0) {
    check_index(0, tensor.len);
    tensor.data[0] = 1.0f;
    return;
  }
  const uint64_t total = tensor.element_count();
  // Past this point no extent is 0, so n is at least 1 and the row loop advances.
  if (total == 0) return;
  tensor::ops::detail::check_range_end(total, tensor.len);
  const uint64_t n = tensor.shape[3];
  for (uint64_t start = 0; start < total; start += n) {
    float* row = tensor.data + start;
    float m = row[0];
    for (uint64_t i = 1; i < n; ++i) {
      if (row[i] > m || std::isnan(m)) m = row[i];
    }
    float sum = 0.0f;
    for (uint64_t i = 0; i < n; ++i) {
      // With the maximum taken off, finite values cannot overflow expf: [1, 3] gives expf(-2) and
      // expf(0).
      row[i] = expf(row[i] - m);
      sum += row[i];
    }
    for (uint64_t i = 0; i < n; ++i) row[i] = row[i] / sum;
  }
}

}  // namespace zirvo::tensor::ops::softmax
