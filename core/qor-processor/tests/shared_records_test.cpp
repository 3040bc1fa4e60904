// Lifetime of the shared records: a context-like holder keeps its record alive after the core
// that created it is gone. Run under AddressSanitizer, a use after free here is a report.

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "core/qor-dsp/src/energy_vad.h"
#include "core/qor-dsp/src/vad_processor.h"
#include "core/qor-processor/src/processor_shared.h"

namespace {

using qor_dsp::Duration;
using qor_dsp::processors::vad::EnergyVad;
using qor_dsp::processors::vad::EnergyVadShared;
using qor_dsp::processors::vad::VadProcessor;
using qor_dsp::processors::vad::VadSettings;
using qor_dsp::processors::vad::VadShared;
using qor_processor::ProcessorShared;

// A stand-in for a core: owns the decision parts and one reference to each record.
struct Core {
  Core()
      : processor(std::make_shared<ProcessorShared>(480, 1.0f)), energy(std::nullopt, 48000, 480),
        model(qor_dsp::processors::vad::make_model_decision(
            VadSettings{0.5f, Duration{}, Duration{0, 300'000'000}}, 16000, 160)) {}
  std::shared_ptr<ProcessorShared> processor;
  EnergyVad energy;
  VadProcessor model;
};

// A stand-in for a context handle: counted references only.
struct Context {
  std::shared_ptr<ProcessorShared> processor;
  std::shared_ptr<EnergyVadShared> energy;
  std::shared_ptr<VadShared> model;
};

TEST(SharedRecordsTest, ContextOutlivesTheCore) {
  auto core = std::make_unique<Core>();
  core->energy.configure(48000, 480);
  Context context{core->processor, core->energy.shared(),
                  std::get<std::shared_ptr<VadShared>>(core->model.shared())};
  EXPECT_EQ(context.processor.use_count(), 2);
  EXPECT_EQ(context.energy.use_count(), 3);  // the detector, its decision stage, the context
  core.reset();
  EXPECT_EQ(context.processor.use_count(), 1);
  EXPECT_EQ(context.energy.use_count(), 1);
  EXPECT_EQ(context.model.use_count(), 1);

  // Writes and reads after the core is gone land in live memory and read back.
  context.processor->enhancement_level.store(0.25f);
  context.processor->bypass.store(true);
  context.processor->reset_requested.store(true);
  context.energy->sensitivity.store(12.0f);
  context.energy->reset_requested.store(true);
  context.model->speech_hold_duration.store(0.1f);
  EXPECT_EQ(context.processor->enhancement_level.load(), 0.25f);
  EXPECT_TRUE(context.processor->bypass.load());
  EXPECT_TRUE(context.processor->take_reset_request());
  EXPECT_FALSE(context.processor->take_reset_request());
  EXPECT_EQ(context.processor->audio_delay.load(), 480u);
  EXPECT_EQ(context.energy->sensitivity.load(), 12.0f);
  EXPECT_TRUE(context.energy->take_reset_request());
  EXPECT_FALSE(context.energy->take_reset_request());
  EXPECT_EQ(context.model->speech_hold_duration.load(), 0.1f);
  EXPECT_EQ(context.model->max_speech_hold_duration.load(), 3.0f);
}

TEST(SharedRecordsTest, InitialValues) {
  ProcessorShared processor(1440, 0.7f);
  EXPECT_EQ(processor.audio_delay.load(), 1440u);
  EXPECT_EQ(processor.enhancement_level.load(), 0.7f);
  EXPECT_FALSE(processor.bypass.load());
  EXPECT_FALSE(processor.reset_requested.load());

  auto model = qor_dsp::processors::vad::make_model_decision(
      VadSettings{0.4f, Duration{0, 20'000'000}, Duration{1, 0}}, 16000, 256);
  const auto& shared = *std::get<std::shared_ptr<VadShared>>(model.shared());
  EXPECT_EQ(shared.sensitivity.load(), 0.4f);
  EXPECT_EQ(shared.speech_hold_duration.load(), 1.0f);
  EXPECT_EQ(shared.minimum_speech_duration.load(), 0.02f);
  EXPECT_EQ(shared.max_speech_hold_duration.load(), 4.8f);  // 300 hops of 16 ms
  EXPECT_EQ(shared.raw_probability.load(), 0.0f);
  EXPECT_FALSE(shared.speech_detected.load());
  EXPECT_EQ(model.threshold(), 0.4f);
}

}  // namespace
