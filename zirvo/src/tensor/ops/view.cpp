/*
 * Turns per-dimension ranges into a tensor that points into the source's elements without copying
 * them. The ranges are first reduced to new extents plus one range of element offsets, which is
 * then checked against the source's len and applied to its data pointer. The strides carry over
 * unchanged, so neighbouring view elements can lie apart in memory. The source's elements must
 * outlive the view.
 */
#include "zirvo/src/tensor/ops/view.h"

#include <cinttypes>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::tensor::ops::view {

ViewRange slice(std::span<const Range> ranges, uint64_t rank, std::span<const uint64_t> extents,
                std::span<const int64_t> strides) noexcept {
  check_rank(rank);
  if (rank == 0) return ViewRange{shape::Shape{}, 0, 1};
  if (ranges.size() != rank) fatal_index(ranges.size(), rank);
  if (extents.size() < rank) fatal_index(rank - 1, extents.size());
  if (strides.size() < rank) fatal_index(rank - 1, strides.size());

  ViewRange out;
  int64_t start_offset = 0;
  int64_t span = 0;
  for (uint64_t d = 0; d < rank; ++d) {
    const uint64_t extent = extents[d];
    // A larger extent would turn negative in the signed arithmetic below.
    if (extent > static_cast<uint64_t>(kEnd)) fatal_capacity_overflow();
    const int64_t e = static_cast<int64_t>(extent);
    auto normalise = [e](int64_t v) -> int64_t {
      if (v == kEnd) return e;
      if (v < 0) return e + v;  // e >= 0, v < 0: no overflow
      return v;
    };
    const int64_t start = normalise(ranges[d].start);
    const int64_t end = normalise(ranges[d].end);
    // A negative end needs no test of its own: once start is at least 0, it fails start >= end.
    if (start < 0 || end > e || start >= end) {
      fatal_format("slice range %" PRId64 "..%" PRId64 " is empty or outside dimension %" PRIu64
                   " of extent %" PRIu64,
                   start, end, d, extent);
    }
    const int64_t length = end - start;
    const auto step = checked_mul(start, strides[d]);
    // Distance from the first kept index to the last, hence length - 1. Extents [4,5] with strides
    // [5,1] and ranges 1..3 and 2..4 give start_offset 5 + 2 = 7 and span 5 + 1 = 6, so the
    // element range is 7..14.
    const auto reach = checked_mul(length - 1, strides[d]);
    const auto new_start = step ? checked_add(start_offset, *step) : std::nullopt;
    const auto new_span = reach ? checked_add(span, *reach) : std::nullopt;
    if (!new_start || !new_span) fatal_capacity_overflow();
    start_offset = *new_start;
    span = *new_span;
    out.extents[4 - rank + d] = static_cast<uint64_t>(length);
  }
  const auto last = checked_add(start_offset, span);
  // Negative strides can move the range before the source's first element.
  if (!last || start_offset < 0 || *last < 0 || *last == kEnd) {
    fatal("slice element range falls outside the source");
  }
  out.start = static_cast<uint64_t>(start_offset);
  out.end = static_cast<uint64_t>(*last) + 1;
  if (out.end < out.start) fatal("slice element range falls outside the source");
  return out;
}

Tensor make_view(const Tensor& source, const ViewRange& range) noexcept {
  if (range.start > range.end) {
    fatal_format("slice index starts at %" PRIu64 " but ends at %" PRIu64, range.start, range.end);
  }
  detail::check_range_end(range.end, source.len);
  // len is the width of the element range, gaps included, not the element count: a 2x2 view over
  // the range 7..14 has len 7.
  return Tensor(TensorStorage::borrowed(), source.data + range.start, range.end - range.start,
                source.rank, range.extents, source.strides);
}

Tensor slice_view(const Tensor& source, std::span<const Range> ranges) noexcept {
  const auto dims = source.dims();
  const std::span<const int64_t> strides(source.strides.slots.data() + (4 - source.rank),
                                         source.rank);
  return make_view(source, slice(ranges, source.rank, dims, strides));
}

}  // namespace zirvo::tensor::ops::view
