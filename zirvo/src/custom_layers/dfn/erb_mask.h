#pragma once
// The ERB gains: the ERB decoder's per-band gains, floored at 1e-4, spread over the frequency
// bins with the stored bands-to-bins matrix [E, F] and multiplied into one spectrum frame.
// The gains scale every bin of the frame (the deep-filtered low band included); there is no
// upper bound.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/matmul/sgemm.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::erb_mask {

// The smallest gain a band receives.
inline constexpr float kGainFloor = 1e-4f;

// Whether `matrix` is a bands-to-bins matrix [bands, bins] (bands >= 1), every element inside
// its stored values.
layers::ShapeProblem check_erb_mask_matrix(const tensor::Tensor& matrix, uint64_t bands,
                                           uint64_t bins);

// The element-wise product over the broadcast shape of two tensors: per shape slot the target
// extent is the larger of the two; an operand whose extent equals it is walked with its own
// stride, one of extent 1 is repeated, any other extent stops with
// "Cannot broadcast dimension {d}: original={extent} target={target}" (a checked first, slots
// 0 to 3). Operands are read through their strides and kept; the result is a contiguous
// heap-arena tensor of the target shape (rank 4).
tensor::Tensor broadcast_product(const tensor::Tensor& a, const tensor::Tensor& b,
                                 arena::ArenaSet& arenas) noexcept;

// gains: [1, 1, T', E], contiguous; re-described in place as [T', E] and floored (values
// below 1e-4 become 1e-4, NaN stays NaN); the caller keeps and later releases it.
// spectrum: the frame [1, 2, 1, F], read through its strides and kept.
// Result: broadcast_product(frame, spread gains [1, 1, 1, F]), the frame's shape in the
// networks. `plan`, when given, is the mask matrix's plan (tensor::ops::matmul::plan_bands):
// the spread skips the bands outside each bin's where that keeps every bit.
tensor::Tensor apply_erb_mask(tensor::Tensor& gains, const tensor::Tensor& erb_mask_matrix,
                              const tensor::Tensor& spectrum, arena::ArenaSet& arenas,
                              const tensor::ops::matmul::BandPlan* plan = nullptr) noexcept;

}  // namespace zirvo::custom_layers::dfn::erb_mask
