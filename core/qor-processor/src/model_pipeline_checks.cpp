// What a model's metadata must satisfy before a pipeline is built from it. A model file is
// outside input: every value that would later stop the program, size a buffer beyond reach or
// feed NaN into a decision is refused here, so creation answers instead of configuration or
// the first hop stopping.

#include <cmath>
#include <limits>

#include "core/qor-dsp/src/real_fft.h"
#include "core/qor-processor/src/model_pipeline.h"
#include "zirvo/src/base/checked.h"

namespace qor_processor::model_pipeline {

namespace {

namespace md = qormodel::metadata;
using Kind = md::ModelKind;
using qor_dsp::Duration;

// Ranges of the voice-activity settings, as the context setters accept them.
constexpr float kMaxModelSensitivity = 1.0f;  // a probability threshold
constexpr float kMinEnergySensitivity = 1.0f;  // energy threshold 10^-1 ...
constexpr float kMaxEnergySensitivity = 15.0f;  // ... to 10^-15
constexpr Duration kMaxMinimumSpeech{1, 0};
// Smoothing and routing times: as long as an environment override may make them.
constexpr Duration kMaxSmoothingTime{static_cast<std::uint64_t>(kMaxOverrideSmoothingSeconds), 0};

bool within(float value, float low, float high) noexcept {
  return value >= low && value <= high;  // NaN fails
}

bool valid_duration(Duration d, Duration longest) noexcept {
  return d.nanoseconds < qor_dsp::kNanosPerSecond && d <= longest;
}

// The longest hold the 600-vote window carries at the model's rate and hop.
bool valid_hold(Duration hold, std::uint32_t rate, std::size_t hop) noexcept {
  return hold.nanoseconds < qor_dsp::kNanosPerSecond &&
         hold.as_seconds() <= qor_dsp::processors::vad::max_hold_seconds(rate, hop);
}

bool valid_vad(const md::VadConfig& vad, bool probability, const md::StftConfig& stft) noexcept {
  const bool sensitivity = probability
                               ? within(vad.sensitivity, 0.0f, kMaxModelSensitivity)
                               : within(vad.sensitivity, kMinEnergySensitivity, kMaxEnergySensitivity);
  return sensitivity && valid_duration(vad.minimum_speech_duration, kMaxMinimumSpeech) &&
         valid_hold(vad.speech_hold_duration, stft.sample_rate, static_cast<std::size_t>(stft.hop_size));
}

bool valid_smoothing(const md::DynamicOaConfig& mixer, const md::StftConfig& stft) noexcept {
  return valid_duration(mixer.smoothing_time, kMaxSmoothingTime) &&
         valid_duration(mixer.minimum_speech_duration, kMaxMinimumSpeech) &&
         valid_hold(mixer.speech_hold_duration, stft.sample_rate, static_cast<std::size_t>(stft.hop_size)) &&
         within(mixer.vad_threshold_low_clip, 0.0f, 1.0f) && within(mixer.vad_threshold_max, 0.0f, 1.0f) &&
         within(mixer.max_dry_wet, 0.0f, 1.0f) && within(mixer.routing_probability_threshold, 0.0f, 1.0f) &&
         valid_duration(mixer.routing_duration, kMaxSmoothingTime);
}

}  // namespace

std::optional<PipelineError> check_metadata(const md::ModelMetadata& metadata,
                                            const PipelineOptions& options) {
  const md::StftConfig stft = metadata.stft_config();
  const Kind kind = metadata.kind();

  if (stft.sample_rate == 0) return PipelineError::ZeroModelRate;
  if (stft.hop_size == 0 || stft.hop_size > stft.fft_size) return PipelineError::HopOutOfRange;
  if (stft.window_length > stft.fft_size) return PipelineError::WindowLongerThanFft;
  if (stft.fft_size > qor_dsp::fft::kMaxAllocationFreeLength) return PipelineError::FftTooLarge;

  // D = N - H + H x F at the model's rate, bounded in seconds; at any stream rate the delay
  // then stays within the same number of seconds, which a dry delay can hold.
  const std::uint64_t frame_delay =
      (kind == Kind::Enhancement || kind == Kind::TseEnhancement || kind == Kind::Vad)
          ? metadata.lookahead_frames()
          : 0;
  const auto lag = zirvo::checked_mul<std::uint64_t>(stft.hop_size, frame_delay);
  const auto delay = lag ? zirvo::checked_add<std::uint64_t>(stft.fft_size - stft.hop_size, *lag)
                         : std::nullopt;
  if (!delay || *delay > kMaxDelaySeconds * stft.sample_rate) return PipelineError::DelayTooLarge;

  if (kind == Kind::Vad) {
    if (!valid_vad(metadata.get<md::Vad>()->vad, true, stft)) return PipelineError::BadVadConfig;
  } else if (const auto vad = metadata.vad_config()) {
    if (!valid_vad(*vad, false, stft)) return PipelineError::BadVadConfig;
  }
  if (const auto mixer = metadata.dynamic_oa_config()) {
    if (!valid_smoothing(*mixer, stft)) return PipelineError::BadSmoothingConfig;
    if (!options.speech_probability) return PipelineError::SpeechProbabilityMissing;
  }

  if (kind == Kind::Analysis) {
    const std::uint64_t frames = options.frame_count.value_or(metadata.max_frames().value_or(0));
    const auto values = zirvo::checked_mul<std::uint64_t>(frames, stft.num_bins());
    if (!values || *values == 0 || *values > std::numeric_limits<std::size_t>::max()) {
      return PipelineError::FrameWindowUnusable;
    }
  }
  if (kind == Kind::Enrollment) {
    if (options.frame_count.value_or(metadata.enrollment_frames().value_or(0)) == 0) {
      return PipelineError::FrameWindowUnusable;
    }
  }
  return std::nullopt;
}

}  // namespace qor_processor::model_pipeline
