/*
 * Adds one tensor into another, with a flat loop when both are contiguous and a paired walk
 * otherwise.
 */
#include "zirvo/src/tensor/ops/math.h"

#include <functional>

#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::tensor::ops::math {

void add_assign(Tensor& a, const Tensor& b) noexcept {
  if (a.is_contiguous() && b.is_contiguous()) {
    const uint64_t m = a.len < b.len ? a.len : b.len;
    float* x = a.data;
    const float* y = b.data;
    // std::less gives a total order over unrelated pointers.
    const bool disjoint =
        !std::less<const float*>()(x, y + m) || !std::less<const float*>()(y, x + m);
    uint64_t k = 0;
    // The eight sums are all taken before any is stored. With overlapping ranges that could miss a
    // value just written, so those go one at a time in order. For m = 19 the blocks cover 16
    // elements and the last loop 3.
    if (m >= 8 && disjoint) {
      for (; k + 8 <= m; k += 8) {
        float lanes[8];
        for (int l = 0; l < 8; ++l) lanes[l] = y[k + l] + x[k + l];
        for (int l = 0; l < 8; ++l) x[k + l] = lanes[l];
      }
    }
    for (; k < m; ++k) x[k] = y[k] + x[k];
    return;
  }
  detail::Walk wa(a);
  for (detail::Walk wb(b); !wa.done() && !wb.done(); wa.next(), wb.next()) {
    check_index(wb.offset(), b.len);
    check_index(wa.offset(), a.len);
    a.data[wa.offset()] = b.data[wb.offset()] + a.data[wa.offset()];
  }
}

}  // namespace zirvo::tensor::ops::math
