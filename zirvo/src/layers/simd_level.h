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

namespace zirvo::simd_level {

// The instruction-set extensions the level table is made of, each as usable by this process
// (register files count only when the operating system has enabled their state).
struct CpuFeatures {
  bool sse4_2 = false;
  bool cmpxchg16b = false;
  bool popcnt = false;
  bool avx2 = false;
  bool bmi1 = false;
  bool bmi2 = false;
  bool f16c = false;
  bool fma = false;
  bool lzcnt = false;
  bool movbe = false;
  bool xsave = false;
  bool adx = false;
  bool aes = false;
  bool avx512_bitalg = false;
  bool avx512bw = false;
  bool avx512cd = false;
  bool avx512dq = false;
  bool avx512f = false;
  bool avx512_ifma = false;
  bool avx512_vbmi = false;
  bool avx512_vbmi2 = false;
  bool avx512vl = false;
  bool avx512_vnni = false;
  bool avx512_vpopcntdq = false;
  bool gfni = false;
  bool pclmulqdq = false;
  bool rdrand = false;
  bool rdseed = false;
  bool sha = false;
  bool vaes = false;
  bool vpclmulqdq = false;
  bool xsavec = false;
  bool xsaveopt = false;
  bool xsaves = false;
};

// Reads the features of the processor this process runs on.
CpuFeatures read_cpu_features() noexcept;

// The level table: the first complete set of level 2, level 3, level 1; else 0.
uint8_t level_from_features(const CpuFeatures& features) noexcept;

// Computes the level of this processor (no caching).
uint8_t detect() noexcept;

// The level of this process: computed by the first caller, then a read of one byte.
// Safe when several threads call it for the first time at once.
uint8_t current() noexcept;

}  // namespace zirvo::simd_level
