/*
 * Turns the processor's CPUID answers into one small level number. current calls detect on first
 * use, which passes the flags from read_cpu_features to level_from_features, and the result is
 * then kept for the life of the process. Keeping the table apart from the hardware read means it
 * can be evaluated on any set of flags.
 */
#include "zirvo/src/layers/simd_level.h"

#include <cpuid.h>

namespace zirvo::simd_level {

namespace {

struct Regs {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

Regs cpuid(unsigned leaf, unsigned subleaf) noexcept {
  Regs r;
  // An unsupported leaf yields all zeros, so each feature bit taken from it reads as absent.
  if (__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx) == 0) return Regs{};
  return r;
}

bool bit(unsigned value, int n) noexcept { return ((value >> n) & 1u) != 0; }

// XGETBV with ECX = 0 returns XCR0, the register state the operating system has enabled, in
// EDX:EAX. It raises an invalid-opcode fault unless OSXSAVE is set, so the caller must test that
// bit first.
uint64_t read_xcr0() noexcept {
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

CpuFeatures read_cpu_features() noexcept {
  CpuFeatures f;
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  // Without leaf 1 all flags stay false, which leads to level 0.
  if (max_leaf < 1) return f;
  Regs l1 = cpuid(1, 0);
  Regs l7 = max_leaf >= 7 ? cpuid(7, 0) : Regs{};
  Regs ld = max_leaf >= 0xD ? cpuid(0xD, 1) : Regs{};
  unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
  Regs le = max_ext >= 0x80000001u ? cpuid(0x80000001u, 0) : Regs{};

  const bool osxsave = bit(l1.ecx, 27);
  const uint64_t xcr0 = osxsave ? read_xcr0() : 0;
  const bool os_avx = osxsave && (xcr0 & 0x6) == 0x6;                // XMM and YMM state
  // An XCR0 of 0x7 enables AVX but not AVX-512; 0xE7 enables both.
  const bool os_avx512 = os_avx && (xcr0 & 0xE0) == 0xE0;            // opmask, ZMM_Hi256, Hi16_ZMM

  f.sse4_2 = bit(l1.ecx, 20);
  f.cmpxchg16b = bit(l1.ecx, 13);
  f.popcnt = bit(l1.ecx, 23);
  f.pclmulqdq = bit(l1.ecx, 1);
  f.movbe = bit(l1.ecx, 22);
  f.aes = bit(l1.ecx, 25);
  f.xsave = bit(l1.ecx, 26);
  f.rdrand = bit(l1.ecx, 30);
  // Features that work on YMM or ZMM registers need the matching state as well as the CPUID bit,
  // since the instructions fault when the system has not enabled it. AES, SHA and GFNI also have
  // SSE encodings, so their bits stand alone.
  f.fma = os_avx && bit(l1.ecx, 12);
  f.f16c = os_avx && bit(l1.ecx, 29);

  f.bmi1 = bit(l7.ebx, 3);
  f.avx2 = os_avx && bit(l7.ebx, 5);
  f.bmi2 = bit(l7.ebx, 8);
  f.avx512f = os_avx512 && bit(l7.ebx, 16);
  f.avx512dq = os_avx512 && bit(l7.ebx, 17);
  f.rdseed = bit(l7.ebx, 18);
  f.adx = bit(l7.ebx, 19);
  f.avx512_ifma = os_avx512 && bit(l7.ebx, 21);
  f.avx512cd = os_avx512 && bit(l7.ebx, 28);
  f.sha = bit(l7.ebx, 29);
  f.avx512bw = os_avx512 && bit(l7.ebx, 30);
  f.avx512vl = os_avx512 && bit(l7.ebx, 31);
  f.avx512_vbmi = os_avx512 && bit(l7.ecx, 1);
  f.avx512_vbmi2 = os_avx512 && bit(l7.ecx, 6);
  f.gfni = bit(l7.ecx, 8);
  f.vaes = os_avx && bit(l7.ecx, 9);
  f.vpclmulqdq = os_avx && bit(l7.ecx, 10);
  f.avx512_vnni = os_avx512 && bit(l7.ecx, 11);
  f.avx512_bitalg = os_avx512 && bit(l7.ecx, 12);
  f.avx512_vpopcntdq = os_avx512 && bit(l7.ecx, 14);

  f.xsaveopt = bit(ld.eax, 0);
  f.xsavec = bit(ld.eax, 1);
  f.xsaves = bit(ld.eax, 3);

  f.lzcnt = bit(le.ecx, 5);
  return f;
}

uint8_t level_from_features(const CpuFeatures& f) noexcept {
  // A single missing flag rejects the whole set: a processor with AVX-512 but no gfni falls
  // through to the level 3 test. This set must be tried first, because a processor that meets it
  // can meet level 3 too and would otherwise get the narrower kernels.
  const bool level2 = f.adx && f.aes && f.avx512_bitalg && f.avx512bw && f.avx512cd &&
                      f.avx512dq && f.avx512f && f.avx512_ifma && f.avx512_vbmi &&
                      f.avx512_vbmi2 && f.avx512vl && f.avx512_vnni && f.avx512_vpopcntdq &&
                      f.bmi1 && f.bmi2 && f.cmpxchg16b && f.fma && f.gfni && f.lzcnt &&
                      f.movbe && f.pclmulqdq && f.popcnt && f.rdrand && f.rdseed && f.sha &&
                      f.vaes && f.vpclmulqdq && f.xsave && f.xsavec && f.xsaveopt && f.xsaves;
  if (level2) return 2;
  const bool level3 = f.avx2 && f.bmi1 && f.bmi2 && f.cmpxchg16b && f.f16c && f.fma && f.lzcnt &&
                      f.movbe && f.popcnt && f.xsave;
  if (level3) return 3;
  // Also catches processors with an incomplete level 3 set, for example AVX2 without movbe.
  const bool level1 = f.sse4_2 && f.cmpxchg16b && f.popcnt;
  if (level1) return 1;
  return 0;
}

uint8_t detect() noexcept { return level_from_features(read_cpu_features()); }

uint8_t current() noexcept {
  // A function-local static is initialised once; concurrent first callers wait for it.
  static const uint8_t level = detect();
  return level;
}

}  // namespace zirvo::simd_level
