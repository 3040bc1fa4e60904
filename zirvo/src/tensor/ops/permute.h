#pragma once
// Permutation of all dimensions into a new contiguous tensor.

#include <array>
#include <cstdint>
#include <span>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::tensor::ops::permute {

// Rank-4 source; result shape entry k = source extent order[k], row-major, from the stack
// arena. Order entries must be below 4 and below the rank; a lower rank is a fatal index error.
Tensor permute(const Tensor& source, arena::ArenaSet& arenas,
               std::array<uint64_t, 4> order) noexcept;
// The same with the result from the heap arena (HeapBlock storage).
Tensor permute_to_heap(const Tensor& source, arena::ArenaSet& arenas,
                       std::array<uint64_t, 4> order) noexcept;

// Writes the destination in row-major order: output position (i0, ...) takes the source
// element whose index in dimension order[k] is i_k. N = order.size() must equal the source
// rank and every entry be below N (fatal index error otherwise); ranks outside 1..4 stop with
// "internal error: entered unreachable code: ndim must be between 1 and 4". Contiguous sources
// in the orders [0,2,1], [0,1,3,2], [0,2,3,1] and [0,3,1,2] use dedicated kernels.
void permute_into(const Tensor& source, Tensor& destination,
                  std::span<const uint64_t> order) noexcept;

// The dedicated kernels for contiguous sources: they read the source in storage order and
// scatter into the contiguous destination. The caller guarantees the ranks and that the
// destination has the permuted shape; offsets are still checked against both lens.
void permute_021(const Tensor& source, Tensor& destination) noexcept;
void permute_0132(const Tensor& source, Tensor& destination) noexcept;
void permute_0231(const Tensor& source, Tensor& destination) noexcept;
void permute_0312(const Tensor& source, Tensor& destination) noexcept;

}  // namespace zirvo::tensor::ops::permute
