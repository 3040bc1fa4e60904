/*
 * Turns the processor's feature flags into one kernel level and keeps it for the life of the
 * process. current() calls detect() only on its first use, and detect() passes freshly read flags
 * to level_from_features(), which depends on nothing but its argument.
 */
#include "zirvo/src/tensor/kernels/simd_level.h"

namespace zirvo::simd_level {

uint8_t level_from_features(const CpuFeatures& f) noexcept {
  const bool level2 = f.adx && f.aes && f.avx512_bitalg && f.avx512bw && f.avx512cd && f.avx512dq &&
                      f.avx512f && f.avx512_ifma && f.avx512_vbmi && f.avx512_vbmi2 && f.avx512vl &&
                      f.avx512_vnni && f.avx512_vpopcntdq && f.bmi1 && f.bmi2 && f.cmpxchg16b &&
                      f.fma && f.gfni && f.lzcnt && f.movbe && f.pclmulqdq && f.popcnt &&
                      f.rdrand && f.rdseed && f.sha && f.vaes && f.vpclmulqdq && f.xsave &&
                      f.xsavec && f.xsaveopt && f.xsaves;
  if (level2) return kAvx512;
  // One absent flag rejects a whole set: with every level 2 flag but gfni, the choice falls to
  // this test, then to level 1.
  const bool level3 = f.avx2 && f.bmi1 && f.bmi2 && f.cmpxchg16b && f.f16c && f.fma && f.lzcnt &&
                      f.movbe && f.popcnt && f.xsave;
  if (level3) return kAvx2;
  const bool level1 = f.sse4_2 && f.cmpxchg16b && f.popcnt;
  if (level1) return kSse4_2;
  return kBaseline;
}

uint8_t detect() noexcept { return level_from_features(read_cpu_features()); }

uint8_t current() noexcept {
  // A function-local static is initialised once; concurrent first callers wait for it.
  static const uint8_t level = detect();
  return level;
}

}  // namespace zirvo::simd_level
