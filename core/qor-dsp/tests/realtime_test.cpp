// The audio-thread operations of the DSP blocks allocate nothing and take no lock.

#include <gtest/gtest.h>

#include <complex>
#include <vector>

#include "core/qor-dsp/src/delay_line.h"
#include "core/qor-dsp/src/local_ring_buffer.h"
#include "core/qor-dsp/src/virtual_rate_stft.h"
#include "tests/support/cpp/alloc_counter.h"

namespace {

using qor_dsp::stft::WindowKind;
using qor_dsp::stft::virtual_rate::VirtualRateStft;

// 22050 Hz gives N = 441 (3^2 7^2, odd); 191650 Hz gives N = 3833 (a prime).
class StftRealtime : public testing::TestWithParam<std::uint32_t> {};

// Runs once per rate of the suite below. The counters cover analysis, synthesis and reset, but not
// construction.
TEST_P(StftRealtime, AnalysisAndSynthesisNeverAllocateNorLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "sanitizer owns malloc";
  VirtualRateStft stft(GetParam(), 48000, 960, 960, 480, WindowKind::Hann, false);
  std::vector<float> hop(stft.hop_size(), 0.1f), out(stft.hop_size());
  std::vector<std::complex<float>> spectrum(stft.spectrum_size());
  qor_testing::CountingScope scope;
  for (int t = 0; t < 8; ++t) {
    stft.analyze(hop, spectrum);
    stft.synthesize(spectrum, out);
  }
  // Still inside the counting scope, so reset is held to the same rule as the per-hop calls.
  stft.reset();
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().frees, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

INSTANTIATE_TEST_SUITE_P(StreamRates, StftRealtime,
                         testing::Values(22050u, 191650u, 48000u, 44100u));

TEST(RingRealtime, PushPopClearAndDelayNeverAllocateNorLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "sanitizer owns malloc";
  for (std::size_t hop : {441u, 3833u}) {
    qor_dsp::ringbuffer::local::LocalRingBuffer<float> ring;
    // The fill goes from hop - 1 to 2 * hop - 1 and back in each turn, so neither call falls
    // short. For hop 441, ten turns move 4410 elements, past the wrap of the positions at 2 * 1323
    // = 2646.
    ring.resize(3 * hop, hop - 1);
    qor_dsp::ringbuffer::local::LocalRingBuffer<std::complex<float>> frames;
    frames.resize(4 * hop, 0);
    qor_dsp::processors::delay::DelayLine line;
    line.resize(3 * hop, hop);
    std::vector<float> block(hop, 0.5f);
    std::vector<std::complex<float>> spectrum(hop);
    qor_testing::CountingScope scope;
    for (int t = 0; t < 10; ++t) {
      ASSERT_TRUE(ring.push(block));
      ASSERT_TRUE(ring.pop(block));
      // Each turn adds hop elements and discards hop / 2, so the ring gradually fills. With hop
      // 441 it holds 1326 of 1764 before the seventh push, which no longer fits whole. The result
      // is ignored on purpose: the short push is measured too.
      frames.push(spectrum);
      frames.discard(hop / 2);
      frames.peek(spectrum);
      line.process(block);
    }
    ring.clear();
    line.clear();
    EXPECT_EQ(scope.counts().allocations, 0u);
    EXPECT_EQ(scope.counts().locks, 0u);
  }
}

}  // namespace
