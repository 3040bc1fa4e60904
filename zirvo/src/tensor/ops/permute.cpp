#include "zirvo/src/tensor/ops/permute.h"

#include <algorithm>
#include <initializer_list>

#if defined(__SSE2__)
#include <xmmintrin.h>
#endif

#include "zirvo/src/base/fatal.h"
#include "zirvo/src/base/fatal_format.h"
#include "zirvo/src/tensor/ops/walk.h"

namespace zirvo::tensor::ops::permute {

namespace {

enum class Target { Stack, Heap };

Tensor permute_into_new(const Tensor& source, arena::ArenaSet& arenas,
                        std::array<uint64_t, 4> order, Target target) noexcept {
  for (uint64_t entry : order) {
    check_index(entry, 4);
    check_index(entry, source.rank);
  }
  check_index(3, source.rank);  // the source must have rank 4
  check_rank(source.rank);
  uint64_t extents[4];
  for (int k = 0; k < 4; ++k) extents[k] = source.shape[order[k]];
  Tensor result =
      target == Target::Stack ? arenas.stack.alloc(extents) : arenas.heap.alloc_tensor(extents);
  permute_into(source.view(), result, order);
  return result;
}

// Checks that `count` elements fit both tensors; the kernels then index without checks.
void check_both(const Tensor& source, const Tensor& destination, uint64_t count) noexcept {
  detail::check_range_end(count, source.len);
  detail::check_range_end(count, destination.len);
}

uint64_t count_of(const Tensor& source) noexcept { return detail::slot_count(source.shape); }

// dst[j * rows + i] = src[i * cols + j]: an R x C row-major matrix into C x R. Every permute
// below is one such matrix per leading index. Four-by-four tiles are moved through registers
// (loads, shuffles, stores: no arithmetic), so each destination row is written four values at a
// time instead of one strided store per value; the edges go one value at a time.
void transpose_matrix(const float* src, float* dst, uint64_t rows, uint64_t cols) noexcept {
  uint64_t i = 0;
#if defined(__SSE2__)
  for (; i + 4 <= rows; i += 4) {
    const float* s = src + i * cols;
    uint64_t j = 0;
    for (; j + 4 <= cols; j += 4) {
      __m128 r0 = _mm_loadu_ps(s + j);
      __m128 r1 = _mm_loadu_ps(s + cols + j);
      __m128 r2 = _mm_loadu_ps(s + 2 * cols + j);
      __m128 r3 = _mm_loadu_ps(s + 3 * cols + j);
      _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
      _mm_storeu_ps(dst + j * rows + i, r0);
      _mm_storeu_ps(dst + (j + 1) * rows + i, r1);
      _mm_storeu_ps(dst + (j + 2) * rows + i, r2);
      _mm_storeu_ps(dst + (j + 3) * rows + i, r3);
    }
    for (; j < cols; ++j) {
      for (uint64_t k = 0; k < 4; ++k) dst[j * rows + i + k] = s[k * cols + j];
    }
  }
#endif
  for (; i < rows; ++i) {
    for (uint64_t j = 0; j < cols; ++j) dst[j * rows + i] = src[i * cols + j];
  }
}

}  // namespace

Tensor permute(const Tensor& source, arena::ArenaSet& arenas,
               std::array<uint64_t, 4> order) noexcept {
  return permute_into_new(source, arenas, order, Target::Stack);
}

Tensor permute_to_heap(const Tensor& source, arena::ArenaSet& arenas,
                       std::array<uint64_t, 4> order) noexcept {
  return permute_into_new(source, arenas, order, Target::Heap);
}

// [A, B, C] -> [A, C, B]
void permute_021(const Tensor& source, Tensor& destination) noexcept {
  const uint64_t A = source.shape[1], B = source.shape[2], C = source.shape[3];
  check_both(source, destination, count_of(source));
  for (uint64_t a = 0; a < A; ++a) {
    transpose_matrix(source.data + a * B * C, destination.data + a * C * B, B, C);
  }
}

// [A, B, C, D] -> [A, B, D, C]
void permute_0132(const Tensor& source, Tensor& destination) noexcept {
  const uint64_t A = source.shape[0], B = source.shape[1], C = source.shape[2], D = source.shape[3];
  check_both(source, destination, count_of(source));
  for (uint64_t ab = 0; ab < A * B; ++ab) {
    transpose_matrix(source.data + ab * C * D, destination.data + ab * D * C, C, D);
  }
}

// [A, B, C, D] -> [A, C, D, B]
void permute_0231(const Tensor& source, Tensor& destination) noexcept {
  const uint64_t A = source.shape[0], B = source.shape[1], C = source.shape[2], D = source.shape[3];
  check_both(source, destination, count_of(source));
  const uint64_t cd = C * D;
  for (uint64_t a = 0; a < A; ++a) {
    // Source plane (a, b) holds C * D elements in (c, d) order; position (c, d) of the
    // destination block is row c * D + d of B columns.
    transpose_matrix(source.data + a * B * cd, destination.data + a * cd * B, B, cd);
  }
}

// [A, B, C, D] -> [A, D, B, C]
void permute_0312(const Tensor& source, Tensor& destination) noexcept {
  const uint64_t A = source.shape[0], B = source.shape[1], C = source.shape[2], D = source.shape[3];
  check_both(source, destination, count_of(source));
  const uint64_t bc = B * C;
  for (uint64_t a = 0; a < A; ++a) {
    // Source rows (b, c) of D elements; destination planes d of B * C elements.
    transpose_matrix(source.data + a * bc * D, destination.data + a * D * bc, bc, D);
  }
}

void permute_into(const Tensor& source, Tensor& destination,
                  std::span<const uint64_t> order) noexcept {
  const uint64_t rank = source.rank;
  if (rank < 1 || rank > 4) {
    fatal("internal error: entered unreachable code: ndim must be between 1 and 4");
  }
  const uint64_t n = order.size();
  if (n != rank) fatal_index(n, rank);
  for (uint64_t entry : order) check_index(entry, n);

  if (source.is_contiguous()) {
    auto is = [&](std::initializer_list<uint64_t> want) {
      return std::equal(order.begin(), order.end(), want.begin(), want.end());
    };
    if (rank == 3 && is({0, 2, 1})) return permute_021(source, destination);
    if (rank == 4 && is({0, 1, 3, 2})) return permute_0132(source, destination);
    if (rank == 4 && is({0, 2, 3, 1})) return permute_0231(source, destination);
    if (rank == 4 && is({0, 3, 1, 2})) return permute_0312(source, destination);
  }

  // General walk: output positions in row-major order of the permuted extents; the source
  // index of dimension order[k] is the output index k.
  const uint64_t base = 4 - rank;
  shape::Shape out_shape;
  strides::Strides src_strides_for_out;
  for (uint64_t k = 0; k < rank; ++k) {
    out_shape[base + k] = source.shape[base + order[k]];
    src_strides_for_out[base + k] = source.strides[base + order[k]];
  }
  for (uint64_t k = 0; k < base; ++k) src_strides_for_out[k] = 0;
  // The destination is written in row-major order of the permuted extents.
  detail::copy_walked(out_shape, source.data, src_strides_for_out, source.len, destination.data,
                      strides::Strides::contiguous(out_shape), destination.len);
}

}  // namespace zirvo::tensor::ops::permute
