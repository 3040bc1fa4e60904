/*
 * Surrounds the last two dimensions of a tensor with zeros. pad computes the grown extents,
 * allocates the result and leaves the filling to pad_into, which can also be called with a ready
 * destination. All sizes are checked before the first write, and each row's range again before it
 * is copied.
 */
#include "zirvo/src/tensor/ops/pad.h"

#include <algorithm>
#include <cstring>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::tensor::ops::pad {

namespace {
// Stops instead of wrapping: a wrapped sum would look small and pass the size comparisons in
// pad_into.
uint64_t add_or_stop(uint64_t a, uint64_t b, uint64_t c) noexcept {
  const auto ab = checked_add(a, b);
  const auto abc = ab ? checked_add(*ab, c) : std::nullopt;
  if (!abc) fatal_capacity_overflow();
  return *abc;
}
}  // namespace

Tensor pad(const Tensor& source, Padding padding, arena::ArenaSet& arenas) noexcept {
  check_rank(source.rank);
  if (source.rank < 2) fatal_index(1, source.rank);
  uint64_t extents[4];
  const auto dims = source.dims();
  std::copy(dims.begin(), dims.end(), extents);
  const uint64_t r = source.rank;
  // These index used dimensions, not slots: [3, 4, 5] with left 1, right 2 and top 1 becomes [3,
  // 5, 8].
  extents[r - 1] = add_or_stop(extents[r - 1], padding.left, padding.right);
  extents[r - 2] = add_or_stop(extents[r - 2], padding.top, padding.bottom);
  Tensor result = arenas.stack.alloc(std::span<const uint64_t>(extents, r));
  pad_into(source, result, padding);
  return result;
}

void pad_into(const Tensor& source, Tensor& destination, Padding padding) noexcept {
  // Both products fit 64 bits, and with the extent checks below every row offset stays below
  // the destination's element count.
  detail::slot_count(source.shape);
  detail::slot_count(destination.shape);
  // The two leading slots are treated as one run of planes, so only their product matters.
  const uint64_t outer = source.shape[0] * source.shape[1];
  const uint64_t height = source.shape[2];
  const uint64_t width = source.shape[3];
  const uint64_t dst_height = destination.shape[2];
  const uint64_t dst_width = destination.shape[3];
  // The padded source must fit the destination's rows, columns and leading planes.
  if (add_or_stop(padding.left, width, 0) > dst_width ||
      add_or_stop(padding.top, height, 0) > dst_height ||
      outer > destination.shape[0] * destination.shape[1]) {
    fatal("pad destination is smaller than the padded source");
  }
  // Taken from the destination's width, not from padding.right, so a wider destination is zeroed
  // to the end of each copied row: width 10 with left 1 and a source width of 5 gives 4. The check
  // above keeps it from going below zero.
  const uint64_t right = dst_width - padding.left - width;
  const bool vertical = padding.top != 0 || padding.bottom != 0;
  // The loop visits only rows that receive source data, so the rows above and below are cleared
  // here, before any copy. The source must not share this storage, or it would be erased before it
  // is read.
  if (vertical) std::fill_n(destination.data, destination.len, 0.0f);

  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t y = 0; y < height; ++y) {
      const uint64_t src_row = (o * height + y) * width;
      // With a 4 x 5 source, a 5 x 8 destination and top 1, row 0 of plane 1 moves from offset 20
      // to (5 + 1) * 8 = 48.
      const uint64_t dst_row = (o * dst_height + padding.top + y) * dst_width;
      detail::check_range_end(src_row + width, source.len);
      detail::check_range_end(dst_row + dst_width, destination.len);
      float* out = destination.data + dst_row;
      const float* in = source.data + src_row;
      if (vertical) {
        std::copy_n(in, width, out + padding.left);
      } else if (padding.left == 1 && right == 1) {
        // Same result as the general branch for one zero on each side, with two plain stores in
        // place of the fills.
        out[0] = 0.0f;
        std::copy_n(in, width, out + 1);
        out[width + 1] = 0.0f;
      } else {
        std::fill_n(out, padding.left, 0.0f);
        std::copy_n(in, width, out + padding.left);
        std::fill_n(out + padding.left + width, right, 0.0f);
      }
    }
  }
}

}  // namespace zirvo::tensor::ops::pad
