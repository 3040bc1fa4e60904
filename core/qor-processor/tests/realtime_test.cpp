// The audio-thread operations of the decision stages, the energy detector and the smooth path
// allocate nothing and take no lock once configured.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

#include "core/qor-dsp/src/energy_vad.h"
#include "core/qor-dsp/src/vad_processor.h"
#include "core/qor-processor/src/smooth_mixer.h"
#include "tests/support/cpp/alloc_counter.h"

namespace {

using qor_dsp::Duration;

// Covers steady hop processing with settings that change as it runs; what construction and
// configure allocate is left out of the check.
TEST(RealtimeTest, HopProcessingAllocatesNothingAndTakesNoLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  qor_dsp::processors::vad::EnergyVad energy(std::nullopt, 48000, 480);
  energy.configure(48000, 480);
  auto model = qor_dsp::processors::vad::make_model_decision(
      {0.5f, Duration{0, 50'000'000}, Duration{0, 500'000'000}}, 48000, 480);
  model.rescale(48000, 480);
  qor_processor::model_pipeline::SmoothMixerSettings s{
      {0, 100'000'000}, {0, 50'000'000}, {0, 200'000'000}, 0.2f, 0.6f, 0.8f, 0.65f,
      {0, 100'000'000}};
  qor_processor::model_pipeline::SmoothMixer mixer(s, 48000, 480);
  qor_processor::model_pipeline::MixerRouting routing(true, s, 48000, 480);
  routing.configure(48000, 480);
  std::vector<float> wet(480), dry(480);
  for (size_t i = 0; i < wet.size(); ++i) wet[i] = 0.5f * std::sin(0.1f * float(i));

  // The scope opens only after the parts are built and configured and both buffers are sized, so
  // setup allocations stay out of the counts.
  qor_testing::CountingScope scope;
  for (int k = 0; k < 50; ++k) {
    // A reset is requested on hops 0, 10, 20, 30 and 40, so hops with and without a pending
    // request are both counted.
    energy.shared()->reset_requested.store(k % 10 == 0);
    energy.refresh_settings();
    energy.process_hop(wet);
    // The hold cycles through 0.30, 0.31 and 0.32 s and the sensitivity alternates between 0.5 and
    // 0.6, so every hop brings settings that differ from the last.
    model.apply_settings(0.3f + 0.01f * float(k % 3), 0.05f, 0.5f + 0.1f * float(k % 2));
    model.decide(0.9f);
    // The mix writes its output into dry, so dry is refilled to give each hop the same input.
    std::fill(dry.begin(), dry.end(), 0.1f);
    qor_processor::model_pipeline::smooth_mix_hop(mixer, routing, wet, dry, 0.9f,
                                                  0.25f * float(k % 4), 0.5f);
  }
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

}  // namespace
