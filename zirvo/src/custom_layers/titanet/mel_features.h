#pragma once
// Log-mel features of a buffered utterance, normalised per feature over time.

#include <cstdint>

#include "zirvo/src/arena/arena_set.h"
#include "zirvo/src/tensor/tensor.h"

namespace zirvo::custom_layers::titanet::mel_features {

// Offset added before the logarithm (2^-24, float 0x33800000) and ln 10 (float 0x40135D8E).
inline constexpr float kLogGuard = 5.9604645e-8f;
inline constexpr float kLn10 = 2.3025851f;
// Added to the standard deviation of every feature row.
inline constexpr float kStdGuard = 1e-5f;

// `spectrum` holds the utterance as two halves of F x T values (real parts, then imaginary
// parts), bin f of frame t at f T + t in each. `filterbank` is [1, M, F] (any strides; its
// first slice is the [M, F] matrix). The result is a new heap tensor [1, M, T]:
//   power P[f, t] = |X|^2 (the square of the rounded magnitude), mel = filterbank x P,
//   v = log10(mel + 2^-24) x ln 10, and per mel row (v - mean) / (std + 1e-5) with the
//   unbiased variance; a single frame gives 0 for every finite value.
// T must be at least 1 and the spectrum must hold 2 F T values (fatal otherwise).
tensor::Tensor compute(arena::ArenaSet& arenas, const tensor::Tensor& filterbank,
                       const float* spectrum, uint64_t spectrum_len, uint64_t bins,
                       uint64_t frames) noexcept;

}  // namespace zirvo::custom_layers::titanet::mel_features
