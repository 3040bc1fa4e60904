// The real-time process call: alignment at the reported delay, independence of the block cut,
// reset requests, bypass and level 0, the voice-activity path, result codes and call metrics.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "core/qor-processor/tests/processor_core_support.h"

namespace {

using namespace core_testing;
using model_runner::RunnerKind;

constexpr std::uint32_t kRates[] = {8000, 16000, 22050, 44100, 48000, 96000};

// Block lengths of one block mode: fixed blocks repeat `block`; variable blocks are drawn from
// 0 ... block with 1 and block always among them.
struct BlockMode {
  const char* name;
  std::size_t block;  // 0 stands for the hop, SIZE_MAX for one second of audio
  bool variable;
};
constexpr BlockMode kModes[] = {{"fixed 1", 1, false},     {"fixed hop", 0, false},
                                {"fixed 512", 512, false}, {"fixed largest", SIZE_MAX, false},
                                {"variable hop", 0, true}, {"variable largest", SIZE_MAX, true}};

std::size_t block_of(const BlockMode& mode, std::uint32_t rate) {
  if (mode.block == 0) return static_cast<std::size_t>(rate) * 480 / 48000;
  if (mode.block == SIZE_MAX) return rate;
  return mode.block;
}

std::vector<std::size_t> lengths_of(std::size_t block, bool variable, std::uint32_t seed) {
  if (!variable) return {block};
  std::mt19937 gen(seed);
  std::uniform_int_distribution<std::size_t> pick(0, block);
  std::vector<std::size_t> lengths{1, block, 0};
  for (int i = 0; i < 61; ++i) lengths.push_back(pick(gen));
  return lengths;
}

// Enough samples for the delay plus the impulse position plus a margin, rounded up to whole
// fixed blocks.
std::size_t signal_length(std::size_t block, bool variable, std::size_t minimum) {
  if (variable) return minimum;
  return (minimum + block - 1) / block * block;
}

TEST(ProcessorCoreProcess, ImpulseComesOutAtTheReportedDelay) {
  for (const std::uint32_t rate : kRates) {
    for (const BlockMode& mode : kModes) {
      for (const bool bypass : {false, true}) {
        SCOPED_TRACE(testing::Message()
                     << rate << " Hz, " << mode.name << (bypass ? ", bypass" : ""));
        auto core = passthrough_core(fixed());
        const std::size_t block = block_of(mode, rate);
        must_initialize(*core, rate, block, mode.variable);
        core->shared()->bypass.store(bypass);
        const std::size_t delay = core->total_delay();
        const std::size_t at = 3 * core->pipeline().fft_size() + 17;
        std::vector<float> input(
            signal_length(block, mode.variable, at + delay + 2 * core->hop_size()), 0.0f);
        input[at] = 1.0f;
        const auto output = run_blocks(*core, input, lengths_of(block, mode.variable, rate));

        std::size_t peak = 0;
        for (std::size_t i = 0; i < output.size(); ++i) {
          if (std::fabs(output[i]) > std::fabs(output[peak])) peak = i;
        }
        EXPECT_EQ(peak, at + delay);
        if (bypass) {
          // The delay line only: exactly the impulse, exactly there.
          std::vector<float> want(output.size(), 0.0f);
          want[at + delay] = 1.0f;
          EXPECT_EQ(output, want);
        } else if (rate <= 48000) {
          // Analysis and synthesis around an unchanged spectrum give the impulse back up to
          // rounding (above 48 kHz the model's bins end at 24 kHz, so the impulse comes back
          // band-limited, still centred on the same sample).
          EXPECT_NEAR(output[at + delay], 1.0f, 2e-3f);
          for (std::size_t i = 0; i < output.size(); ++i) {
            if (i != at + delay) {
              ASSERT_NEAR(output[i], 0.0f, 2e-3f) << "at " << i;
            }
          }
        }
      }
    }
  }
}

// A busy enhancement path: scripted gain and probability, smooth mixer, energy detector.
struct BusyCore {
  explicit BusyCore(RecordingOpener& sessions) {
    runner.gain = 0.5f;
    runner.probability = 0.9f;
    core = scripted_core(smoothing_model(), runner, sessions);
    core->shared()->enhancement_level.store(0.8f);
    core->energy_vad_shared()->active.store(true);
  }
  ScriptedRunner runner;
  std::unique_ptr<ProcessorCore> core;
};

TEST(ProcessorCoreProcess, BlockCutDoesNotChangeTheOutput) {
  for (const std::uint32_t rate : {48000u, 44100u}) {
    SCOPED_TRACE(rate);
    RecordingOpener sessions;
    const std::vector<float> input = noise_signal(40 * 512, rate);
    BusyCore cut(sessions), whole(sessions), fixed_blocks(sessions);
    must_initialize(*cut.core, rate, 512, true);
    must_initialize(*whole.core, rate, 512, true);
    must_initialize(*fixed_blocks.core, rate, 512, false);
    const auto a = run_blocks(*cut.core, input, lengths_of(512, true, 7));
    const auto b = run_blocks(*whole.core, input, {512});
    const auto c = run_blocks(*fixed_blocks.core, input, {512});
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    // Fixed blocks differ only by the latency of the output ring (H - gcd(B, H) against H - 1).
    const std::size_t shift = cut.core->block_latency() - fixed_blocks.core->block_latency();
    for (std::size_t i = 0; i + shift < a.size(); ++i) {
      ASSERT_EQ(std::memcmp(&a[i + shift], &c[i], sizeof(float)), 0) << "at " << i;
    }
    EXPECT_EQ(cut.core->counters(), whole.core->counters());
  }
}

TEST(ProcessorCoreProcess, ResetRequestGivesTheOutputOfAFreshCore) {
  for (const bool rejected_call : {false, true}) {
    SCOPED_TRACE(rejected_call ? "request taken by a rejected call"
                               : "request taken by a good call");
    RecordingOpener sessions;
    BusyCore used(sessions), fresh(sessions);
    must_initialize(*used.core, 44100, 300, false);
    must_initialize(*fresh.core, 44100, 300, false);
    run_blocks(*used.core, noise_signal(300 * 37, 3), {300});
    const int resets = used.runner.resets;

    used.core->shared()->reset_requested.store(true);
    if (rejected_call) {
      std::vector<float> wrong(299, 0.5f);
      EXPECT_EQ(used.core->process(wrong).error(), ProcessorError::AudioConfigMismatch);
      EXPECT_EQ(wrong, std::vector<float>(299, 0.0f));
    }
    const std::vector<float> input = noise_signal(300 * 50, 4);
    const auto a = run_blocks(*used.core, input, {300});
    const auto b = run_blocks(*fresh.core, input, {300});
    EXPECT_FALSE(used.core->shared()->reset_requested.load());
    EXPECT_EQ(used.runner.resets, resets + 1);
    ASSERT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(float)), 0);
    EXPECT_EQ(used.core->energy_vad_shared()->speech_detected.load(),
              fresh.core->energy_vad_shared()->speech_detected.load());
  }
}

TEST(ProcessorCoreProcess, BypassDelaysByExactlyTheTotalDelay) {
  struct Row {
    bool variable;
    std::size_t delay;
  };
  for (const Row& row : {Row{false, 480}, Row{true, 959}}) {
    ScriptedRunner runner;
    auto core = scripted_core(fixed(), runner);
    must_initialize(*core, 48000, 480, row.variable);
    ASSERT_EQ(core->total_delay(), row.delay);
    core->shared()->bypass.store(true);
    const std::vector<float> input = noise_signal(480 * 30, 5);
    const auto output = run_blocks(*core, input, lengths_of(480, row.variable, 11));
    for (std::size_t i = 0; i < output.size(); ++i) {
      ASSERT_EQ(output[i], i < row.delay ? 0.0f : input[i - row.delay]) << "at " << i;
    }
    EXPECT_EQ(runner.frames, 0);
    EXPECT_EQ(core->counters().processed, 0u);
    EXPECT_EQ(core->counters().not_processed, 480u * 30u);
  }
}

TEST(ProcessorCoreProcess, BypassOnAndOffKeepsTheAlignment) {
  ScriptedRunner runner;  // gain 1: the processed path gives the input back
  auto core = scripted_core(fixed(), runner);
  must_initialize(*core, 48000, 480, false);
  const std::size_t delay = core->total_delay();
  std::vector<float> block(480);
  // 20 blocks processed, 20 in bypass, 20 processed again; one impulse well inside each
  // stretch, away from the switches.
  const std::size_t impulses[] = {10 * 480 + 33, 30 * 480 + 101, 50 * 480 + 7};
  std::vector<float> output;
  int resets_at_switch = 0;
  for (int b = 0; b < 60; ++b) {
    if (b == 20) core->shared()->bypass.store(true);
    if (b == 40) core->shared()->bypass.store(false);
    std::fill(block.begin(), block.end(), 0.0f);
    for (const std::size_t at : impulses) {
      if (at / 480 == static_cast<std::size_t>(b)) block[at % 480] = 1.0f;
    }
    const int before = runner.resets;
    ASSERT_TRUE(core->process(block).ok());
    if (b == 20) resets_at_switch = runner.resets - before;
    if (b > 20 && b < 40) {
      EXPECT_EQ(runner.resets, before) << "block " << b;
    }
    output.insert(output.end(), block.begin(), block.end());
  }
  EXPECT_EQ(resets_at_switch, 1);  // once, at the first call in bypass after processing
  EXPECT_EQ(output[impulses[1] + delay], 1.0f);
  for (const std::size_t at : impulses) {
    std::size_t peak = at;
    for (std::size_t i = at; i < at + 2 * delay + 960; ++i) {
      if (std::fabs(output[i]) > std::fabs(output[peak])) peak = i;
    }
    EXPECT_EQ(peak, at + delay);
    EXPECT_NEAR(output[at + delay], 1.0f, 2e-3f);
  }
}

TEST(ProcessorCoreProcess, LevelZeroIsBypassUntilAnEnergyContextExists) {
  ScriptedRunner runner;
  auto core = scripted_core(fixed(), runner);
  must_initialize(*core, 48000, 480, false);
  core->shared()->enhancement_level.store(0.0f);
  const std::vector<float> input = noise_signal(480 * 20, 6);
  auto output = run_blocks(*core, input, {480});
  EXPECT_EQ(runner.frames, 0);
  EXPECT_EQ(core->counters().not_processed, input.size());
  for (std::size_t i = 480; i < output.size(); ++i) ASSERT_EQ(output[i], input[i - 480]);

  // An energy-VAD context keeps the model running; at level 0 the output is the dry signal.
  core->energy_vad_shared()->active.store(true);
  const std::vector<float> more = noise_signal(480 * 20, 7);
  output = run_blocks(*core, more, {480});
  EXPECT_EQ(runner.frames, 20);
  EXPECT_EQ(core->counters().processed, more.size());
  EXPECT_EQ(std::vector<float>(output.begin(), output.begin() + 480),
            std::vector<float>(input.end() - 480, input.end()));
  for (std::size_t i = 480; i < output.size(); ++i) ASSERT_EQ(output[i], more[i - 480]);

  // A level scale of 0 makes any level an effective 0.
  md::Enhancement e;
  e.stft = stft(48000, 960, 960, 480);
  e.enhancement_level_scale = 0.0f;
  ScriptedRunner scaled_runner;
  auto scaled = scripted_core(md::ModelMetadata(e), scaled_runner);
  must_initialize(*scaled, 48000, 480, false);
  run_blocks(*scaled, input, {480});
  EXPECT_EQ(scaled_runner.frames, 0);
}

TEST(ProcessorCoreProcess, ResultCodesAndTheirEffectOnTheBuffer) {
  RecordingOpener sessions;
  ScriptedRunner runner;
  auto core = scripted_core(fixed(), runner, sessions);
  const std::vector<float> block = noise_signal(481, 8);

  // Not initialised: buffer and pending request untouched.
  core->shared()->reset_requested.store(true);
  auto buffer = block;
  EXPECT_EQ(core->process(buffer).error(), ProcessorError::NotInitialized);
  EXPECT_EQ(buffer, block);
  EXPECT_TRUE(core->shared()->reset_requested.load());

  // Wrong lengths: zeroed, nothing published, the request taken.
  must_initialize(*core, 48000, 480, false);
  for (const std::size_t n : {479u, 481u, 0u}) {
    buffer.assign(block.begin(), block.begin() + n);
    EXPECT_EQ(core->process(buffer).error(), ProcessorError::AudioConfigMismatch) << n;
    EXPECT_EQ(buffer, std::vector<float>(n, 0.0f));
  }
  EXPECT_FALSE(core->shared()->reset_requested.load());
  EXPECT_EQ(sessions.log.published, 0u);
  must_initialize(*core, 48000, 480, true);
  buffer = block;
  EXPECT_EQ(core->process(buffer).error(), ProcessorError::AudioConfigMismatch);
  EXPECT_EQ(buffer, std::vector<float>(481, 0.0f));
  for (const std::size_t n : {480u, 0u, 1u}) {
    buffer.assign(block.begin(), block.begin() + n);
    EXPECT_TRUE(core->process(buffer).ok()) << n;
  }
  EXPECT_EQ(sessions.log.published, 3u);

  // A target-speaker runner without an embedding: untouched, request still pending.
  md::TseEnhancement tse;
  tse.stft = stft(48000, 960, 960, 480);
  ScriptedRunner speaker;
  speaker.kind = RunnerKind::TseEnhancement;
  RecordingOpener tse_sessions;
  auto tse_core = scripted_core(md::ModelMetadata(tse), speaker, tse_sessions);
  must_initialize(*tse_core, 48000, 480, false);
  tse_core->shared()->reset_requested.store(true);
  buffer.assign(block.begin(), block.begin() + 480);
  const auto before = buffer;
  EXPECT_EQ(tse_core->process(buffer).error(), ProcessorError::EmbeddingMissing);
  EXPECT_EQ(buffer, before);
  EXPECT_TRUE(tse_core->shared()->reset_requested.load());
  EXPECT_EQ(tse_sessions.log.published, 0u);
  EXPECT_EQ(speaker.frames, 0);
  speaker.embedding = {0.1f, 0.2f};
  EXPECT_TRUE(tse_core->process(buffer).ok());
  EXPECT_EQ(speaker.frames, 1);
}

TEST(ProcessorCoreProcess, VoiceActivityCorePublishesOneDecisionPerHop) {
  // Scores per hop; sensitivity 0.5, minimum run 5 hops, hold 0 (window 0).
  const std::vector<float> scores{0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f,
                                  0.9f, 0.9f, 0.2f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.6f, 0.1f};
  ScriptedRunner runner;
  runner.kind = RunnerKind::Vad;
  runner.vad_score = [&](int k) { return scores[static_cast<std::size_t>(k) % scores.size()]; };
  RecordingOpener sessions;
  auto core = take(ProcessorCore::create_with_runner(describe(vad_metadata()), runner.runner(),
                                                     std::nullopt, sessions));
  must_initialize(*core, 16000, 160, false);
  EXPECT_EQ(core->total_delay(), 0u + 320u - 160u + 160u);
  const auto shared = core->vad_shared();
  ASSERT_NE(shared, nullptr);

  std::uint64_t run = 0, speech_hops = 0;
  const std::vector<float> input = noise_signal(160 * scores.size(), 9);
  for (std::size_t k = 0; k < scores.size(); ++k) {
    std::vector<float> block(input.begin() + 160 * k, input.begin() + 160 * (k + 1));
    ASSERT_TRUE(core->process(block).ok());
    EXPECT_EQ(block, std::vector<float>(input.begin() + 160 * k, input.begin() + 160 * (k + 1)));
    run = scores[k] > 0.5f ? run + 1 : 0;
    const bool speech = run >= 5;
    speech_hops += speech ? 1 : 0;
    EXPECT_EQ(shared->speech_detected.load(), speech) << "hop " << k;
    EXPECT_EQ(shared->raw_probability.load(), scores[k]);
    EXPECT_TRUE(sessions.log.calls[k].vad_active);
  }
  EXPECT_EQ(core->counters().speech, 160 * speech_hops);
  EXPECT_EQ(core->counters().processed, 160 * scores.size());

  // Blocks that do not divide the hop: the samples come back delayed by the latency only.
  must_initialize(*core, 16000, 100, false);
  ASSERT_EQ(core->block_latency(), 140u);
  const auto output = run_blocks(*core, input, {100});
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_EQ(output[i], i < 140 ? 0.0f : input[i - 140]) << "at " << i;
  }
}

TEST(ProcessorCoreProcess, SensitivityRefreshClearsTheHistoryOnlyBeyondRounding) {
  ScriptedRunner runner;
  runner.kind = RunnerKind::Vad;
  runner.vad_score = [](int) { return 0.9f; };
  auto core = take(
      ProcessorCore::create_with_runner(describe(vad_metadata()), runner.runner(), std::nullopt));
  must_initialize(*core, 16000, 160, false);
  std::vector<float> block(160, 0.0f);
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(core->process(block).ok());
  ASSERT_TRUE(core->vad_shared()->speech_detected.load());
  core->vad_shared()->sensitivity.store(0.5000001f);
  ASSERT_TRUE(core->process(block).ok());
  EXPECT_TRUE(core->vad_shared()->speech_detected.load());  // history kept
  core->vad_shared()->sensitivity.store(0.51f);
  ASSERT_TRUE(core->process(block).ok());
  EXPECT_FALSE(core->vad_shared()->speech_detected.load());  // run cleared: 1 of 5 hops
}

TEST(ProcessorCoreProcess, CallMetrics) {
  RecordingOpener sessions;  // exports, threshold 1e-4
  auto core = passthrough_core(fixed(), sessions);
  must_initialize(*core, 48000, 480, false);
  core->shared()->enhancement_level.store(0.6f);
  std::vector<float> first = noise_signal(480, 10);
  first[3] = 1.0f;
  first[4] = -1.0f;
  first[5] = 0.99999994f;
  first[6] = -1.5f;
  const auto input = first;
  ASSERT_TRUE(core->process(first).ok());
  std::vector<float> second = noise_signal(480, 11);
  ASSERT_TRUE(core->process(second).ok());
  ASSERT_EQ(sessions.log.published, 2u);

  const CallMetrics& m0 = sessions.log.calls[0];
  EXPECT_TRUE(m0.start.has_value());
  EXPECT_EQ(m0.calls, 1u);
  EXPECT_EQ(m0.input_clipped_samples, 3u);
  EXPECT_EQ(m0.processed_ms, 10u);
  EXPECT_EQ(m0.not_processed_ms, 0u);
  EXPECT_EQ(m0.sample_rate, 48000u);
  EXPECT_EQ(m0.block_size, 480u);
  EXPECT_EQ(m0.output_delay, 480u);
  EXPECT_EQ(m0.enhancement_level, 0.6f);
  EXPECT_FALSE(m0.bypass);
  EXPECT_FALSE(m0.vad_active);
  EXPECT_EQ(m0.snr_speech_threshold, 1e-4f);
  // The first hop's output is the delay's zeros: below the threshold, nothing summed.
  EXPECT_EQ(m0.signal_power_sum, 0.0);
  // The second hop's enhanced signal is the first block (the spectrum came back unchanged),
  // and nothing was removed from it.
  const CallMetrics& m1 = sessions.log.calls[1];
  double energy = 0.0;
  for (const float x : input) energy += static_cast<double>(x) * x;
  EXPECT_NEAR(m1.signal_power_sum, energy, energy * 1e-4);
  EXPECT_NEAR(m1.noise_power_sum, 0.0, energy * 1e-4);
  EXPECT_EQ(m1.processed_ms, 20u);
  // Counted on the samples the call returned (the 1.0 and -1.5 of the first block come out).
  const auto clipped =
      std::count_if(second.begin(), second.end(), [](float x) { return std::fabs(x) >= 1.0f; });
  EXPECT_GE(clipped, 1);
  EXPECT_EQ(m1.output_clipped_samples, static_cast<std::uint64_t>(clipped));

  core->shared()->bypass.store(true);
  core->energy_vad_shared()->active.store(true);
  ASSERT_TRUE(core->process(second).ok());
  const CallMetrics& m2 = sessions.log.calls[2];
  EXPECT_TRUE(m2.bypass);
  EXPECT_EQ(m2.enhancement_level, 0.6f);
  EXPECT_TRUE(m2.vad_active);
  EXPECT_EQ(m2.processed_ms, 30u);  // the energy context keeps the model running

  // Without export only the running totals travel; nothing is counted for the sums.
  RecordingOpener quiet(false);
  auto plain = passthrough_core(fixed(), quiet);
  must_initialize(*plain, 48000, 480, false);
  auto copy = input;
  ASSERT_TRUE(plain->process(copy).ok());
  const CallMetrics& q = quiet.log.calls[0];
  EXPECT_FALSE(q.start.has_value());
  EXPECT_EQ(q.calls, 0u);
  EXPECT_EQ(q.input_clipped_samples, 0u);
  EXPECT_EQ(q.sample_rate, 0u);
  EXPECT_EQ(q.processed_ms, 10u);
}

// Model settings beyond what a context setter takes are used as the pipeline takes them. The
// runner zeroes the spectrum, so the enhanced signal is exactly 0 and every output sample is
// the dry input (delayed by 480 samples) times a factor that follows from the settings alone.
TEST(ProcessorCoreProcess, ModelSettingsBeyondTheSetterRangesRunAsTheyAre) {
  struct Row {
    const char* name;
    md::ModelMetadata metadata;
    float factor;      // output[i] = factor * input[i - 480]
    std::size_t from;  // first output sample the factor holds for
  };
  auto level = [](std::optional<float> initial, std::optional<float> scale,
                  std::optional<md::VadConfig> vad = std::nullopt) {
    md::Enhancement e;
    e.stft = stft(48000, 960, 960, 480);
    e.default_enhancement_level = initial;
    e.enhancement_level_scale = scale;
    e.vad = vad;
    return md::ModelMetadata(e);
  };
  // Smooth mixer with a one-sample ramp (the gain jumps to its target at each hop's first
  // sample) and a routing that switches at the first hop (threshold -1, duration 0) and has
  // cross-faded fully after 0.03 s = 1440 samples.
  auto mixer = [](float low_clip, float threshold_max, float max_dry_wet) {
    md::DynamicOaConfig oa;
    oa.smoothing_time = {0, 20'834};
    oa.vad_threshold_low_clip = low_clip;
    oa.vad_threshold_max = threshold_max;
    oa.max_dry_wet = max_dry_wet;
    oa.routing_probability_threshold = -1.0f;
    oa.routing_duration = {0, 0};
    return enhancement(stft(48000, 960, 960, 480), 0, std::nullopt, oa);
  };
  const std::vector<Row> rows = {
      // Effective level 1.5: the mix wet * 1.5 + dry * (1 - 1.5).
      {"initial_level_above_one", level(1.5f, std::nullopt), -0.5f, 0},
      {"scaled_level_above_one", level(3.0f, 0.5f), -0.5f, 0},
      {"initial_level_two", level(2.0f, std::nullopt), -1.0f, 0},
      // At the mix bound: wet * 1e6 + dry * (1 - 1e6).
      {"initial_level_at_the_mix_bound", level(1e6f, std::nullopt), 1.0f - 1e6f, 0},
      {"scaled_level_at_the_mix_bound", level(1000.0f, 1000.0f), 1.0f - 1e6f, 0},
      // An effective level at or below 0 leaves processing inactive: the delayed dry signal.
      {"initial_level_negative", level(-0.1f, std::nullopt), 1.0f, 0},
      {"initial_level_minus_half", level(-0.5f, std::nullopt), 1.0f, 0},
      {"negative_scale", level(0.5f, -1.0f), 1.0f, 0},
      // Energy detector settings outside the setter ranges: sensitivity below 1, a minimum
      // speech run of 2 s, a hold of 60 s; the audio path is that of level 1.5.
      {"energy_settings", level(1.5f, std::nullopt, md::VadConfig{0.5f, {2, 0}, {60, 0}}), -0.5f,
       0},
      // Speech (0.9 > max(0.5, 0.2)) at gain 1: wet share 1.5 gives dry * (1 - 1.5).
      {"max_dry_wet_above_one", mixer(0.2f, 0.5f, 1.5f), -0.5f, 1440},
      {"max_dry_wet_at_the_mix_bound", mixer(0.2f, 0.5f, 1e6f), 1.0f - 1e6f, 1440},
      // Threshold max and low clip below 0, wet share -1: dry * 2.
      {"negative_mixer_values", mixer(-0.5f, -0.1f, -1.0f), 2.0f, 1440},
      // A low clip of 2 is never exceeded: no speech, gain 0, silence.
      {"low_clip_above_one", mixer(2.0f, 0.5f, 1.0f), 0.0f, 1440},
  };
  const std::vector<float> input = noise_signal(48000 / 4, 21);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ScriptedRunner runner;
    runner.gain = 0.0f;
    runner.probability = 0.9f;
    auto core = scripted_core(row.metadata, runner);
    must_initialize(*core, 48000, 480, false);
    ASSERT_EQ(core->total_delay(), 480u);
    const std::vector<float> output = run_blocks(*core, input, {480});
    for (std::size_t i = row.from; i < output.size(); ++i) {
      const float dry = i < 480 ? 0.0f : input[i - 480];
      ASSERT_EQ(output[i], row.factor * dry) << "at " << i;
    }
  }
}

// A voice-activity model whose minimum speech (1.5 s) exceeds the setter's range and whose hold
// (4 s, 400 hops) exceeds the vote ring: the decisions follow the decision rules with the run
// of 150 hops and the window capped at 600 votes (majority 300), computed here directly.
TEST(ProcessorCoreProcess, VoiceActivitySettingsBeyondTheSetterRangesRunAsTheyAre) {
  ScriptedRunner runner;
  runner.kind = RunnerKind::Vad;
  runner.vad_score = [](int k) { return k < 350 ? 0.9f : 0.1f; };
  const md::ModelMetadata metadata =
      vad_model(stft(16000, 320, 320, 160), 0, md::VadConfig{0.5f, {1, 500'000'000}, {4, 0}});
  auto core = scripted_core(metadata, runner);
  must_initialize(*core, 16000, 160, false);
  const auto shared = core->vad_shared();
  ASSERT_NE(shared, nullptr);

  const std::size_t window = 600, majority = 300, minimum_run = 150;
  std::vector<std::uint8_t> votes(window, 0);
  std::size_t position = 0, run = 0;
  std::vector<float> block(160, 0.25f);
  std::size_t first_speech = 0, last_speech = 0;
  for (std::size_t k = 0; k < 1100; ++k) {
    ASSERT_TRUE(core->process(block).ok());
    const bool above = (k < 350 ? 0.9f : 0.1f) > 0.5f;
    position = (position + 1) % window;
    votes[position] = above ? 1 : 0;
    std::size_t count = 0;
    for (std::uint8_t v : votes) count += v;
    run = above ? run + 1 : 0;
    const bool speech = above ? run >= minimum_run : count >= majority;
    ASSERT_EQ(shared->speech_detected.load(), speech) << "hop " << k;
    if (speech && first_speech == 0) first_speech = k;
    if (speech) last_speech = k;
  }
  // The run rule starts speech at the 150th hop; the capped window holds it 300 hops after
  // the scores fall (an uncapped window of 800 would need 400 yes votes and end it at once).
  EXPECT_EQ(first_speech, 149u);
  EXPECT_EQ(last_speech, 649u);
}

}  // namespace
