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
constexpr BlockMode kModes[] = {{"fixed 1", 1, false},          {"fixed hop", 0, false},
                                {"fixed 512", 512, false},      {"fixed largest", SIZE_MAX, false},
                                {"variable hop", 0, true},      {"variable largest", SIZE_MAX, true}};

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
        SCOPED_TRACE(testing::Message() << rate << " Hz, " << mode.name << (bypass ? ", bypass" : ""));
        auto core = passthrough_core(fixed());
        const std::size_t block = block_of(mode, rate);
        must_initialize(*core, rate, block, mode.variable);
        core->shared()->bypass.store(bypass);
        const std::size_t delay = core->total_delay();
        const std::size_t at = 3 * core->pipeline().fft_size() + 17;
        std::vector<float> input(signal_length(block, mode.variable, at + delay + 2 * core->hop_size()), 0.0f);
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
    SCOPED_TRACE(rejected_call ? "request taken by a rejected call" : "request taken by a good call");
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
  auto core = take(ProcessorCore::create_with_runner(describe(vad_metadata()), runner.runner(), std::nullopt));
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
  const auto clipped = std::count_if(second.begin(), second.end(), [](float x) { return std::fabs(x) >= 1.0f; });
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

}  // namespace
