#pragma once
// Which instruction-set extensions this process may use, read from the processor once per call.
// The kernel level (simd_level.h) is made of these; the kernel table asks them too, to know which
// instruction-set files a test may run.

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

}  // namespace zirvo::simd_level
