/*
 * Checks how CPU feature flags become a small level number, first on hand-built flag sets and then
 * on the running machine. The three builders are cumulative, each starting from the one before, so
 * clearing a single flag in a large set shows which smaller set still qualifies. The later tests
 * read the real processor: one compares the level seen by several threads with the level computed
 * from the features, the other compares single flags with the compiler's built-in queries.
 */
#include "zirvo/src/tensor/kernels/simd_level.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using zirvo::simd_level::CpuFeatures;
using zirvo::simd_level::level_from_features;

CpuFeatures sse42_set() {
  CpuFeatures f;
  f.sse4_2 = f.cmpxchg16b = f.popcnt = true;
  return f;
}

CpuFeatures avx2_set() {
  CpuFeatures f = sse42_set();
  f.avx2 = f.bmi1 = f.bmi2 = f.f16c = f.fma = f.lzcnt = f.movbe = f.xsave = true;
  return f;
}

CpuFeatures avx512_set() {
  CpuFeatures f = avx2_set();
  f.adx = f.aes = f.avx512_bitalg = f.avx512bw = f.avx512cd = f.avx512dq = f.avx512f = true;
  f.avx512_ifma = f.avx512_vbmi = f.avx512_vbmi2 = f.avx512vl = f.avx512_vnni = true;
  f.avx512_vpopcntdq = f.gfni = f.pclmulqdq = f.rdrand = f.rdseed = f.sha = f.vaes = true;
  f.vpclmulqdq = f.xsavec = f.xsaveopt = f.xsaves = true;
  return f;
}

TEST(SimdLevel, TableFromFeatures) {
  struct Row {
    const char* name;
    CpuFeatures features;
    uint8_t level;
  };
  // Each variant clears one flag so that the choice has to fall back. Without SHA or IFMA the AVX2
  // flags are still complete and give 3. Without FMA that set fails too, and only the SSE4.2 trio
  // is left, giving 1.
  CpuFeatures avx512_no_sha = avx512_set();
  avx512_no_sha.sha = false;
  CpuFeatures avx512_no_ifma = avx512_set();
  avx512_no_ifma.avx512_ifma = false;
  CpuFeatures avx2_no_f16c = avx2_set();
  avx2_no_f16c.f16c = false;
  CpuFeatures avx2_no_sse = avx2_set();
  avx2_no_sse.sse4_2 = false;  // the level-3 set does not contain SSE4.2
  CpuFeatures sse_no_cx16 = sse42_set();
  sse_no_cx16.cmpxchg16b = false;
  CpuFeatures avx512_without_fma = avx512_set();
  avx512_without_fma.fma = false;

  // The level numbers do not rise with the size of the set: the full AVX-512 set gives 2 while the
  // smaller AVX2 set gives 3, so levels must not be compared with less-than to rank processors.
  const Row rows[] = {
      {"nothing", CpuFeatures{}, 0},
      {"SSE4.2, CMPXCHG16B, POPCNT", sse42_set(), 1},
      {"SSE4.2 without CMPXCHG16B", sse_no_cx16, 0},
      {"AVX2 and FMA set", avx2_set(), 3},
      {"AVX2 set without F16C", avx2_no_f16c, 1},
      {"AVX2 set without SSE4.2", avx2_no_sse, 3},
      {"full AVX-512 set", avx512_set(), 2},
      {"AVX-512 set without SHA", avx512_no_sha, 3},
      {"AVX-512 set without IFMA", avx512_no_ifma, 3},
      {"AVX-512 set without FMA", avx512_without_fma, 1},
  };
  for (const Row& row : rows) EXPECT_EQ(level_from_features(row.features), row.level) << row.name;
}

TEST(SimdLevel, ProcessLevelIsDetectedOnceAndAgreesWithTheFeatures) {
  const uint8_t expected = level_from_features(zirvo::simd_level::read_cpu_features());
  // 255 lies outside the levels 0 to 3, so a slot that no thread wrote fails the comparison below.
  std::vector<uint8_t> seen(8, 255);
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector is not resized meanwhile, so the writes need
  // no lock. The index is captured by value because the loop changes it while threads run.
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&seen, i] { seen[i] = zirvo::simd_level::current(); });
  for (auto& t : threads) t.join();
  for (uint8_t level : seen) EXPECT_EQ(level, expected);
  EXPECT_EQ(zirvo::simd_level::detect(), expected);
  EXPECT_LE(expected, 3);
}

TEST(SimdLevel, FeaturesOfThisProcessorMatchTheCompilerView) {
  const CpuFeatures f = zirvo::simd_level::read_cpu_features();
  __builtin_cpu_init();
  // The built-in returns an int that is merely nonzero when the feature is present, so it is
  // turned into a bool before being compared with the flag.
  EXPECT_EQ(f.sse4_2, bool(__builtin_cpu_supports("sse4.2")));
  EXPECT_EQ(f.popcnt, bool(__builtin_cpu_supports("popcnt")));
  EXPECT_EQ(f.avx2, bool(__builtin_cpu_supports("avx2")));
  EXPECT_EQ(f.fma, bool(__builtin_cpu_supports("fma")));
  EXPECT_EQ(f.bmi2, bool(__builtin_cpu_supports("bmi2")));
  EXPECT_EQ(f.avx512f, bool(__builtin_cpu_supports("avx512f")));
  EXPECT_EQ(f.avx512vl, bool(__builtin_cpu_supports("avx512vl")));
  EXPECT_EQ(f.avx512_ifma, bool(__builtin_cpu_supports("avx512ifma")));
}

}  // namespace
