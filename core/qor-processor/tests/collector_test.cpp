// The collector/analyzer pair with a scripted analysis runner: what the analyzer hands the
// runner, how the ten raw values become the seven scores, the session the pair opens and what
// it is told, and the refusals at creation.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string_view>
#include <vector>

#include "core/qor-processor/src/collector.h"
#include "core/qor-processor/tests/processor_core_support.h"

namespace {

namespace md = qormodel::metadata;
namespace collector = qor_processor::collector;
using core_testing::describe;
using core_testing::RecordingOpener;
using qor_processor::ProcessorError;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Analysis runner whose ten values the test sets; records what it was given.
struct ScriptedAnalysis {
  std::array<float, 10> values{};
  std::uint64_t last_count = 0;
  std::vector<model_runner::Bin> last_window;
  int calls = 0;
  int releases = 0;

  md::ModelMetadata metadata;  // what the runner reports as its model's

  // What the pair holds: a runner of the role's kind that counts its release.
  template <typename Role>
  struct Lent : Role {
    explicit Lent(ScriptedAnalysis& script) : r(script) {}
    ~Lent() override { ++r.releases; }
    std::string_view model_id() const noexcept override { return "scripted"; }
    const md::ModelMetadata& metadata() const noexcept override { return r.metadata; }
    void reset() noexcept override {}
    ScriptedAnalysis& r;
  };
  // An analysis runner that answers from the script.
  struct LentAnalysis final : Lent<model_runner::AnalyzerRole> {
    using Lent::Lent;
    void process_analysis(const model_runner::Bin* data, std::uint64_t count,
                          model_runner::AnalyzerScores& out) noexcept override {
      ++r.calls;
      r.last_count = count;
      r.last_window.assign(data, data + count);
      out.values = r.values;
    }
  };
  // A runner of another kind than the analysis one.
  struct LentVad final : Lent<model_runner::VadRole> {
    using Lent::Lent;
    float process_vad(const model_runner::Bin*, std::uint64_t) noexcept override { return 0.0f; }
  };

  model_runner::ModelRunner runner() {
    return model_runner::ModelRunner(std::make_unique<LentAnalysis>(*this));
  }
  model_runner::ModelRunner vad_runner() {
    return model_runner::ModelRunner(std::make_unique<LentVad>(*this));
  }
};

// 16 kHz, FFT 32 (17 bins), hop 16; `frames` frames per window, at least `min_frames`.
md::ModelMetadata analysis(std::uint64_t frames = 4, std::uint64_t min_frames = 1,
                           std::array<float, 3> weights = {0.5f, 0.25f, 0.125f}) {
  return md::ModelMetadata(
      md::Analysis{pipeline_testing::stft(16000, 32, 32, 16), frames, min_frames, weights, {}});
}

collector::Pair take(collector::PairResult result) {
  if (auto* error = std::get_if<ProcessorError>(&result)) {
    ADD_FAILURE() << "pair refused: " << static_cast<int>(*error);
    std::abort();
  }
  return std::get<collector::Pair>(std::move(result));
}

TEST(AnalysisCombination, WeightsNanAndOrder) {
  model_runner::AnalyzerScores raw;
  raw.values = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.2f, kNaN, 0.8f, 0.9f};
  const std::array<float, 3> w{0.5f, 0.25f, 0.125f};
  auto s = collector::combine(raw, w);
  // w2 R1 + (w1 R0 + w0 R2), in float and in this order.
  const float inner = 0.25f * 0.1f + 0.5f * 0.3f;
  EXPECT_EQ(s.risk_score, 0.125f * 0.2f + inner);
  EXPECT_EQ(s.speaker_reverb, 0.4f);
  EXPECT_EQ(s.speaker_loudness, 0.5f);
  EXPECT_EQ(s.interfering_speech, 0.2f);  // R7 is NaN: R6
  EXPECT_EQ(s.noise, 0.6f);
  EXPECT_EQ(s.codec_degradation, 0.8f);
  EXPECT_EQ(s.packet_loss, 0.9f);

  raw.values[6] = kNaN;
  raw.values[7] = 0.3f;
  EXPECT_EQ(collector::combine(raw, w).interfering_speech, 0.3f);
  raw.values[6] = 0.7f;
  EXPECT_EQ(collector::combine(raw, w).interfering_speech, 0.7f);
  raw.values[6] = kNaN;
  raw.values[7] = kNaN;
  EXPECT_TRUE(std::isnan(collector::combine(raw, w).interfering_speech));
}

TEST(AnalyzerPair, AnalysesTheNewestFullWindowAndReportsToItsSession) {
  ScriptedAnalysis runner;
  runner.values = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.2f, kNaN, 0.8f, 0.9f};
  // The recording session reports a threshold of its own; the analyzer passes the session's on.
  RecordingOpener opener(false, 0.5f);
  {
    auto pair =
        take(collector::create_pair_with_runner(describe(analysis()), runner.runner(), opener));
    // Fixed settings, never from the environment.
    ASSERT_TRUE(opener.last_settings.has_value());
    EXPECT_FALSE(opener.last_settings->enable);
    EXPECT_FALSE(opener.last_settings->session_id.has_value());
    EXPECT_EQ(opener.last_settings->snr_speech_threshold, 1.0f);

    collector::AnalysisScores out;
    out.noise = -1.0f;
    EXPECT_EQ(pair.analyzer->analyze(out).error(), ProcessorError::Internal);  // nothing published
    ASSERT_TRUE(pair.collector->initialize(32000, 32, false).ok());            // hop 32 at 32 kHz
    EXPECT_EQ(pair.analyzer->analyze(out).error(), ProcessorError::Internal);  // empty window
    std::vector<float> block(32, 0.25f);
    for (int hop = 0; hop < 3; ++hop) {
      ASSERT_TRUE(pair.collector->buffer(block).ok());
      EXPECT_EQ(pair.analyzer->analyze(out).error(), ProcessorError::Internal) << hop;
    }
    EXPECT_EQ(out.noise, -1.0f);  // untouched by the failures
    EXPECT_EQ(runner.calls, 0);
    ASSERT_TRUE(pair.collector->buffer(block).ok());
    ASSERT_TRUE(pair.analyzer->analyze(out).ok());
    EXPECT_EQ(runner.last_count, 4u * 17u);
    EXPECT_EQ(out.interfering_speech, 0.2f);
    EXPECT_EQ(out.packet_loss, 0.9f);
    // Four frames of the model's hop (16 samples at 16 kHz) = 64 samples = 4 ms.
    EXPECT_EQ(pair.analyzer->processed_samples(), 64u);
    ASSERT_EQ(opener.log.published, 1u);
    EXPECT_EQ(opener.log.calls[0].processed_ms, 4u);
    EXPECT_FALSE(opener.log.calls[0].vad_active);
    EXPECT_EQ(opener.log.calls[0].snr_speech_threshold, 0.5f);
    EXPECT_EQ(opener.log.calls[0].not_processed_ms, 0u);

    // Nothing new: the same window again.
    const auto first = runner.last_window;
    ASSERT_TRUE(pair.analyzer->analyze(out).ok());
    EXPECT_EQ(runner.last_window, first);
    EXPECT_EQ(pair.analyzer->processed_samples(), 128u);

    // A reset: the silent window until the collector's next block, then nothing until F hops.
    pair.analyzer->reset();
    ASSERT_TRUE(pair.analyzer->analyze(out).ok());
    EXPECT_EQ(runner.last_window, std::vector<model_runner::Bin>(68));
    ASSERT_TRUE(pair.collector->buffer(block).ok());
    EXPECT_EQ(pair.analyzer->analyze(out).error(), ProcessorError::Internal);
    for (int hop = 0; hop < 3; ++hop) ASSERT_TRUE(pair.collector->buffer(block).ok());
    ASSERT_TRUE(pair.analyzer->analyze(out).ok());
    // The same audio from the same reset state gives the same window (noise reseeded too).
    EXPECT_EQ(runner.last_window, first);
    EXPECT_EQ(opener.log.terminated, 0);
  }
  EXPECT_EQ(runner.releases, 1);
  EXPECT_EQ(opener.log.destroyed, 1);
}

TEST(AnalyzerPair, FrameCountsOutsideTheModelsLimitsAreRefusedAtAnalysis) {
  ScriptedAnalysis runner;
  // At least 5 frames, but the window holds 4.
  auto pair =
      take(collector::create_pair_with_runner(describe(analysis(4, 5)), runner.runner(),
                                              qor_processor::telemetry::default_session_opener()));
  ASSERT_TRUE(pair.collector->initialize(16000, 64, false).ok());
  ASSERT_TRUE(pair.collector->buffer(std::vector<float>(64, 0.1f)).ok());
  collector::AnalysisScores out;
  EXPECT_EQ(pair.analyzer->analyze(out).error(), ProcessorError::Internal);
  EXPECT_EQ(runner.calls, 0);
}

TEST(AnalyzerPair, CreationRefusals) {
  {
    // The telemetry backend cannot start: Internal, the runner released.
    ScriptedAnalysis runner;
    RecordingOpener opener;
    opener.fail = true;
    auto made = collector::create_pair_with_runner(describe(analysis()), runner.runner(), opener);
    EXPECT_EQ(std::get<ProcessorError>(made), ProcessorError::Internal);
    EXPECT_EQ(runner.releases, 1);
  }
  {
    // An enhancement model with an analysis runner, and an analysis model with another runner:
    // the session just opened is ended, the runner released.
    ScriptedAnalysis runner;
    RecordingOpener opener;
    auto made = collector::create_pair_with_runner(
        describe(pipeline_testing::enhancement(pipeline_testing::stft(16000, 32, 32, 16), 1)),
        runner.runner(), opener);
    EXPECT_EQ(std::get<ProcessorError>(made), ProcessorError::ModelTypeUnsupported);
    EXPECT_EQ(runner.releases, 1);
    EXPECT_EQ(opener.log.destroyed, 1);
    auto other =
        collector::create_pair_with_runner(describe(analysis()), runner.vad_runner(), opener);
    EXPECT_EQ(std::get<ProcessorError>(other), ProcessorError::ModelTypeUnsupported);
    EXPECT_EQ(opener.log.destroyed, 2);
  }
  {
    // A window of no element cannot be stored.
    ScriptedAnalysis runner;
    auto made =
        collector::create_pair_with_runner(describe(analysis(0, 0)), runner.runner(),
                                           qor_processor::telemetry::default_session_opener());
    EXPECT_EQ(std::get<ProcessorError>(made), ProcessorError::ModelTypeUnsupported);
  }
}

TEST(Collector, ConfigurationAndBlockChecks) {
  ScriptedAnalysis runner;
  auto pair = take(collector::create_pair_with_runner(
      describe(analysis()), runner.runner(), qor_processor::telemetry::default_session_opener()));
  auto& c = *pair.collector;
  std::vector<float> block(16, 0.5f);
  EXPECT_EQ(c.buffer(block).error(), ProcessorError::NotInitialized);
  EXPECT_EQ(c.initialize(7999, 16, false).error(), ProcessorError::AudioConfigUnsupported);
  EXPECT_EQ(c.initialize(192001, 16, false).error(), ProcessorError::AudioConfigUnsupported);
  EXPECT_EQ(c.initialize(16000, 0, false).error(), ProcessorError::AudioConfigUnsupported);
  ASSERT_TRUE(c.initialize(48000, 48, false).ok());
  EXPECT_EQ(c.hop_size(), 48u);
  EXPECT_EQ(c.buffer(block).error(), ProcessorError::AudioConfigMismatch);
  // A failed initialisation leaves it uninitialised.
  EXPECT_EQ(c.initialize(4000, 48, false).error(), ProcessorError::AudioConfigUnsupported);
  EXPECT_EQ(c.buffer(std::vector<float>(48)).error(), ProcessorError::NotInitialized);
  // Variable blocks: anything up to the block size.
  ASSERT_TRUE(c.initialize(16000, 40, true).ok());
  EXPECT_TRUE(c.buffer(std::vector<float>(7)).ok());
  EXPECT_TRUE(c.buffer(std::vector<float>(40)).ok());
  EXPECT_TRUE(c.buffer(std::vector<float>(0)).ok());
  EXPECT_EQ(c.buffer(std::vector<float>(41)).error(), ProcessorError::AudioConfigMismatch);
}

}  // namespace
