/*
 * Picks the table of vector kernels for a level and tells whether the processor has the
 * instructions that level needs.
 */
#include "zirvo/src/layers/kernel_table.h"

#include "zirvo/src/layers/simd_level.h"

namespace zirvo::layers::kernels {

const KernelTable& table_for_level(uint8_t level) noexcept {
  switch (level) {
    case 1: return kernels_level1;
    case 2: return kernels_level2;
    case 3: return kernels_level3;
    default: return kernels_level0;
  }
}

const KernelTable& current_table() noexcept {
  // The level is read once, on the first call; every later call returns the same table.
  static const KernelTable& table = table_for_level(simd_level::current());
  return table;
}

bool level_runnable(uint8_t level) noexcept {
  const simd_level::CpuFeatures f = simd_level::read_cpu_features();
  const bool level1 = f.sse4_2 && f.popcnt;
  // Level 3 includes level 1's features, and level 2 below adds the AVX-512 ones to level 3's.
  const bool level3 = level1 && f.avx2 && f.fma && f.f16c && f.bmi1 && f.bmi2 && f.lzcnt &&
                      f.movbe;
  switch (level) {
    case 0: return true;
    case 1: return level1;
    case 2: return level3 && f.avx512f && f.avx512vl && f.avx512bw && f.avx512dq;
    case 3: return level3;
    default: return false;
  }
}

}  // namespace zirvo::layers::kernels
