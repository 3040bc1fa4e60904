#pragma once
// The collector/analyzer pair: audio-quality analysis split across two threads.
//
// The collector runs on the audio thread: it buffers the caller's blocks into hops, adds the
// low-level noise, turns each hop into one spectrum frame at the model's bin spacing, keeps the
// newest window of frames and publishes it after every hop. The analyzer runs on any one
// other thread: it takes the newest published window, runs the analysis network over it and
// combines the ten raw values into seven scores. The two meet only in the window store's
// triple buffer and in the shared reset request: neither ever waits for the other.

#include <array>
#include <atomic>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/qor-dsp/src/local_ring_buffer.h"
#include "core/qor-processor/src/block_adapter.h"
#include "core/qor-processor/src/model_pipeline.h"
#include "core/qor-processor/src/processor_error.h"
#include "core/qor-processor/src/telemetry_link.h"
#include "model-runner/src/runner.h"
#include "qormodel/src/container/deserialization.h"

namespace qor_processor::collector {

// The seven scores of one analysis, in the order of QorAnalysisResult.
struct AnalysisScores {
  float risk_score = 0.0f;
  float speaker_reverb = 0.0f;
  float speaker_loudness = 0.0f;
  float interfering_speech = 0.0f;
  float noise = 0.0f;
  float codec_degradation = 0.0f;
  float packet_loss = 0.0f;
};

// Combines the raw values R0 .. R9 with the risk weights w0, w1, w2 (file order), in float:
// risk = w2 R1 + (w1 R0 + w0 R2); interfering speech is the larger of R6 and R7, a NaN
// operand being ignored.
AnalysisScores combine(const model_runner::AnalyzerScores& raw,
                       const std::array<float, 3>& weights) noexcept;

// The record the two halves share: the analyzer's reset request, set by the analyzer and
// cleared by the collector once it has honoured it.
struct PairShared {
  std::atomic<bool> reset_requested{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "the audio thread never locks");

using Window = ring::FrameRing<std::complex<float>>;

// The audio-thread half.
class CollectorCore {
 public:
  CollectorCore(model_pipeline::ModelPipeline pipeline,
                std::shared_ptr<PairShared> shared) noexcept;

  // Fixes rate (8000 ... 192000 Hz), block size and the variable-block flag; rebuilds the STFT
  // and the noise for the rate and publishes an empty window. AudioConfigUnsupported for a rate
  // out of range, a block size or hop of 0, or sizes that cannot be allocated; the collector
  // is then not initialised. Allocates: never on the audio thread.
  ProcessorResult initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable);

  // One block of samples, only read. NotInitialized, or AudioConfigMismatch for a wrong block
  // length. Never allocates, locks or waits.
  ProcessorResult buffer(std::span<const float> samples) noexcept;

  bool initialized() const noexcept { return initialized_; }
  std::size_t hop_size() const noexcept { return pipeline_.hop_size(); }
  const model_pipeline::ModelPipeline& pipeline() const noexcept { return pipeline_; }

 private:
  qor_dsp::ringbuffer::local::LocalRingBuffer<float> input_ring_;
  block_adapter::BlockAdapter adapter_;
  model_pipeline::ModelPipeline pipeline_;
  std::shared_ptr<PairShared> shared_;
  bool initialized_ = false;
};

// The analysing half.
class AnalyzerCore {
 public:
  using Model = std::shared_ptr<const qormodel::container::ModelDescription>;

  AnalyzerCore(Model model, std::unique_ptr<telemetry::TelemetrySession> session,
               Window::Reader reader, model_runner::ModelRunner runner,
               std::shared_ptr<PairShared> shared, std::size_t window_length);
  AnalyzerCore(const AnalyzerCore&) = delete;
  AnalyzerCore& operator=(const AnalyzerCore&) = delete;
  ~AnalyzerCore();

  // Analyses the newest published window (the silent window while a reset is pending).
  // Internal when no window was ever obtained, the window is not full, or its frame count
  // lies outside the model's limits; `out` is then untouched.
  ProcessorResult analyze(AnalysisScores& out) noexcept;

  // Asks the collector to clear its state at its next buffer call; until then analyses score
  // the silent window.
  void reset() noexcept { shared_->reset_requested.store(true, std::memory_order_release); }

  // Ends the telemetry session (idempotent; may wait when it ends the last live session).
  void terminate_session() noexcept {
    if (session_) session_->terminate();
  }
  // The same without the wait: true when this call ended the last live session, whose wait
  // (telemetry's wait_for_final_exports) then falls to the caller.
  [[nodiscard]] bool stop_session() noexcept { return session_ != nullptr && session_->stop(); }

  std::uint64_t processed_samples() const noexcept { return processed_; }

 private:
  // Declared in the reverse of their release order: the runner goes first, then the session,
  // the window reader, the shared record and the silent window; the model the runner views
  // goes last.
  Model model_;
  std::vector<std::complex<float>> silent_;
  std::shared_ptr<PairShared> shared_;
  Window::Reader reader_;
  std::unique_ptr<telemetry::TelemetrySession> session_;
  model_runner::ModelRunner runner_;
  std::size_t expected_length_;
  std::uint64_t processed_ = 0;
  std::uint64_t min_frames_ = 0;
  std::uint64_t max_frames_ = 0;
  std::array<float, 3> weights_{};
  std::size_t fft_size_ = 0;
  std::size_t hop_ = 0;
  std::uint32_t rate_ = 0;
};

struct Pair {
  std::unique_ptr<CollectorCore> collector;
  std::unique_ptr<AnalyzerCore> analyzer;
};
using PairResult = std::variant<Pair, ProcessorError>;

// Builds a pair over `model`: runner, the analyzer's telemetry session (fixed settings: no
// session id, default export interval, threshold 1.0, export off), pipeline with its window
// store, shared record and silent window. ModelTypeUnsupported for a model that is not an
// analysis model (or whose network or sizes cannot serve one), Internal when the telemetry
// backend cannot be started. Nothing stays allocated on failure.
PairResult create_pair(AnalyzerCore::Model model,
                       telemetry::SessionOpener& sessions = telemetry::default_session_opener());

// The same from a runner made elsewhere over `model`.
PairResult create_pair_with_runner(AnalyzerCore::Model model, model_runner::ModelRunner runner,
                                   telemetry::SessionOpener& sessions);

}  // namespace qor_processor::collector
