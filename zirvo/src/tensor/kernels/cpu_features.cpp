// Processor feature detection: the only code that asks the processor what it offers.
//
// It is compiled for the x86-64 baseline like the rest of the library, because it runs before
// anything is known about the processor.

#include "zirvo/src/tensor/kernels/cpu_features.h"

#include <cpuid.h>

#include <cstdint>

namespace zirvo::simd_level {

namespace {

struct Regs {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// A leaf above the processor's maximum returns the data of the highest basic leaf on some
// processors, not zeros; __get_cpuid_count checks the maximum first, so an absent leaf reads as
// all features missing.
Regs cpuid(unsigned leaf, unsigned subleaf) noexcept {
  Regs r;
  if (__get_cpuid_count(leaf, subleaf, &r.eax, &r.ebx, &r.ecx, &r.edx) == 0) return Regs{};
  return r;
}

bool bit(unsigned value, int n) noexcept { return ((value >> n) & 1u) != 0; }

// xgetbv is written as an instruction rather than the intrinsic, because the intrinsic needs the
// XSAVE target flag and this file must stay baseline. It is only executed when OSXSAVE is set,
// which guarantees the instruction exists.
uint64_t read_xcr0() noexcept {
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<uint64_t>(hi) << 32) | lo;
}

}  // namespace

CpuFeatures read_cpu_features() noexcept {
  CpuFeatures f;
  unsigned max_leaf = __get_cpuid_max(0, nullptr);
  if (max_leaf < 1) return f;
  Regs l1 = cpuid(1, 0);
  Regs l7 = max_leaf >= 7 ? cpuid(7, 0) : Regs{};
  Regs ld = max_leaf >= 0xD ? cpuid(0xD, 1) : Regs{};
  unsigned max_ext = __get_cpuid_max(0x80000000u, nullptr);
  Regs le = max_ext >= 0x80000001u ? cpuid(0x80000001u, 0) : Regs{};

  // The processor may implement the wide registers while the operating system does not save
  // them on a context switch (an old kernel, a hypervisor that hides them). Using them then
  // corrupts other threads' values, so the vector extensions count only when XCR0 says the
  // system saves their state.
  const bool osxsave = bit(l1.ecx, 27);
  const uint64_t xcr0 = osxsave ? read_xcr0() : 0;
  const bool os_avx = osxsave && (xcr0 & 0x6) == 0x6;      // XMM and YMM state
  const bool os_avx512 = os_avx && (xcr0 & 0xE0) == 0xE0;  // opmask, ZMM_Hi256, Hi16_ZMM

  f.sse4_2 = bit(l1.ecx, 20);
  f.cmpxchg16b = bit(l1.ecx, 13);
  f.popcnt = bit(l1.ecx, 23);
  f.pclmulqdq = bit(l1.ecx, 1);
  f.movbe = bit(l1.ecx, 22);
  f.aes = bit(l1.ecx, 25);
  f.xsave = bit(l1.ecx, 26);
  f.rdrand = bit(l1.ecx, 30);
  // FMA and F16C work on YMM registers, so they need the YMM state too.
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

  // LZCNT sits in the extended leaf; on processors without it the instruction silently runs as
  // BSR, with different results, so it must be asked for rather than assumed with BMI.
  f.lzcnt = bit(le.ecx, 5);
  return f;
}

}  // namespace zirvo::simd_level
