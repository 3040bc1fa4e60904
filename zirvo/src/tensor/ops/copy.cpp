/*
 * Copies elements between tensors by the cheapest route their layouts allow: one block move, a
 * shared walk for equal shapes, or a walk of the strided side against a running index. The order
 * of the tests matters, since each branch relies on the earlier ones having returned.
 */
#include "zirvo/src/tensor/ops/copy.h"

#include <cstring>

#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::tensor::ops::copy {

using detail::check_range_end;
using detail::Walk;

void copy_strided(Tensor& destination, const Tensor& source) noexcept {
  const uint64_t n = detail::slot_count(destination.shape);
  const bool dst_contiguous = destination.is_contiguous();
  const bool src_contiguous = source.is_contiguous();

  if (dst_contiguous && src_contiguous) {
    check_range_end(n, destination.len);
    check_range_end(n, source.len);
    // memmove rather than memcpy, so the two ranges may overlap.
    if (n > 0) std::memmove(destination.data, source.data, n * sizeof(float));
    return;
  }
  if (destination.shape == source.shape) {
    // Same extents: the walks pair the same positions, so whole rows can go at once.
    if (dst_contiguous) check_range_end(n, destination.len);
    if (src_contiguous) check_range_end(n, source.len);
    detail::copy_walked(source.shape, source.data, source.strides, source.len, destination.data,
                        destination.strides, destination.len);
    return;
  }
  if (dst_contiguous) {
    check_range_end(n, destination.len);
    uint64_t k = 0;
    // Shapes may differ here: a strided [2, 6] source fills a contiguous [3, 4] destination at 0
    // to 11 in walk order. The k < n test keeps a larger source from writing past the checked
    // range.
    for (Walk s(source); !s.done() && k < n; s.next()) {
      check_index(s.offset(), source.len);
      destination.data[k++] = source.data[s.offset()];
    }
    return;
  }
  if (src_contiguous) {
    check_range_end(n, source.len);
    uint64_t k = 0;
    // k needs no test of its own: the walk has n positions, and n was checked against the source's
    // len.
    for (Walk d(destination); !d.done(); d.next()) {
      check_index(d.offset(), destination.len);
      destination.data[d.offset()] = source.data[k++];
    }
    return;
  }
  Walk d(destination);
  for (Walk s(source); !s.done() && !d.done(); s.next(), d.next()) {
    check_index(s.offset(), source.len);
    check_index(d.offset(), destination.len);
    destination.data[d.offset()] = source.data[s.offset()];
  }
}

}  // namespace zirvo::tensor::ops::copy
