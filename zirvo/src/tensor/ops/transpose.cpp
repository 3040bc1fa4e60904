/*
 * Exchanges two dimensions of a tensor by copying its elements into a second tensor. The new
 * extents are worked out first, since they size the result. The copy then takes direct matrix
 * loops for a contiguous rank-2 source, or a general walk that multiplies each source index by the
 * matching destination stride. Dimension numbers count used dimensions, so each is shifted by 4
 * minus the rank to reach its slot.
 */
#include "zirvo/src/tensor/ops/transpose.h"

#include <cinttypes>
#include <utility>

#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::tensor::ops::transpose {

namespace {

void check_dims(uint64_t rank, uint64_t dim1, uint64_t dim2) noexcept {
  // Equality is tested first, so two equal dims get this message even when both are beyond the
  // rank.
  if (dim1 == dim2) {
    fatal_format("dim1 and dim2 must be different\n  dim1: %" PRIu64 "\n  dim2: %" PRIu64, dim1,
                 dim2);
  }
  check_index(dim1, rank);
  check_index(dim2, rank);
}

// R x C row-major matrix into C x R; both lens were checked to hold R * C elements.
void transpose_plain(const float* src, float* dst, uint64_t rows, uint64_t cols) noexcept {
  for (uint64_t i = 0; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
  }
}

// Works block by block so that the writes, which jump by rows from one j to the next, stay within
// a small set of cache lines. With 100 rows the blocks start at 0, 32, 64 and 96, and the last is
// cut at 100.
void transpose_tiled(const float* src, float* dst, uint64_t rows, uint64_t cols) noexcept {
  for (uint64_t i0 = 0; i0 < rows; i0 += kTile) {
    const uint64_t i1 = i0 + kTile < rows ? i0 + kTile : rows;
    for (uint64_t j0 = 0; j0 < cols; j0 += kTile) {
      const uint64_t j1 = j0 + kTile < cols ? j0 + kTile : cols;
      for (uint64_t i = i0; i < i1; ++i) {
        for (uint64_t j = j0; j < j1; ++j) dst[j * rows + i] = src[i * cols + j];
      }
    }
  }
}

}  // namespace

shape::Shape transposed_shape(std::span<const uint64_t> extents, uint64_t rank, uint64_t dim1,
                              uint64_t dim2) noexcept {
  check_rank(rank);
  if (extents.size() != rank) fatal_index(extents.size(), rank);
  check_dims(rank, dim1, dim2);
  shape::Shape s = shape::Shape::place(extents);
  // For rank 3 and dims 0 and 2 this swaps slots 1 and 3: [1,2,3,4] becomes [1,4,3,2].
  std::swap(s[4 - rank + dim1], s[4 - rank + dim2]);
  return s;
}

Tensor transpose(const Tensor& source, arena::ArenaSet& arenas, uint64_t dim1,
                 uint64_t dim2) noexcept {
  check_rank(source.rank);
  const shape::Shape shape = transposed_shape(source.dims(), source.rank, dim1, dim2);
  Tensor result = arenas.stack.alloc(shape.dims(source.rank));
  const Tensor view = source.view();
  if (source.is_contiguous()) {
    copy_transposed_inner(view, result, dim1, dim2);
  } else {
    copy_transposed(view, result, dim1, dim2);
  }
  return result;
}

void copy_transposed_inner(const Tensor& source, Tensor& destination, uint64_t dim1,
                           uint64_t dim2) noexcept {
  // The pair (1, 0) is the same exchange but takes the general walk.
  if (source.rank == 2 && dim1 == 0 && dim2 == 1) {
    const uint64_t rows = source.shape[2];
    const uint64_t cols = source.shape[3];
    const auto count = checked_mul(rows, cols);
    if (!count) fatal_capacity_overflow();
    // Must come before the index checks, where 0 - 1 would wrap to the largest value.
    if (*count == 0) return;
    // The largest index either side touches is R * C - 1.
    check_index(*count - 1, source.len);
    check_index(*count - 1, destination.len);
    if (rows > kTileThreshold || cols > kTileThreshold) {
      transpose_tiled(source.data, destination.data, rows, cols);
    } else {
      transpose_plain(source.data, destination.data, rows, cols);
    }
    return;
  }
  copy_transposed(source, destination, dim1, dim2);
}

void copy_transposed(const Tensor& source, Tensor& destination, uint64_t dim1,
                     uint64_t dim2) noexcept {
  check_rank(source.rank);
  check_rank(destination.rank);
  check_dims(source.rank, dim1, dim2);
  if (destination.rank != source.rank) fatal("transpose destination rank differs from the source");
  const uint64_t base = 4 - source.rank;
  // Destination stride for each source slot: the same dimension, except that the exchanged
  // pair swap places. Leading slots beyond the rank hold extent 1 and index 0.
  uint64_t stride_for_src_slot[4] = {0, 0, 0, 0};
  // A 2x3 source going to a 3x2 destination with strides [2,1] gets stride 1 for dim 0 and 2 for
  // dim 1, so element (1,2) lands at 1*1 + 2*2 = 5.
  for (uint64_t d = 0; d < source.rank; ++d) {
    const uint64_t dst_dim = d == dim1 ? dim2 : d == dim2 ? dim1 : d;
    stride_for_src_slot[base + d] = static_cast<uint64_t>(destination.strides[base + dst_dim]);
  }
  for (detail::Walk s(source); !s.done(); s.next()) {
    uint64_t dst_offset = 0;
    for (int k = 0; k < 4; ++k) dst_offset += s.index(k) * stride_for_src_slot[k];
    check_index(s.offset(), source.len);
    check_index(dst_offset, destination.len);
    destination.data[dst_offset] = source.data[s.offset()];
  }
}

}  // namespace zirvo::tensor::ops::transpose
