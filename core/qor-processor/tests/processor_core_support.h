#pragma once
// Test-only: models, runners and telemetry sessions for the processor core's tests.
//
// Models are decoded descriptions built in memory (network Passthrough unless a scripted
// runner is given). Scripted runners reach the core through the same runner interface as the
// factory's runners. The recording session keeps every published call in storage sized up
// front, so publishing allocates nothing.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/qor-processor/src/processor_core.h"
#include "core/qor-processor/tests/model_pipeline_support.h"

namespace core_testing {

namespace md = qormodel::metadata;
using pipeline_testing::enhancement;
using pipeline_testing::fixed;
using pipeline_testing::stft;
using pipeline_testing::vad_model;
using qor_processor::CoreRole;
using qor_processor::ProcessorCore;
using qor_processor::ProcessorError;
using qor_processor::telemetry::CallMetrics;
using qor_processor::telemetry::OtelSettings;

inline ProcessorCore::Model describe(md::ModelMetadata metadata, const char* id = "test-model") {
  auto description = std::make_shared<qormodel::container::ModelDescription>();
  description->identifier = id;
  description->metadata = std::move(metadata);
  return description;
}

// A session that records what the core hands it.
class RecordingSession final : public qor_processor::telemetry::TelemetrySession {
 public:
  struct Log {
    std::array<CallMetrics, 4096> calls{};
    std::size_t published = 0;
    int terminated = 0;
    int destroyed = 0;
  };

  RecordingSession(OtelSettings settings, bool exports, Log& log)
      : settings_(std::move(settings)), exports_(exports), log_(log) {}
  ~RecordingSession() override {
    terminate();
    ++log_.destroyed;
  }

  const OtelSettings& settings() const noexcept override { return settings_; }
  bool exports_metrics() const noexcept override { return exports_; }
  void publish(const CallMetrics& metrics) noexcept override {
    log_.calls[log_.published % log_.calls.size()] = metrics;
    ++log_.published;
  }
  void terminate() noexcept override { ++log_.terminated; }

 private:
  OtelSettings settings_;
  bool exports_;
  Log& log_;
};

class RecordingOpener final : public qor_processor::telemetry::SessionOpener {
 public:
  explicit RecordingOpener(bool exports = true, float snr_threshold = 1e-4f)
      : exports_(exports), snr_threshold_(snr_threshold) {}

  std::unique_ptr<qor_processor::telemetry::TelemetrySession> open(
      std::string_view model_id, const std::optional<OtelSettings>& settings) override {
    ++opened;
    last_model_id = std::string(model_id);
    last_settings = settings;
    if (fail) return nullptr;
    OtelSettings s = settings.value_or(OtelSettings{});
    s.snr_speech_threshold = snr_threshold_;
    return std::make_unique<RecordingSession>(s, exports_, log);
  }

  RecordingSession::Log log;
  bool fail = false;
  int opened = 0;
  std::string last_model_id;
  std::optional<OtelSettings> last_settings;

 private:
  bool exports_;
  float snr_threshold_;
};

// A runner of any kind whose behaviour the test scripts. Owned by the test: the core's release
// only counts.
struct ScriptedRunner {
  model_runner::RunnerKind kind = model_runner::RunnerKind::Enhancement;
  float gain = 1.0f;                    // enhancement: every bin times this
  std::optional<float> probability;     // enhancement: reported with every frame
  std::function<float(int)> vad_score;  // voice activity: probability of frame k
  std::vector<float> embedding;         // target speaker: empty means none stored
  int frames = 0;
  int resets = 0;
  int releases = 0;

  md::ModelMetadata metadata;  // what the runner reports as its model's

  // What the core holds: a runner of the scripted kind's role that answers from the script
  // and counts its release.
  template <typename Role>
  struct Lent : Role {
    explicit Lent(ScriptedRunner& script) : r(script) {}
    ~Lent() override { ++r.releases; }
    std::string_view model_id() const noexcept override { return "scripted"; }
    const md::ModelMetadata& metadata() const noexcept override { return r.metadata; }
    void reset() noexcept override { ++r.resets; }
    model_runner::OptionalF32 frame(model_runner::Bin* bins, std::uint64_t n) noexcept {
      ++r.frames;
      for (std::uint64_t k = 0; k < n; ++k) bins[k] *= r.gain;
      if (!r.probability) return {};
      return {1, *r.probability};
    }
    ScriptedRunner& r;
  };
  struct LentEnhancement final : Lent<model_runner::EnhancementRole> {
    using Lent::Lent;
    model_runner::OptionalF32 process_frame(model_runner::Bin* bins,
                                            std::uint64_t n) noexcept override {
      return frame(bins, n);
    }
  };
  struct LentSpeaker final : Lent<model_runner::TseEnhancementRole> {
    using Lent::Lent;
    model_runner::OptionalF32 process_frame(model_runner::Bin* bins,
                                            std::uint64_t n) noexcept override {
      return frame(bins, n);
    }
    model_runner::SetEmbeddingResult set_embedding(
        const model_runner::SpeakerEmbedding&) noexcept override {
      return {};
    }
    model_runner::EmbeddingView embedding() const noexcept override {
      if (r.embedding.empty()) return {};
      return {r.embedding.data(), r.embedding.size()};
    }
  };
  struct LentVad final : Lent<model_runner::VadRole> {
    using Lent::Lent;
    float process_vad(const model_runner::Bin*, std::uint64_t) noexcept override {
      const int k = r.frames++;
      return r.vad_score ? r.vad_score(k) : 0.0f;
    }
  };
  struct LentAnalyzer final : Lent<model_runner::AnalyzerRole> {
    using Lent::Lent;
    void process_analysis(const model_runner::Bin*, std::uint64_t,
                          model_runner::AnalyzerScores&) noexcept override {}
  };
  struct LentEnrollment final : Lent<model_runner::EnrollmentRole> {
    using Lent::Lent;
    zirvo::tensor::Tensor process_enrollment(const model_runner::Bin*,
                                             std::uint64_t) noexcept override {
      return zirvo::tensor::Tensor::zeros({1});
    }
  };

  model_runner::ModelRunner runner() {
    using model_runner::ModelRunner;
    using model_runner::RunnerKind;
    switch (kind) {
      case RunnerKind::Enhancement: return ModelRunner(std::make_unique<LentEnhancement>(*this));
      case RunnerKind::TseEnhancement: return ModelRunner(std::make_unique<LentSpeaker>(*this));
      case RunnerKind::Vad: return ModelRunner(std::make_unique<LentVad>(*this));
      case RunnerKind::Analyzer: return ModelRunner(std::make_unique<LentAnalyzer>(*this));
      case RunnerKind::Enrollment: return ModelRunner(std::make_unique<LentEnrollment>(*this));
    }
    std::abort();
  }
};

inline std::unique_ptr<ProcessorCore> take(qor_processor::CoreCreateResult result) {
  if (auto* error = std::get_if<ProcessorError>(&result)) {
    ADD_FAILURE() << "core refused: " << static_cast<int>(*error);
    std::abort();
  }
  return std::get<std::unique_ptr<ProcessorCore>>(std::move(result));
}

// A processor core over a Passthrough network.
inline std::unique_ptr<ProcessorCore> passthrough_core(
    md::ModelMetadata metadata, qor_processor::telemetry::SessionOpener& sessions =
                                    qor_processor::telemetry::default_session_opener()) {
  return take(
      ProcessorCore::create(CoreRole::Processor, describe(std::move(metadata)), nullptr, sessions));
}

inline std::unique_ptr<ProcessorCore> scripted_core(
    md::ModelMetadata metadata, ScriptedRunner& runner,
    qor_processor::telemetry::SessionOpener& sessions =
        qor_processor::telemetry::default_session_opener()) {
  return take(ProcessorCore::create_with_runner(describe(std::move(metadata)), runner.runner(),
                                                std::nullopt, sessions));
}

inline void must_initialize(ProcessorCore& core, std::uint32_t rate, std::size_t block,
                            bool variable) {
  const auto result = core.initialize(rate, block, variable);
  ASSERT_TRUE(result.ok()) << rate << " " << block << " " << variable;
}

// A smooth-mixer enhancement model with an energy detector: the busiest enhancement path.
inline md::ModelMetadata smoothing_model() {
  return enhancement(stft(48000, 960, 960, 480), 1, md::VadConfig{}, pipeline_testing::smoothing());
}

// A voice-activity model: 16 kHz, FFT 320, hop 160, frame delay 1; sensitivity 0.5, minimum
// speech 0.05 s (5 hops), hold `hold_ns`.
inline md::ModelMetadata vad_metadata(std::uint32_t hold_ns = 0) {
  return vad_model(stft(16000, 320, 320, 160), 1,
                   md::VadConfig{0.5f, {0, 50'000'000}, {0, hold_ns}});
}

// Deterministic test signal in (-0.9, 0.9).
inline std::vector<float> noise_signal(std::size_t n, std::uint32_t seed = 1) {
  std::vector<float> out(n);
  std::uint32_t s = seed;
  for (auto& x : out) {
    s = s * 1664525u + 1013904223u;
    x = 0.9f * (static_cast<float>(s >> 8) / 8388608.0f - 1.0f);
  }
  return out;
}

// Runs `input` through `core` in blocks of the given lengths (cycled), returning the output.
inline std::vector<float> run_blocks(ProcessorCore& core, const std::vector<float>& input,
                                     const std::vector<std::size_t>& lengths) {
  std::vector<float> out(input);
  std::size_t at = 0;
  for (std::size_t i = 0; at < out.size(); ++i) {
    const std::size_t n = std::min(lengths[i % lengths.size()], out.size() - at);
    const auto r = core.process(std::span<float>(out).subspan(at, n));
    EXPECT_TRUE(r.ok()) << "block " << i << " of " << n;
    at += n;
  }
  return out;
}

}  // namespace core_testing
