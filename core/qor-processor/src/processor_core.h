#pragma once
// The engine behind a processor (speech enhancement) and a dedicated voice-activity detector:
// the model's runner, its pipeline, the buffering between the caller's blocks and the model's
// hops, the telemetry session, the records shared with context handles, and the counters.
//
// Threads: create(), initialize() and terminate_session() run on control threads; process()
// is the audio-thread call and never allocates, locks or waits. Calls on one core must not
// overlap. The shared records are the only state other threads touch.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "core/qor-dsp/src/local_ring_buffer.h"
#include "core/qor-dsp/src/vad_shared.h"
#include "core/qor-processor/src/block_adapter.h"
#include "core/qor-processor/src/model_pipeline.h"
#include "core/qor-processor/src/processor_error.h"
#include "core/qor-processor/src/processor_shared.h"
#include "core/qor-processor/src/telemetry_link.h"
#include "include/qor.h"
#include "model-runner/src/runner.h"
#include "qormodel/src/container/deserialization.h"

namespace qor_processor {

inline constexpr std::uint32_t kMinSampleRate = 8000;
inline constexpr std::uint32_t kMaxSampleRate = 192000;

// What the core is made for; decides which model kinds it accepts.
enum class CoreRole : std::uint8_t {
  Processor,  // Enhancement and FixedEnhancement models
  Vad,        // dedicated voice-activity models
};

// Sample counters since creation, at the current stream rate.
struct SampleCounters {
  std::uint64_t processed = 0;      // hops that went through the model
  std::uint64_t not_processed = 0;  // hops that only passed the delay line
  std::uint64_t speech = 0;         // hops judged as speech
  friend bool operator==(const SampleCounters&, const SampleCounters&) = default;
};

class ProcessorCore;
// A new core, or ModelTypeUnsupported (code 105) or Internal (code 7).
using CoreCreateResult = std::variant<std::unique_ptr<ProcessorCore>, ProcessorError>;

class ProcessorCore {
 public:
  // The decoded model the core's runner reads. The core keeps this reference for its whole
  // life and drops it last, after the runner that views it.
  using Model = std::shared_ptr<const qormodel::container::ModelDescription>;

  // Builds a core for `role` over `model`: checks the model kind, builds the runner, opens the
  // telemetry session (settings from `otel`, or all from the environment when it is null),
  // checks the runner kind and builds the pipeline. Refusals: a model kind that does not fit
  // the role, a network the runner factory refuses, a runner the core cannot drive, metadata
  // the pipeline cannot serve or an unusable initial level or scale give ModelTypeUnsupported;
  // a telemetry backend that cannot start gives Internal. Nothing stays allocated on failure.
  static CoreCreateResult create(
      CoreRole role, Model model, const QorOtelConfig* otel,
      telemetry::SessionOpener& sessions = telemetry::default_session_opener());

  // The same from a runner made elsewhere over `model` (for runners built outside the
  // factory). The runner's kind must fit the model's kind.
  static CoreCreateResult create_with_runner(
      Model model, model_runner::ModelRunner runner,
      std::optional<telemetry::OtelSettings> settings,
      telemetry::SessionOpener& sessions = telemetry::default_session_opener());

  ProcessorCore(const ProcessorCore&) = delete;
  ProcessorCore& operator=(const ProcessorCore&) = delete;
  ~ProcessorCore();

  // Fixes rate (8000 ... 192000 Hz), block size and the variable-block flag; sizes the rings,
  // reconfigures the pipeline for the rate, resets the runner and rescales the counters to the
  // new rate. On failure (AudioConfigUnsupported: rate out of range, block size 0, hop 0, or
  // sizes that overflow or cannot be allocated) the core is left exactly as it was, except
  // that it is no longer initialised. Allocates: never on the audio thread.
  ProcessorResult initialize(std::uint32_t sample_rate, std::size_t block_size, bool variable);

  // One block in place: `buffer.size()` samples in, as many out. Failures:
  //   NotInitialized, EmbeddingMissing: buffer and state untouched;
  //   AudioConfigMismatch (wrong length): buffer zeroed, the parameters and a pending reset
  //   request have been taken, nothing is published.
  ProcessorResult process(std::span<float> buffer) noexcept;

  // Stops the telemetry session (idempotent; may wait when it ends the last live session).
  void terminate_session() noexcept;
  // The same without the wait: true when this call ended the last live session, whose wait
  // (telemetry's wait_for_final_exports) then falls to the caller.
  [[nodiscard]] bool stop_session() noexcept;

  // Records shared with context handles; the two voice-activity records are null when the
  // pipeline has no such stage.
  const std::shared_ptr<ProcessorShared>& shared() const noexcept { return shared_; }
  const std::shared_ptr<qor_dsp::processors::vad::EnergyVadShared>& energy_vad_shared()
      const noexcept {
    return energy_shared_;
  }
  const std::shared_ptr<qor_dsp::processors::vad::VadShared>& vad_shared() const noexcept {
    return vad_shared_;
  }

  bool initialized() const noexcept { return initialized_; }
  std::uint32_t sample_rate() const noexcept { return sample_rate_; }
  std::size_t block_size() const noexcept { return block_size_; }
  bool variable_blocks() const noexcept { return adapter_.variable(); }
  std::size_t hop_size() const noexcept { return pipeline_.hop_size(); }
  std::size_t block_latency() const noexcept { return adapter_.latency(); }
  // Block latency plus the model's algorithmic delay: what contexts report.
  std::size_t total_delay() const noexcept { return total_delay_; }
  float level_scale() const noexcept { return level_scale_; }
  const SampleCounters& counters() const noexcept { return counters_; }
  std::string_view model_id() const noexcept { return model_->identifier; }
  const qormodel::metadata::ModelMetadata& metadata() const noexcept { return metadata_; }
  const model_pipeline::ModelPipeline& pipeline() const noexcept { return pipeline_; }
  const telemetry::TelemetrySession* session() const noexcept { return session_.get(); }

 private:
  ProcessorCore(Model model, std::unique_ptr<telemetry::TelemetrySession> session,
                model_runner::ModelRunner runner, qormodel::metadata::ModelMetadata metadata,
                model_pipeline::ModelPipeline pipeline, float initial_level, float level_scale);

  // Steps of process(); see processor_core_process.cpp.
  bool refresh_and_decide(const model_pipeline::HopSettings& settings) noexcept;
  void run_hops(const model_pipeline::HopSettings& settings, bool active,
                model_pipeline::HopCounters& counters) noexcept;
  void vad_hop(std::span<float> hop, bool snr_enabled,
               model_pipeline::HopCounters& counters) noexcept;
  void publish_metrics(const model_pipeline::HopSettings& settings,
                       const model_pipeline::HopCounters& counters, bool vad_active,
                       std::optional<telemetry::MonotonicClock::time_point> start) noexcept;

  // Declared in the reverse of the order they are released in: the rings, the adapter, the
  // pipeline, the runner and the shared record go before the session ends, and the model the
  // runner views goes last.
  Model model_;
  std::unique_ptr<telemetry::TelemetrySession> session_;
  std::shared_ptr<ProcessorShared> shared_;
  std::shared_ptr<qor_dsp::processors::vad::EnergyVadShared> energy_shared_;
  std::shared_ptr<qor_dsp::processors::vad::VadShared> vad_shared_;
  model_runner::ModelRunner runner_;
  qormodel::metadata::ModelMetadata metadata_;
  model_pipeline::ModelPipeline pipeline_;
  qor_dsp::ringbuffer::local::LocalRingBuffer<float> output_ring_;
  block_adapter::BlockAdapter adapter_;
  qor_dsp::ringbuffer::local::LocalRingBuffer<float> input_ring_;

  std::size_t block_size_ = 0;
  std::size_t total_delay_ = 0;
  SampleCounters counters_;
  std::uint32_t sample_rate_ = 0;
  float level_scale_ = 1.0f;
  bool was_processing_ = false;
  bool initialized_ = false;
};

// floor(count x new_rate / old_rate) without wrapping (saturates at the largest count).
std::uint64_t rescale_count(std::uint64_t count, std::uint32_t new_rate,
                            std::uint32_t old_rate) noexcept;

// floor(samples x 1000 / rate), saturating; 0 when the rate is 0.
std::uint64_t samples_to_ms(std::uint64_t samples, std::uint32_t rate) noexcept;

}  // namespace qor_processor
