// What a model's metadata must satisfy before a pipeline is built from it. A model file is
// outside input: every value that would later stop the program, size a buffer beyond reach or
// feed NaN or an infinity into a decision or a mix is refused here, so creation answers
// instead of configuration or the first hop stopping. Finite settings are taken as they are,
// those that weight audio in the mix within the mix bound.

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

// Smoothing and routing times: as long as an environment override may make them.
constexpr Duration kMaxSmoothingTime{static_cast<std::uint64_t>(kMaxOverrideSmoothingSeconds), 0};
// 2^64 seconds: the decision settings carry durations as f32 seconds and turn them back into
// durations of whole seconds and nanoseconds, which cannot hold this many seconds.
constexpr float kUnreachableSeconds = 18446744073709551616.0f;

// Values the pipeline uses as they are: any finite one works (a sensitivity or threshold
// outside the range a context setter accepts only moves a threshold). A value that weights
// audio in the mix must also lie within the mix bound.
bool finite(float value) noexcept { return std::isfinite(value); }

// A well-formed duration whose seconds the decision settings can carry. Longer minimum-speech
// runs or holds than the vote ring covers are taken as the decision stage takes them: the run
// is never reached, the window is capped.
bool reachable_duration(Duration d) noexcept {
  return d.nanoseconds < qor_dsp::kNanosPerSecond && d.as_seconds() < kUnreachableSeconds;
}

bool valid_duration(Duration d, Duration longest) noexcept {
  return d.nanoseconds < qor_dsp::kNanosPerSecond && d <= longest;
}

bool valid_vad(const md::VadConfig& vad) noexcept {
  return finite(vad.sensitivity) && reachable_duration(vad.minimum_speech_duration) &&
         reachable_duration(vad.speech_hold_duration);
}

bool valid_smoothing(const md::DynamicOaConfig& mixer) noexcept {
  return valid_duration(mixer.smoothing_time, kMaxSmoothingTime) &&
         reachable_duration(mixer.minimum_speech_duration) &&
         reachable_duration(mixer.speech_hold_duration) && finite(mixer.vad_threshold_low_clip) &&
         finite(mixer.vad_threshold_max) && within_mix_bound(mixer.max_dry_wet) &&
         finite(mixer.routing_probability_threshold) &&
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
  const auto delay =
      lag ? zirvo::checked_add<std::uint64_t>(stft.fft_size - stft.hop_size, *lag) : std::nullopt;
  if (!delay || *delay > kMaxDelaySeconds * stft.sample_rate) return PipelineError::DelayTooLarge;

  if (kind == Kind::Vad) {
    if (!valid_vad(metadata.get<md::Vad>()->vad)) return PipelineError::BadVadConfig;
  } else if (const auto vad = metadata.vad_config()) {
    if (!valid_vad(*vad)) return PipelineError::BadVadConfig;
  }
  if (const auto mixer = metadata.dynamic_oa_config()) {
    if (!valid_smoothing(*mixer)) return PipelineError::BadSmoothingConfig;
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
