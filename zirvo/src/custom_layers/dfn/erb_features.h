#pragma once
// The input of the encoder's ERB path: a window of complex spectrum frames turned into band
// energies on the ERB scale, one value per band and frame, optionally compressed as
// log10(energy + 1e-10) * 10 / 40.
//
// The band layout is not computed here: it is the stored bins-to-bands matrix [F, E] of the
// model, whose element (f, e) weighs bin f's energy in band e.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/layers/shape_check.h"
#include "zirvo/src/tensor/matmul/sgemm.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::dfn::erb_features {

// The energy offset of the log compression.
inline constexpr float kEnergyOffset = 1e-10f;

// Whether `matrix` is a bins-to-bands matrix for spectra of `bins` bins: rank 2, [bins, E]
// with E >= 1, every element inside its stored values.
layers::ShapeProblem check_erb_feature_matrix(const tensor::Tensor& matrix, uint64_t bins);

// x: spectrum window [B, 2, F, W] (read through its strides; only batch 0 is read), consumed.
// Result: a heap-arena tensor [1, 1, W, E], element (w, e) = sum_f (re^2 + im^2) matrix[f, e],
// compressed when `log` is set (multiplied by 10 before the division by 40, in single
// precision). A window or matrix of another rank, and any read outside x, stop with the index
// error; a window without exactly two planes stops with
// "ERB features need a complex spectrum window [B, 2, F, W]"; a matrix whose rows are not F
// stops in the matrix product. `plan`, when given, is the matrix's plan
// (tensor::ops::matmul::plan_bands): the product skips the bins outside each band where that
// keeps every bit.
tensor::Tensor erb_features(const tensor::Tensor& erb_feature_matrix, bool log,
                            arena::ArenaSet& arenas, tensor::Tensor x,
                            const tensor::ops::matmul::BandPlan* plan = nullptr) noexcept;

}  // namespace zirvo::custom_layers::dfn::erb_features
