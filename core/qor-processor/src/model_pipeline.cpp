/*
 * Builds a model's signal path at the model's own rate, resizes it for a stream rate and returns
 * it to a quiet state. Creation checks the metadata first, then fills only the optional stages the
 * model kind uses; those optionals steer configuration and reset, which act on whichever are
 * present. Configuration derives its sizes from the stored model sizes, not from the previous
 * stream sizes, so repeated rate changes add up no rounding. It must succeed once before hops run,
 * since the hop buffers are still empty after creation.
 */
#include "core/qor-processor/src/model_pipeline.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "core/qor-dsp/src/real_fft.h"
#include "core/qor-processor/src/env_text.h"
#include "zirvo/src/base/checked.h"

namespace qor_processor::model_pipeline {

namespace {

namespace md = qormodel::metadata;
using qor_dsp::stft::WindowKind;
using qor_dsp::stft::virtual_rate::VirtualRateStft;
using Kind = md::ModelKind;

// N - H + H x F, or nothing when it does not fit a size.
std::optional<std::size_t> delay_for(std::size_t n, std::size_t h, std::uint64_t frames) noexcept {
  // With n = 512, h = 256 and 2 frames the lag is 512 and the result 256 + 512 = 768. The caller
  // must keep h no larger than n, or n - h would wrap round.
  const auto lag = zirvo::checked_mul<std::uint64_t>(h, frames);
  if (!lag) return std::nullopt;
  const auto d = zirvo::checked_add<std::uint64_t>(n - h, *lag);
  if (!d || *d > std::numeric_limits<std::size_t>::max()) return std::nullopt;
  return static_cast<std::size_t>(*d);
}

// rate x size / model rate in 64 bits, truncating; nothing when the product overflows.
std::optional<std::uint64_t> scaled(std::uint32_t rate, std::uint64_t size,
                                    std::uint32_t model_rate) noexcept {
  // A hop of 160 at model rate 16000 becomes 7056000 / 16000 = 441 at 44100, and 110.25 truncates
  // to 110 at 11025. The model rate must not be zero, which check_metadata() ensures.
  const auto product = zirvo::checked_mul<std::uint64_t>(rate, size);
  if (!product) return std::nullopt;
  return *product / model_rate;
}

}  // namespace

CreateResult ModelPipeline::create(const md::ModelMetadata& metadata,
                                   const PipelineOptions& options) {
  // Must come first: the divisions, size products and buffer sizes further on rely on these
  // checks.
  if (auto error = check_metadata(metadata, options)) return *error;

  const md::StftConfig stft = metadata.stft_config();
  const Kind kind = metadata.kind();
  // check_metadata() bounds the delay for the same three kinds. Keep both lists equal, or the
  // bound tested there is not that of the delay used here.
  const bool frame_delay_kind =
      kind == Kind::Enhancement || kind == Kind::TseEnhancement || kind == Kind::Vad;
  const std::uint64_t frame_delay = frame_delay_kind ? metadata.lookahead_frames() : 0;

  // Presence with valid text is what counts; the value itself is never read.
  const bool routing_enabled = !env::flag_set(kDisableRoutingVariable);
  ModelPipeline pipeline(kind, stft, frame_delay, metadata.dynamic_oa_config(), routing_enabled);
  pipeline.skip_postprocessing_ = env::flag_set(kSkipPostprocessingVariable);

  const std::uint32_t mr = stft.sample_rate;
  const std::size_t hr = static_cast<std::size_t>(stft.hop_size);
  switch (kind) {
    case Kind::Enhancement:
    case Kind::TseEnhancement:
    case Kind::FixedEnhancement: pipeline.energy_.emplace(metadata.vad_config(), mr, hr); break;
    case Kind::Vad:
      pipeline.decision_.emplace(
          qor_dsp::processors::vad::make_model_decision(metadata.get<md::Vad>()->vad, mr, hr));
      break;
    case Kind::Analysis: {
      pipeline.frame_count_ = options.frame_count.value_or(*metadata.max_frames());
      // check_metadata() has ruled out a zero or unrepresentable product.
      const std::size_t window =
          static_cast<std::size_t>(pipeline.frame_count_) * pipeline.stft_.spectrum_size();
      // For example, 100 frames of 257 bins make a window of 25700 values. A product that fits a
      // size can still be beyond memory, hence the second refusal.
      pipeline.analysis_ = ring::FrameRing<std::complex<float>>::create(window);
      if (!pipeline.analysis_) return PipelineError::FrameWindowUnusable;
      pipeline.noise_.emplace();
      break;
    }
    case Kind::Enrollment:
      pipeline.frame_count_ = options.frame_count.value_or(*metadata.enrollment_frames());
      // A one-sample placeholder: the hop at the stream rate is not known yet. Its presence is
      // what makes configure() build the ring of full length.
      pipeline.enrollment_ = ring::FrameRing<float>::create(1);
      if (!pipeline.enrollment_) return PipelineError::FrameWindowUnusable;
      break;
  }
  return pipeline;
}

// Members are initialised in the order of their declaration, not of this list. stft_ has to
// precede spectrum_, which takes its size from it, and routing_ has to precede mixer_settings_,
// which moves `mixer` away.
ModelPipeline::ModelPipeline(Kind kind, const md::StftConfig& stft, std::uint64_t frame_delay,
                             std::optional<SmoothMixerSettings> mixer, bool routing_enabled)
    : kind_(kind),
      stft_(stft.sample_rate, stft.sample_rate, static_cast<std::size_t>(stft.fft_size),
            static_cast<std::size_t>(stft.window_length), static_cast<std::size_t>(stft.hop_size),
            WindowKind::Hann, stft.window_symmetry == md::WindowSymmetry::Symmetric),
      spectrum_(stft_.spectrum_size()),
      routing_(routing_enabled, mixer, stft.sample_rate, static_cast<std::size_t>(stft.hop_size)),
      model_fft_size_(static_cast<std::size_t>(stft.fft_size)),
      model_window_size_(static_cast<std::size_t>(stft.window_length)),
      model_hop_(static_cast<std::size_t>(stft.hop_size)), model_rate_(stft.sample_rate),
      symmetric_(stft.window_symmetry == md::WindowSymmetry::Symmetric),
      mixer_settings_(std::move(mixer)), frame_delay_(frame_delay),
      no_dry_delay_(kind == Kind::Vad || kind == Kind::Analysis || kind == Kind::Enrollment) {}

std::size_t ModelPipeline::algorithmic_delay() const noexcept {
  // Sizes that passed configure() or create() always fit.
  return delay_for(stft_.fft_size(), stft_.hop_size(), frame_delay_).value_or(0);
}

ProcessorResult ModelPipeline::configure(std::uint32_t rate, std::size_t block_latency) {
  // Every size is derived and checked before anything is replaced, so a refused rate leaves
  // the pipeline as it was.
  if (rate == 0) return ProcessorError::AudioConfigUnsupported;
  // Both sizes are truncated at the same ratio, so a hop no larger than the FFT size stays so, and
  // delay_for() can subtract them.
  const auto n = scaled(rate, model_fft_size_, model_rate_);
  const auto h = scaled(rate, model_hop_, model_rate_);
  // A low rate can truncate a short hop to nothing: a hop of 1 at 16000 gives 0 at 8000.
  if (!n || !h || *h == 0 || *n > qor_dsp::fft::kMaxAllocationFreeLength) {
    return ProcessorError::AudioConfigUnsupported;
  }
  const auto d =
      delay_for(static_cast<std::size_t>(*n), static_cast<std::size_t>(*h), frame_delay_);
  if (!d) return ProcessorError::AudioConfigUnsupported;
  // Room for three hops, the delay and the owner's block latency. Hop 768, delay 2304 and latency
  // 480 give 2304 + 2304 + 480 = 5088 samples.
  const auto three_hops = zirvo::checked_mul<std::size_t>(3, static_cast<std::size_t>(*h));
  const auto with_delay = three_hops ? zirvo::checked_add(*three_hops, *d) : std::nullopt;
  const auto capacity = with_delay ? zirvo::checked_add(*with_delay, block_latency) : std::nullopt;
  if (!capacity || *capacity > std::numeric_limits<std::size_t>::max() / 2 / sizeof(float)) {
    return ProcessorError::AudioConfigUnsupported;
  }
  // Built aside in a local, because its allocation can fail and the current ring must then
  // survive.
  std::optional<ring::FrameRing<float>> enrollment;
  if (enrollment_) {
    const auto samples = zirvo::checked_mul<std::uint64_t>(*h, frame_count_);
    if (!samples || *samples > std::numeric_limits<std::size_t>::max()) {
      return ProcessorError::AudioConfigUnsupported;
    }
    enrollment = ring::FrameRing<float>::create(static_cast<std::size_t>(*samples));
    if (!enrollment) return ProcessorError::AudioConfigUnsupported;
  }

  stft_ = VirtualRateStft(rate, model_rate_, model_fft_size_, model_window_size_, model_hop_,
                          WindowKind::Hann, symmetric_);
  const std::size_t hop = stft_.hop_size();
  // Kinds without a dry delay get the same capacity but a delay of 0.
  dry_delay_.resize(*capacity, no_dry_delay_ ? 0 : *d);
  hop_buffer_.assign(hop, 0.0f);
  scratch_.assign(hop, 0.0f);
  routing_.configure(rate, hop);
  if (energy_) energy_->configure(rate, hop);
  if (decision_) decision_->rescale(rate, hop);
  // Built anew from the model's own settings at each configuration, so nothing of an earlier rate
  // carries over.
  if (mixer_settings_) {
    mixer_.emplace(SmoothMixer::configure(*mixer_settings_, rate, hop));
  } else {
    mixer_.reset();
  }
  // This ring keeps its length and its reader, as its size counts model frames and bins; clearing
  // publishes an empty window, so values from before the change are not mixed with new ones.
  if (analysis_) analysis_->clear();
  if (noise_) noise_->configure(rate, hop);
  // The new ring has its own triple buffer. A reader taken from the old one does not see its
  // windows, so take_reader() must be called again.
  if (enrollment) enrollment_ = std::move(enrollment);
  return ProcessorResult::success();
}

void ModelPipeline::reset() noexcept {
  stft_.reset();
  if (energy_) {
    energy_->reset();
    // The detector's shared flag is cleared separately, so whoever holds it does not go on reading
    // speech from before the reset. Relaxed order is enough for a lone value that guards no other
    // data.
    energy_->shared()->speech_detected.store(false, std::memory_order_relaxed);
  }
  if (decision_) {
    decision_->reset();
    // The shared state is a variant: get_if gives null when another alternative is held, and the
    // pointer inside may itself be null, so both are tested.
    const auto* held =
        std::get_if<std::shared_ptr<qor_dsp::processors::vad::VadShared>>(&decision_->shared());
    if (held != nullptr && *held != nullptr) {
      const auto& shared = *held;
      shared->speech_detected.store(false, std::memory_order_relaxed);
      shared->raw_probability.store(0.0f, std::memory_order_relaxed);
    }
  }
  if (mixer_) mixer_->reset();
  routing_.reset();
  // Clearing also publishes, so the reader's next window has length 0 rather than old content.
  if (analysis_) analysis_->clear();
  if (enrollment_) enrollment_->clear();
  if (noise_) noise_->reset();
}

std::shared_ptr<qor_dsp::processors::vad::EnergyVadShared> ModelPipeline::energy_vad_shared()
    const {
  // Null when the model kind has no energy detector; callers must test for it.
  return energy_ ? energy_->shared() : nullptr;
}

std::shared_ptr<qor_dsp::processors::vad::VadShared> ModelPipeline::vad_shared() const {
  // Null also when the decision stage holds a different kind of shared state.
  if (!decision_) return nullptr;
  const auto* shared =
      std::get_if<std::shared_ptr<qor_dsp::processors::vad::VadShared>>(&decision_->shared());
  return shared ? *shared : nullptr;
}

}  // namespace qor_processor::model_pipeline
