/*
 * Turns a kernel level into its table of kernels; the lookup itself never checks the processor, so
 * code that picks its own level must ask level_runnable first.
 */
#include "zirvo/src/tensor/kernels/kernel_table.h"

#include "zirvo/src/tensor/kernels/cpu_features.h"
#include "zirvo/src/tensor/kernels/simd_level.h"

namespace zirvo::kernels {

// The one place where kernel levels meet instruction sets.
const KernelTable& table_for_level(uint8_t level) noexcept {
  switch (level) {
    case simd_level::kSse4_2: return kernels_sse4_2;
    case simd_level::kAvx512: return kernels_avx512;
    case simd_level::kAvx2: return kernels_avx2;
    default: return kernels_baseline;
  }
}

const KernelTable& current_table() noexcept {
  // Resolved on the first call and then kept, so a later change of level would not switch tables.
  static const KernelTable& table = table_for_level(simd_level::current());
  return table;
}

bool level_runnable(uint8_t level) noexcept {
  const simd_level::CpuFeatures f = simd_level::read_cpu_features();
  // What each file's compiler flags allow it to use (see CMakeLists.txt).
  const bool sse4_2 = f.sse4_2 && f.popcnt;
  // Cumulative: without MOVBE, for example, both AVX2 and AVX-512 report false.
  const bool avx2 = sse4_2 && f.avx2 && f.fma && f.f16c && f.bmi1 && f.bmi2 && f.lzcnt && f.movbe;
  switch (level) {
    case simd_level::kBaseline: return true;
    case simd_level::kSse4_2: return sse4_2;
    case simd_level::kAvx512: return avx2 && f.avx512f && f.avx512vl && f.avx512bw && f.avx512dq;
    case simd_level::kAvx2: return avx2;
    // An unknown level is refused here, although table_for_level gives it the baseline.
    default: return false;
  }
}

}  // namespace zirvo::kernels
