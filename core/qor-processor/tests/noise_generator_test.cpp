/*
 * Checks a generator that adds quiet noise to audio hop by hop: its exact samples against
 * generated reference data, its loudness at several rates, its pass-through cases and its freedom
 * from allocations and locks. A generator must be configured with a rate and a buffer size before
 * it adds anything, and its random and filter state then runs on from one hop to the next until
 * reset. The helpers feed a signal through in hops and compare the results bit by bit.
 */
#include "core/qor-processor/src/noise_generator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/cpp/reference_data.h"
#include "tests/support/cpp/alloc_counter.h"

namespace {

using qor_processor::noise::NoiseGenerator;

// Not a multiple of either hop, so the last hop is short: 80 samples at a hop of 160, 400 at a hop
// of 480.
constexpr std::size_t kSamples = 10000;

// Copies each result out before the next add call. hop must be above 0 or the loop never advances,
// and no larger than the configured buffer or the input comes back without noise.
std::vector<float> add_in_hops(NoiseGenerator& generator, const std::vector<float>& x,
                               std::size_t hop) {
  std::vector<float> out;
  for (std::size_t at = 0; at < x.size(); at += hop) {
    const std::size_t n = std::min(hop, x.size() - at);
    const auto noisy = generator.add(std::span(x).subspan(at, n));
    out.insert(out.end(), noisy.begin(), noisy.end());
  }
  return out;
}

// Compares bytes because == would treat 0.0 and -0.0 as equal. The size check comes first so
// memcmp never reads past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(NoiseGenerator, BitExactAgainstNumpyAndAgainAfterReset) {
  const auto ref = qor_testing::ReferenceData::generate(
      "noise",
      {"16000", "160", std::to_string(kSamples), "48000", "480", std::to_string(kSamples)});
  ASSERT_TRUE(ref.ok());
  const struct {
    std::uint32_t rate;
    std::size_t hop;
  } cases[] = {{16000, 160}, {48000, 480}};
  for (std::size_t i = 0; i < 2; ++i) {
    // Reference entries are keyed by case, "0:" for 16 kHz and "1:" for 48 kHz.
    const std::string p = std::to_string(i) + ":";
    NoiseGenerator generator;
    generator.configure(cases[i].rate, cases[i].hop);
    EXPECT_EQ(generator.coefficient(), ref.f32(p + "coefficient")[0]) << cases[i].rate;
    EXPECT_EQ(generator.gain(), ref.f32(p + "gain")[0]) << cases[i].rate;
    EXPECT_EQ(generator.buffer_size(), cases[i].hop);

    const std::vector<float> x = ref.f32(p + "x");
    const std::vector<float> expected = ref.f32(p + "noisy");
    const std::vector<float> first = add_in_hops(generator, x, cases[i].hop);
    EXPECT_TRUE(same_bits(first, expected)) << cases[i].rate;

    // Reset restores the seed and clears the filter but keeps the calibrated gain, so the same
    // noise follows without another configure.
    generator.reset();
    EXPECT_EQ(generator.state(), NoiseGenerator::kSeed);
    EXPECT_EQ(generator.filter_state(), 0.0f);
    EXPECT_EQ(generator.gain(), ref.f32(p + "gain")[0]);
    EXPECT_TRUE(same_bits(add_in_hops(generator, x, cases[i].hop), first)) << cases[i].rate;

    // A second generator configured for the same rate gives the same noise.
    NoiseGenerator other;
    other.configure(cases[i].rate, cases[i].hop);
    EXPECT_TRUE(same_bits(add_in_hops(other, x, cases[i].hop), first));
  }
}

TEST(NoiseGenerator, CalibratedToMinus65DbfsAtEveryRate) {
  for (std::uint32_t rate : {8000u, 16000u, 44100u, 48000u, 192000u}) {
    NoiseGenerator generator;
    generator.configure(rate, 500);
    // A hop of zeros leaves pure noise, gain * y.
    const std::vector<float> silence(NoiseGenerator::kCalibrationSteps, 0.0f);
    const std::vector<float> noise = add_in_hops(generator, silence, 500);
    double sum = 0.0;
    for (float v : noise) sum += static_cast<double>(v) * v;
    // -65 dBFS is 10^(-65/20) = 0.00056234; the tolerance is one millionth of that.
    const double rms = std::sqrt(sum / static_cast<double>(noise.size()));
    EXPECT_NEAR(rms, 0.0005623413, 0.0005623413 * 1e-6) << rate;
  }
  NoiseGenerator at16k;
  at16k.configure(16000, 160);
  EXPECT_EQ(at16k.coefficient(), 0.99f);
}

TEST(NoiseGenerator, ConstructionStateAndLongInputs) {
  NoiseGenerator generator;
  EXPECT_EQ(generator.state(), 0x5EED1EAFu);
  EXPECT_EQ(generator.coefficient(), 0.99f);
  EXPECT_EQ(generator.gain(), 0.0f);
  EXPECT_EQ(generator.buffer_size(), 0u);
  // Before configuration (no buffer) and for inputs longer than the buffer, the input is
  // handed on unchanged and the generator does not advance.
  const std::vector<float> x(4, 0.5f);
  EXPECT_EQ(generator.add(x).data(), x.data());
  // A buffer of 3 makes the 4-sample input too long.
  generator.configure(16000, 3);
  const std::uint32_t state = generator.state();
  EXPECT_EQ(generator.add(x).data(), x.data());
  EXPECT_EQ(generator.state(), state);
}

TEST(NoiseGenerator, AddNeverAllocatesNorLocks) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "sanitizer owns malloc";
  NoiseGenerator generator;
  generator.configure(48000, 480);
  const std::vector<float> hop(480, 0.0f);
  // Counting starts only now, after configure and the input vector have made their allocations.
  qor_testing::CountingScope scope;
  for (int t = 0; t < 10; ++t) generator.add(hop);
  generator.reset();
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

}  // namespace
