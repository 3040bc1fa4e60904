// Construction and initialisation of the processor core: what it accepts, the initial level,
// scale and delay, the delay and latency at each stream configuration, refused configurations
// that change nothing, and the counters across a change of rate.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>
#include <vector>

#include "core/qor-processor/tests/processor_core_support.h"

namespace {

using namespace core_testing;
using model_runner::RunnerKind;

TEST(ProcessorCoreCreate, InitialLevelAndScale) {
  struct Row {
    std::optional<float> level, scale;
    float want_level, want_scale;
  };
  for (const Row& row :
       {Row{std::nullopt, std::nullopt, 1.0f, 1.0f}, Row{0.7f, std::nullopt, 0.7f, 1.0f},
        Row{0.25f, 0.5f, 0.25f, 0.5f}, Row{std::nullopt, 2.0f, 1.0f, 2.0f},
        // Outside what a context sets, taken as they are.
        Row{1.5f, std::nullopt, 1.5f, 1.0f}, Row{-0.1f, std::nullopt, -0.1f, 1.0f},
        Row{0.5f, -1.0f, 0.5f, -1.0f}}) {
    md::Enhancement e;
    e.stft = stft(48000, 960, 960, 480);
    e.default_enhancement_level = row.level;
    e.enhancement_level_scale = row.scale;
    auto core = passthrough_core(md::ModelMetadata(e));
    EXPECT_EQ(core->shared()->enhancement_level.load(), row.want_level);
    EXPECT_EQ(core->level_scale(), row.want_scale);
  }
  auto fixed_core = passthrough_core(fixed());
  EXPECT_EQ(fixed_core->shared()->enhancement_level.load(), 1.0f);
  EXPECT_EQ(fixed_core->level_scale(), 1.0f);
}

TEST(ProcessorCoreCreate, InitialDelayBeforeInitialisation) {
  // N + (F - 1) x H at the model's own rate.
  struct Row {
    md::ModelMetadata metadata;
    std::size_t delay;
  };
  for (const Row& row : {Row{enhancement(stft(16000, 512, 512, 256), 0), 256},
                         Row{enhancement(stft(16000, 512, 512, 256), 2), 768}, Row{fixed(), 480}}) {
    auto core = passthrough_core(row.metadata);
    EXPECT_EQ(core->shared()->audio_delay.load(), row.delay);
    EXPECT_EQ(core->total_delay(), row.delay);
    EXPECT_FALSE(core->initialized());
    EXPECT_EQ(core->block_size(), core->pipeline().model_hop());
    EXPECT_EQ(core->sample_rate(), core->pipeline().model_rate());
  }
}

TEST(ProcessorCoreCreate, ModelKindsOutsideTheRoleAreRefused) {
  md::TseEnhancement tse;
  tse.stft = stft(16000, 320, 320, 160);
  md::Analysis analysis{stft(16000, 320, 320, 160), 10, 1, {1, 1, 1}, std::nullopt};
  struct Row {
    CoreRole role;
    md::ModelMetadata metadata;
  };
  for (const Row& row : {Row{CoreRole::Processor, vad_metadata()}, Row{CoreRole::Vad, fixed()},
                         Row{CoreRole::Processor, md::ModelMetadata(tse)},
                         Row{CoreRole::Processor, md::ModelMetadata(analysis)},
                         Row{CoreRole::Vad, md::ModelMetadata(analysis)}}) {
    RecordingOpener sessions;
    auto result = ProcessorCore::create(row.role, describe(row.metadata), nullptr, sessions);
    ASSERT_TRUE(std::holds_alternative<ProcessorError>(result));
    EXPECT_EQ(std::get<ProcessorError>(result), ProcessorError::ModelTypeUnsupported);
    EXPECT_EQ(sessions.opened, 0);  // refused before anything was made
  }
}

TEST(ProcessorCoreCreate, RefusedRunnerEndsTheSessionAndReleasesTheRunner) {
  struct Row {
    RunnerKind kind;
    md::ModelMetadata metadata;
  };
  md::Analysis analysis{stft(16000, 320, 320, 160), 10, 1, {1, 1, 1}, std::nullopt};
  for (const Row& row : {Row{RunnerKind::Analyzer, md::ModelMetadata(analysis)},
                         Row{RunnerKind::Enrollment, fixed()},
                         Row{RunnerKind::Vad, fixed()},  // a runner of another kind than the model
                         Row{RunnerKind::Enhancement, vad_metadata()}}) {
    ScriptedRunner runner;
    runner.kind = row.kind;
    RecordingOpener sessions;
    auto result = ProcessorCore::create_with_runner(describe(row.metadata), runner.runner(),
                                                    std::nullopt, sessions);
    ASSERT_TRUE(std::holds_alternative<ProcessorError>(result));
    EXPECT_EQ(std::get<ProcessorError>(result), ProcessorError::ModelTypeUnsupported);
    EXPECT_EQ(sessions.opened, 1);
    EXPECT_EQ(sessions.log.terminated, 1);
    EXPECT_EQ(sessions.log.destroyed, 1);
    EXPECT_EQ(runner.releases, 1);
  }
}

TEST(ProcessorCoreCreate, TelemetryBackendFailureGivesInternalAndReleasesTheRunner) {
  ScriptedRunner runner;
  RecordingOpener sessions;
  sessions.fail = true;
  auto result =
      ProcessorCore::create_with_runner(describe(fixed()), runner.runner(), std::nullopt, sessions);
  ASSERT_TRUE(std::holds_alternative<ProcessorError>(result));
  EXPECT_EQ(std::get<ProcessorError>(result), ProcessorError::Internal);
  EXPECT_EQ(runner.releases, 1);
}

TEST(ProcessorCoreCreate, UnusableModelSettingsAreRefused) {
  auto with = [](std::optional<float> level, std::optional<float> scale) {
    md::Enhancement e;
    e.stft = stft(48000, 960, 960, 480);
    e.default_enhancement_level = level;
    e.enhancement_level_scale = scale;
    return md::ModelMetadata(e);
  };
  const float nan = std::nanf("");
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<md::ModelMetadata> refused{
      with(nan, std::nullopt), with(inf, std::nullopt), with(-inf, 0.5f), with(std::nullopt, nan),
      with(std::nullopt, inf), with(std::nullopt, -inf),
      // finite, but the effective level overflows
      with(1e30f, 1e30f),
      // finite, but beyond the mix bound of 1e6: a level, a scale, their product
      with(3e38f, std::nullopt), with(-2e6f, 0.25f), with(0.5f, 1.5e6f), with(1e19f, 1e19f),
      with(1001.0f, -1000.0f),
      // smoothing asks for a speech probability Passthrough lacks
      enhancement(stft(48000, 960, 960, 480), 0, std::nullopt, pipeline_testing::smoothing())};
  for (const auto& metadata : refused) {
    RecordingOpener sessions;
    auto result = ProcessorCore::create(CoreRole::Processor, describe(metadata), nullptr, sessions);
    ASSERT_TRUE(std::holds_alternative<ProcessorError>(result));
    EXPECT_EQ(std::get<ProcessorError>(result), ProcessorError::ModelTypeUnsupported);
    EXPECT_EQ(sessions.log.terminated, 1);
  }
  // The smooth mixer weights the wet signal by the level times its dry/wet share: a share of
  // 1000 with a level of 1000 is at the bound, with a level of 2000 beyond it. The runner
  // reports a probability, so nothing but the bound refuses.
  for (const auto& [level, accepted] : {std::pair{1000.0f, true}, std::pair{2000.0f, false}}) {
    md::Enhancement e;
    e.stft = stft(48000, 960, 960, 480);
    e.default_enhancement_level = level;
    e.dynamic_oa = pipeline_testing::smoothing();
    e.dynamic_oa->max_dry_wet = 1000.0f;
    ScriptedRunner runner;
    runner.probability = 0.5f;
    RecordingOpener sessions;
    auto result = ProcessorCore::create_with_runner(describe(md::ModelMetadata(e)), runner.runner(),
                                                    std::nullopt, sessions);
    ASSERT_EQ(std::holds_alternative<ProcessorError>(result), !accepted) << level;
    if (accepted) continue;
    EXPECT_EQ(std::get<ProcessorError>(result), ProcessorError::ModelTypeUnsupported);
    EXPECT_EQ(runner.releases, 1);
  }
}

TEST(ProcessorCoreCreate, SessionGetsTheModelIdAndTheCallersSettings) {
  RecordingOpener sessions;
  QorOtelConfig config{1, "abc", 0};
  auto core = take(
      ProcessorCore::create(CoreRole::Processor, describe(fixed(), "model-7"), &config, sessions));
  EXPECT_EQ(sessions.last_model_id, "model-7");
  ASSERT_TRUE(sessions.last_settings.has_value());
  EXPECT_TRUE(sessions.last_settings->enable);
  EXPECT_EQ(sessions.last_settings->session_id, "abc");
  // Export interval 0 keeps the default.
  EXPECT_EQ(sessions.last_settings->export_interval,
            qor_sdk_telemetry::settings::kDefaultExportInterval);
  // Without a record the session reads the environment itself.
  auto plain =
      take(ProcessorCore::create(CoreRole::Processor, describe(fixed()), nullptr, sessions));
  EXPECT_FALSE(sessions.last_settings.has_value());
  core.reset();
  EXPECT_EQ(sessions.log.terminated, 1);
}

TEST(ProcessorCoreInitialize, DelayAndLatencyTable) {
  // Expected values computed here from the sizes: H = rate x 480 / 48000, N = rate x 960 /
  // 48000, L = H - gcd(B, H) (fixed) or H - 1 (variable), delay = L + N - H + F x H.
  struct Row {
    std::uint32_t rate;
    std::size_t block;
    bool variable;
    std::size_t hop, fft, latency, delay;
  };
  for (const Row& row :
       {Row{48000, 480, false, 480, 960, 0, 480}, Row{16000, 160, false, 160, 320, 0, 160},
        Row{44100, 512, false, 441, 882, 440, 881}, Row{48000, 480, true, 480, 960, 479, 959},
        Row{8000, 1, false, 80, 160, 79, 159}, Row{22050, 220, false, 220, 441, 0, 221}}) {
    auto core = passthrough_core(fixed());
    must_initialize(*core, row.rate, row.block, row.variable);
    EXPECT_EQ(core->hop_size(), row.hop);
    EXPECT_EQ(core->pipeline().fft_size(), row.fft);
    EXPECT_EQ(core->block_latency(), row.latency);
    EXPECT_EQ(core->total_delay(), row.delay) << row.rate << " " << row.block;
    EXPECT_EQ(core->shared()->audio_delay.load(), row.delay);
  }
  // With a frame delay: F x H more.
  auto core = passthrough_core(enhancement(stft(48000, 960, 960, 480), 2));
  must_initialize(*core, 16000, 100, false);
  const std::size_t h = 160, n = 320, latency = h - std::gcd<std::size_t>(100, h);
  EXPECT_EQ(core->total_delay(), latency + n - h + 2 * h);
}

TEST(ProcessorCoreInitialize, RateRange) {
  struct Row {
    std::uint32_t rate;
    bool ok;
  };
  for (const Row& row :
       {Row{7999, false}, Row{8000, true}, Row{192000, true}, Row{192001, false}, Row{0, false}}) {
    auto core = passthrough_core(fixed());
    const auto result = core->initialize(row.rate, 480, false);
    EXPECT_EQ(result.ok(), row.ok) << row.rate;
    EXPECT_EQ(core->initialized(), row.ok);
    if (!row.ok) {
      EXPECT_EQ(result.error(), ProcessorError::AudioConfigUnsupported);
    }
  }
}

TEST(ProcessorCoreInitialize, RefusedConfigurationChangesNothingButTheInitialisedFlag) {
  const std::size_t max = std::numeric_limits<std::size_t>::max();
  // Each refusal: rate out of range, block size 0, a block whose ring size overflows, and one
  // whose ring cannot be allocated.
  struct Row {
    std::uint32_t rate;
    std::size_t block;
  };
  std::vector<Row> refusals{{7999, 480}, {192001, 480}, {16000, 0}, {16000, max}, {16000, max / 4}};
#ifndef QOR_SANITIZED
  // Sizes that fit the arithmetic but not the memory (the sanitizers stop such requests).
  refusals.push_back({16000, max / 16});
#endif
  for (const Row& bad : refusals) {
    ScriptedRunner runner;
    auto core = scripted_core(fixed(), runner);
    must_initialize(*core, 48000, 480, false);
    std::vector<float> block = noise_signal(480);
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(core->process(block).ok());
    const auto counters = core->counters();
    const int resets = runner.resets;
    ASSERT_EQ(counters.processed, 7u * 480u);

    const auto result = core->initialize(bad.rate, bad.block, true);
    EXPECT_EQ(result.error(), ProcessorError::AudioConfigUnsupported)
        << bad.rate << " " << bad.block;
    EXPECT_FALSE(core->initialized());
    EXPECT_EQ(core->sample_rate(), 48000u);
    EXPECT_EQ(core->block_size(), 480u);
    EXPECT_FALSE(core->variable_blocks());
    EXPECT_EQ(core->total_delay(), 480u);
    EXPECT_EQ(core->shared()->audio_delay.load(), 480u);
    EXPECT_EQ(core->counters(), counters);
    EXPECT_EQ(runner.resets, resets);
    std::vector<float> untouched = block;
    EXPECT_EQ(core->process(untouched).error(), ProcessorError::NotInitialized);
    EXPECT_EQ(untouched, block);

    // The next good configuration rescales from the rate the counters were kept at.
    must_initialize(*core, 16000, 160, false);
    EXPECT_EQ(core->counters().processed, 7u * 160u);
  }
}

TEST(ProcessorCoreInitialize, CountersFollowTheRate) {
  auto core = passthrough_core(fixed());
  must_initialize(*core, 48000, 480, false);
  std::vector<float> block = noise_signal(480);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(core->process(block).ok());
  core->shared()->bypass.store(true);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(core->process(block).ok());
  EXPECT_EQ(core->counters().processed, 4800u);
  EXPECT_EQ(core->counters().not_processed, 1920u);

  must_initialize(*core, 48000, 480, true);  // same rate: unchanged
  EXPECT_EQ(core->counters().processed, 4800u);
  must_initialize(*core, 16000, 160, false);  // divided by three
  EXPECT_EQ(core->counters().processed, 1600u);
  EXPECT_EQ(core->counters().not_processed, 640u);
  must_initialize(*core, 44100, 441, false);  // floor(c x 44100 / 16000)
  EXPECT_EQ(core->counters().processed, 1600u * 44100u / 16000u);
  EXPECT_EQ(core->counters().not_processed, 640u * 44100u / 16000u);
  EXPECT_EQ(qor_processor::rescale_count(std::numeric_limits<std::uint64_t>::max(), 192000, 8000),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(ProcessorCoreInitialize, ResetsTheRunnerAndEmptiesTheRings) {
  ScriptedRunner runner;
  auto core = scripted_core(fixed(), runner);
  must_initialize(*core, 48000, 256, false);
  std::vector<float> block = noise_signal(256);
  ASSERT_TRUE(core->process(block).ok());
  const int resets = runner.resets;
  must_initialize(*core, 48000, 256, false);
  EXPECT_EQ(runner.resets, resets + 1);
  // Fresh rings: the latency's zeros, then the first hop's output.
  std::vector<float> zeros(256, 0.0f);
  ASSERT_TRUE(core->process(zeros).ok());
  EXPECT_EQ(zeros, std::vector<float>(256, 0.0f));
}

// The smooth mixer's overrides are read at every initialisation, not once at creation. The
// environment is process-wide, so the test runs in a child process.
TEST(ProcessorCoreInitializeDeathTest, EnvironmentIsReadAtEveryInitialisation) {
  EXPECT_EXIT(
      {
        ::unsetenv(qor_processor::model_pipeline::kMaxDryWetVariable);
        ScriptedRunner runner;
        runner.probability = 0.5f;
        auto core = scripted_core(smoothing_model(), runner);
        bool ok = core->initialize(48000, 480, false).ok() &&
                  core->pipeline().smooth_mixer()->max_dry_wet() == 0.8f;  // the model's
        ::setenv(qor_processor::model_pipeline::kMaxDryWetVariable, "0.3", 1);
        ok = ok && core->pipeline().smooth_mixer()->max_dry_wet() == 0.8f;  // not yet read
        ok = ok && core->initialize(48000, 480, false).ok() &&
             core->pipeline().smooth_mixer()->max_dry_wet() == 0.3f;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
