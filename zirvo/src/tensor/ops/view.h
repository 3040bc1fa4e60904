#pragma once
// Views: a sub-range of a tensor that shares its elements (Borrowed storage).

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>

#include "zirvo/src/tensor/shape.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::view {

// The largest signed value as a range bound stands for the end of the dimension.
inline constexpr int64_t kEnd = std::numeric_limits<int64_t>::max();

// The range start .. end - 1 of one dimension. A negative bound counts from the end of the
// dimension (extent + value); kEnd is the extent.
struct Range {
  int64_t start = 0;
  int64_t end = kEnd;
};

// A view's extents (right-aligned like a shape) and its element range start .. end - 1 relative
// to the source's data.
struct ViewRange {
  shape::Shape extents;
  uint64_t start = 0;
  uint64_t end = 0;
};

// Computes the view of one range per used dimension. Rank 0 gives extents [1,1,1,1], 0..1.
// Every range must be non-empty and inside its dimension once normalised, and the number of
// ranges must equal the rank; otherwise the program stops with "slice range {start}..{end} is
// empty or outside dimension {d} of extent {extent}" or the index error. The arithmetic is
// signed and checked: an element range that would fall before the data or overflow stops.
ViewRange slice(std::span<const Range> ranges, uint64_t rank, std::span<const uint64_t> extents,
                std::span<const int64_t> strides) noexcept;

// The Borrowed view of `source` described by `range`: data + start, len = end - start, the
// source's rank and strides, the range's extents. The element range must lie within the
// source (start <= end <= len), otherwise fatal.
Tensor make_view(const Tensor& source, const ViewRange& range) noexcept;

// slice over the source's used dimensions followed by make_view.
Tensor slice_view(const Tensor& source, std::span<const Range> ranges) noexcept;
inline Tensor slice_view(const Tensor& source, std::initializer_list<Range> ranges) noexcept {
  return slice_view(source, std::span<const Range>(ranges.begin(), ranges.size()));
}

}  // namespace zirvo::tensor::ops::view
