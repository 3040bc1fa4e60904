#pragma once
// The signal path between a core's hop buffering and the model's runner, one per processor,
// dedicated voice-activity detector and collector.
//
// A pipeline is built from the model's metadata at the model's own rate (so it is complete but
// not yet usable for a stream), configured for the stream rate at every initialisation of its
// owner (which rebuilds every rate-dependent part), and reset on request. For the enhancement
// kinds, process_hop() takes one hop in place through the dry delay, the virtual-rate analysis,
// the runner, the synthesis, the energy detector, the signal-to-noise sums and the mix.
//
// Everything a model file or the environment decides is checked at creation: a pipeline that
// exists can be configured for any rate the owner accepts (or refuses the rate with a result)
// and never stops at its first hop. process_hop() never allocates and never locks.

#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/qor-dsp/src/delay_line.h"
#include "core/qor-dsp/src/energy_vad.h"
#include "core/qor-dsp/src/vad_processor.h"
#include "core/qor-dsp/src/virtual_rate_stft.h"
#include "core/qor-processor/src/frame_ring.h"
#include "core/qor-processor/src/noise_generator.h"
#include "core/qor-processor/src/processor_error.h"
#include "core/qor-processor/src/smooth_mixer.h"
#include "model-runner/src/runner.h"
#include "qormodel/src/container/metadata.h"

namespace qor_processor::model_pipeline {

inline constexpr char kSkipPostprocessingVariable[] = "QOR_SKIP_MODEL_POSTPROCESSING";

// Longest algorithmic delay a model may ask for, in seconds of its own rate. Real models lag by
// tens of milliseconds; the bound keeps the dry delay's storage sizeable at every stream rate.
inline constexpr std::uint64_t kMaxDelaySeconds = 60;

// Largest magnitude of a stored value that multiplies audio in the mix: the initial enhancement
// level, the level scale, their product, the mixer's dry/wet share and its product with the
// level. With every weight of the mix within it, dry and wet signals within full scale mix to
// a few million at most, far inside the f32 range, while the weights real models use (a few
// units at most) are taken as they are.
inline constexpr float kMaxMixMagnitude = 1e6f;

// A finite value within the mix bound (NaN fails).
constexpr bool within_mix_bound(float value) noexcept {
  return value >= -kMaxMixMagnitude && value <= kMaxMixMagnitude;
}

// Why a model's metadata cannot be given a pipeline. Every kind is the caller's result code
// 105 (the model does not fit this use); the kinds tell the cases apart in tests.
enum class PipelineError : std::uint8_t {
  ZeroModelRate,             // the model's sample rate is 0
  HopOutOfRange,             // hop 0 or above the FFT size
  WindowLongerThanFft,       // window length above the FFT size
  FftTooLarge,               // no allocation-free transform of that length
  DelayTooLarge,             // the frame delay cannot be held by a dry delay
  FrameWindowUnusable,       // analysis frames x bins or enrollment frames 0, or beyond memory
  BadVadConfig,              // NaN, infinite or unreachable voice-activity settings
  BadSmoothingConfig,        // NaN, infinite, beyond the mix bound or too long smoothing and
                             // routing settings
  SpeechProbabilityMissing,  // smoothing settings, but the network reports no probability
};

// The result code an entry answers for a refused model.
constexpr ProcessorError to_processor_error(PipelineError) noexcept {
  return ProcessorError::ModelTypeUnsupported;
}

struct PipelineOptions {
  // Replaces the model's own analysis or enrollment frame count (the analyzer pair passes one).
  std::optional<std::uint64_t> frame_count;
  // The runner's network reports a speech probability with every enhanced hop (it has a
  // voice-activity head). The smooth mixer cannot run without one.
  bool speech_probability = false;
};

// What one hop takes from its process call.
struct HopSettings {
  bool snr_enabled = false;    // the session exports metrics; also enables the clipping counts
  float snr_threshold = 0.0f;  // speech threshold of the SNR sums, as a power ratio
  float level = 1.0f;          // enhancement level as set (bypass not applied)
  float mix = 1.0f;            // effective level: 0 under bypass, else level x level scale
  bool bypass = false;         // the output is the dry signal, whatever the mixer would give
};

// Samples whose magnitude reaches full scale; NaN is not counted.
std::uint64_t count_clipped(std::span<const float> samples) noexcept;

// What the hops of one call accumulate; zeroed by the call at its start.
struct HopCounters {
  std::uint64_t processed_samples = 0;
  std::uint64_t not_processed_samples = 0;
  std::uint64_t speech_samples = 0;
  std::uint64_t input_clipped = 0;
  std::uint64_t output_clipped = 0;
  double signal_energy = 0.0;
  double noise_energy = 0.0;
  bool counting_enabled = false;  // copy of snr_enabled
};

class ModelPipeline;
using CreateResult = std::variant<ModelPipeline, PipelineError>;

class ModelPipeline {
 public:
  using Kind = qormodel::metadata::ModelKind;

  // Builds the pipeline for the model's kind at the model's own rate, or tells why the model's
  // metadata cannot have one. Reads QOR_DISABLE_SMART_MIXER_ROUTING and
  // QOR_SKIP_MODEL_POSTPROCESSING (each counts as set when present with valid UTF-8 text, even
  // empty). Allocates.
  static CreateResult create(const qormodel::metadata::ModelMetadata& metadata,
                             const PipelineOptions& options = {});

  ModelPipeline(ModelPipeline&&) noexcept = default;
  ModelPipeline& operator=(ModelPipeline&&) noexcept = default;

  // Rebuilds every rate-dependent part for stream rate `rate` (the owner has checked it lies in
  // 8000 ... 192000) and the owner's block latency, and reads the smooth mixer's environment
  // overrides. A rate at which the model's sizes give no hop, or a transform that would
  // allocate while it runs, is refused with AudioConfigUnsupported before anything changes.
  // Allocates: initialisation only.
  ProcessorResult configure(std::uint32_t rate, std::size_t block_latency);

  // Back to the state of a freshly built STFT and empty decision histories; the dry delay, the
  // spectrum and all settings stay.
  void reset() noexcept;

  // One enhancement hop of exactly H samples, in place, through the runner's process
  // operation (an enhancement or target-speaker runner). Never allocates, never locks.
  void process_hop(model_runner::ModelRunner& runner, std::span<float> hop,
                   const HopSettings& settings, HopCounters& counters) noexcept;

  // The inactive path: the hop only passes the dry delay, which keeps it aligned with the
  // processed path.
  void delay_hop(std::span<float> hop) noexcept { dry_delay_.process(hop); }

  Kind kind() const noexcept { return kind_; }
  std::size_t fft_size() const noexcept { return stft_.fft_size(); }            // N
  std::size_t hop_size() const noexcept { return stft_.hop_size(); }            // H
  std::size_t spectrum_size() const noexcept { return stft_.spectrum_size(); }  // Br
  std::uint64_t frame_delay() const noexcept { return frame_delay_; }           // F
  // D = N - H + H x F at the current sizes.
  std::size_t algorithmic_delay() const noexcept;
  std::uint32_t model_rate() const noexcept { return model_rate_; }
  std::size_t model_hop() const noexcept { return model_hop_; }
  std::uint64_t frame_count() const noexcept { return frame_count_; }
  bool skip_postprocessing() const noexcept { return skip_postprocessing_; }
  bool has_energy_detector() const noexcept { return energy_.has_value(); }
  bool has_smooth_mixer() const noexcept { return mixer_.has_value(); }

  std::shared_ptr<qor_dsp::processors::vad::EnergyVadShared> energy_vad_shared() const;
  std::shared_ptr<qor_dsp::processors::vad::VadShared> vad_shared() const;

  qor_dsp::processors::delay::DelayLine& dry_delay() noexcept { return dry_delay_; }
  qor_dsp::stft::virtual_rate::VirtualRateStft& stft() noexcept { return stft_; }
  std::span<std::complex<float>> model_spectrum() noexcept { return spectrum_; }
  std::optional<qor_dsp::processors::vad::EnergyVad>& energy_detector() noexcept { return energy_; }
  std::optional<qor_dsp::processors::vad::VadProcessor>& model_decision() noexcept {
    return decision_;
  }
  const std::optional<SmoothMixer>& smooth_mixer() const noexcept { return mixer_; }
  const MixerRouting& routing() const noexcept { return routing_; }
  std::optional<noise::NoiseGenerator>& noise() noexcept { return noise_; }
  std::optional<ring::FrameRing<std::complex<float>>>& analysis_window() noexcept {
    return analysis_;
  }
  std::optional<ring::FrameRing<float>>& enrollment_frames() noexcept { return enrollment_; }

 private:
  ModelPipeline(Kind kind, const qormodel::metadata::StftConfig& stft, std::uint64_t frame_delay,
                std::optional<SmoothMixerSettings> mixer, bool routing_enabled);

  // The mix of the enhanced hop (hop_buffer_) with the delayed dry hop (`hop`) into `hop`.
  void mix_into(std::span<float> hop, std::optional<float> probability,
                const HopSettings& settings) noexcept;

  Kind kind_;
  qor_dsp::processors::delay::DelayLine dry_delay_;
  qor_dsp::stft::virtual_rate::VirtualRateStft stft_;
  std::vector<std::complex<float>> spectrum_;  // Br
  std::vector<float> hop_buffer_;              // H: the input copy, then the wet hop
  std::vector<float> scratch_;                 // H: the mixer's output under bypass
  std::optional<qor_dsp::processors::vad::EnergyVad> energy_;
  std::optional<qor_dsp::processors::vad::VadProcessor> decision_;
  std::optional<SmoothMixer> mixer_;
  MixerRouting routing_;
  std::optional<noise::NoiseGenerator> noise_;
  std::optional<ring::FrameRing<std::complex<float>>> analysis_;
  std::optional<ring::FrameRing<float>> enrollment_;
  std::uint64_t frame_count_ = 0;
  std::size_t model_fft_size_ = 0;
  std::size_t model_window_size_ = 0;
  std::size_t model_hop_ = 0;
  std::uint32_t model_rate_ = 0;
  bool symmetric_ = false;
  std::optional<SmoothMixerSettings> mixer_settings_;
  std::uint64_t frame_delay_ = 0;
  bool no_dry_delay_ = false;
  bool skip_postprocessing_ = false;
};

// Whether an enhancement runner's network reports a speech probability with every hop: one
// frame of zeros is processed and the runner reset, at creation, off the audio path.
bool reports_speech_probability(model_runner::ModelRunner& runner, std::size_t bins);

// The checks of create(), without building anything.
std::optional<PipelineError> check_metadata(const qormodel::metadata::ModelMetadata& metadata,
                                            const PipelineOptions& options);

}  // namespace qor_processor::model_pipeline
