/*
 * Rewrites a tensor's shape, rank and strides while leaving its data where it is. Each operation
 * works out and checks the new extents in local variables first, then stores the three fields
 * together. The strides always become contiguous, so the elements must already lie in row-major
 * order for their positions to keep their meaning.
 */
#include "zirvo/src/tensor/ops/reshape.h"

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/flatten.h"
#include "zirvo/src/tensor/ops/unsqueeze.h"

namespace zirvo::tensor {

void shape::Shape::squeeze(Tensor& tensor, int64_t dim) noexcept {
  check_rank(tensor.rank);
  const int64_t rank = static_cast<int64_t>(tensor.rank);
  const int64_t d = dim < 0 ? rank + dim : dim;
  // With rank 3 the accepted values are -3 to 2; the error reports the size of dim without its
  // sign.
  if (d < 0 || d >= rank) fatal_index(static_cast<uint64_t>(dim < 0 ? -dim : dim), tensor.rank);
  const auto dims = tensor.dims();
  uint64_t kept[4];
  uint64_t n = 0;
  // For [2, 1, 5] and d = 1 this keeps [2, 5].
  for (int64_t k = 0; k < rank; ++k) {
    if (k != d) kept[n++] = dims[k];
  }
  tensor.shape = Shape::place(std::span<const uint64_t>(kept, n));
  tensor.rank = n;
  tensor.strides = strides::Strides::contiguous(tensor.shape);
}

namespace ops::unsqueeze {

void unsqueeze(Tensor& tensor, uint64_t dim) noexcept {
  // A rank of 4 stops here, because no slot is left for another dimension.
  check_index(tensor.rank, 4);
  check_index(dim, tensor.rank + 1);
  const auto dims = tensor.dims();
  uint64_t grown[4];
  uint64_t n = 0;
  // Runs one step past the last dimension so that dim may equal the rank: [3, 5] with dim 2
  // becomes [3, 5, 1], and with dim 0 it becomes [1, 3, 5].
  for (uint64_t k = 0; k <= tensor.rank; ++k) {
    if (k == dim) grown[n++] = 1;
    if (k < tensor.rank) grown[n++] = dims[k];
  }
  tensor.shape = shape::Shape::place(std::span<const uint64_t>(grown, n));
  tensor.rank = n;
  tensor.strides = strides::Strides::contiguous(tensor.shape);
}

}  // namespace ops::unsqueeze

namespace ops::flatten {

void flatten(Tensor& tensor) noexcept {
  check_rank(tensor.rank);
  if (tensor.rank < 3) fatal_index(2, tensor.rank);
  if (tensor.rank == 3) return;
  // The rank is 4 from here on, so slots and dimensions coincide: [2, 3, 4, 5] becomes [2, 3, 20].
  const auto merged = checked_mul(tensor.shape[2], tensor.shape[3]);
  if (!merged) fatal_capacity_overflow();
  const uint64_t extents[3] = {tensor.shape[0], tensor.shape[1], *merged};
  tensor.shape = shape::Shape::place(extents);
  tensor.rank = 3;
  tensor.strides = strides::Strides::contiguous(tensor.shape);
}

}  // namespace ops::flatten

namespace ops::reshape {

void reshape(Tensor& tensor, std::array<int64_t, 4> targets) noexcept {
  int wildcard = -1;
  uint64_t others = 1;
  // Negative targets are settled first, so the conversion to unsigned below sees only values of 0
  // or more. At most one target may be -1.
  for (int k = 3; k >= 0; --k) {
    const int64_t t = targets[k];
    if (t >= 0) continue;
    if (t < -1) fatal("Invalid reshape input");
    if (wildcard >= 0) fatal("Cannot have multiple wildcards in reshape");
    wildcard = k;
  }
  shape::Shape shape;
  for (int k = 0; k < 4; ++k) {
    if (k == wildcard) continue;
    shape[k] = static_cast<uint64_t>(targets[k]);
    const auto p = checked_mul(others, shape[k]);
    if (!p) fatal_capacity_overflow();
    others = *p;
  }
  // The wildcard takes what the other targets leave: 24 elements with targets {2, -1, 4, 1} give
  // others = 8 and an extent of 3. The others must divide the total exactly for the new shape to
  // cover every element, and a target of 0 beside a wildcard stops.
  if (wildcard >= 0) {
    uint64_t total = 1;
    for (uint64_t e : tensor.dims()) {
      const auto p = checked_mul(total, e);
      if (!p) fatal_capacity_overflow();
      total = *p;
    }
    if (others == 0) fatal("attempt to divide by zero");
    shape[wildcard] = total / others;
  }
  tensor.shape = shape;
  tensor.rank = 4;
  tensor.strides = strides::Strides::contiguous(shape);
}

}  // namespace ops::reshape

}  // namespace zirvo::tensor
