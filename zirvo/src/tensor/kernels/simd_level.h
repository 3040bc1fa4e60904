#pragma once
// The process-wide kernel level: which hand-written vector kernels this processor runs.
//
//   0  generic code (baseline x86-64)
//   1  128-bit kernels (SSE4.2, CMPXCHG16B, POPCNT)
//   2  512-bit kernels with fused multiply-add (the AVX-512 server set)
//   3  256-bit kernels with fused multiply-add (AVX2, FMA and the usual companions)
//
// The numbers are names, not ranks: 2 is the widest set. Levels 0 and 1 give bit-identical
// results, and so do levels 2 and 3.

#include <cstdint>

#include "zirvo/src/tensor/kernels/cpu_features.h"

namespace zirvo::simd_level {

// The levels by name.
inline constexpr uint8_t kBaseline = 0;
inline constexpr uint8_t kSse4_2 = 1;
inline constexpr uint8_t kAvx512 = 2;
inline constexpr uint8_t kAvx2 = 3;

// The level table: the first complete set of level 2, level 3, level 1; else 0.
uint8_t level_from_features(const CpuFeatures& features) noexcept;

// Computes the level of this processor (no caching).
uint8_t detect() noexcept;

// The level of this process: computed by the first caller, then a read of one byte.
// Safe when several threads call it for the first time at once.
uint8_t current() noexcept;

}  // namespace zirvo::simd_level
