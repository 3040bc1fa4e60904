#pragma once
// The smooth mixer and the routing of enhancement models that report a speech probability.
//
// The smooth mixer mixes a share of the dry signal into the enhanced one and multiplies the
// result by a gain that follows the model's own speech decision (1 in speech, 0 outside it)
// through a one-pole ramp. The routing cross-fades from a conservative mix (half the effective
// level) to the smooth mixer's output once the model's probability has exceeded a threshold for
// more than a number of consecutive hops.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/qor-dsp/src/duration.h"
#include "core/qor-dsp/src/vad_processor.h"
#include "qormodel/src/container/metadata.h"

namespace qor_processor::model_pipeline {

using qor_dsp::Duration;

// The model's smoothing and routing settings: its DynamicOaConfig record as decoded.
using SmoothMixerSettings = qormodel::metadata::DynamicOaConfig;

inline constexpr char kLowClipVariable[] = "QOR_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP";
inline constexpr char kThresholdMaxVariable[] = "QOR_SMOOTH_MIXER_VAD_THRESHOLD_MAX";
inline constexpr char kMaxDryWetVariable[] = "QOR_SMOOTH_MIXER_MAX_DRY_WET";
inline constexpr char kSmoothingTimeVariable[] = "QOR_SMOOTH_MIXER_SMOOTHING_TIME";
inline constexpr char kDisableRoutingVariable[] = "QOR_DISABLE_SMART_MIXER_ROUTING";

// Longest smoothing time an override may set; longer values are ignored.
inline constexpr float kMaxOverrideSmoothingSeconds = 3600.0f;

// Values taken from the environment in place of the model's; absent ones keep the model's.
struct SmoothMixerOverrides {
  std::optional<float> vad_threshold_low_clip;
  std::optional<float> vad_threshold_max;
  std::optional<float> max_dry_wet;
  std::optional<Duration> smoothing_time;
};

// Reads the four override variables in order through `lookup` (name -> the value when it is set
// and valid UTF-8). A value that does not parse as a number, or is NaN, infinite, negative or
// beyond its range (1 for the two thresholds and the dry/wet share, one hour for the smoothing
// time) is ignored.
SmoothMixerOverrides parse_overrides(
    const std::function<std::optional<std::string>(const char*)>& lookup);

// parse_overrides over the process environment.
SmoothMixerOverrides read_overrides();

// The settings with the overrides applied.
SmoothMixerSettings apply_overrides(SmoothMixerSettings settings,
                                    const SmoothMixerOverrides& overrides) noexcept;

// round(value) as int32_t: NaN and negatives give 0, values beyond the int32_t range its
// largest value.
int32_t round_to_ramp(float samples) noexcept;

class SmoothMixer {
 public:
  // Built anew at every configuration, at the stream rate and hop, from the model's settings
  // with the overrides already applied.
  SmoothMixer(const SmoothMixerSettings& settings, uint32_t rate, size_t hop);

  // The configuration step: reads the environment overrides, then builds the mixer.
  static SmoothMixer configure(const SmoothMixerSettings& model_settings, uint32_t rate,
                               size_t hop);

  // Threshold, decision, gain target and ramp for one hop, then the dry/wet share and the gain
  // applied to `wet` in place. `level` is the enhancement level as set (bypass not applied).
  void process_hop(std::span<float> wet, std::span<const float> dry, float probability,
                   float level) noexcept;

  // Clears the decision history and the gain; the threshold stays.
  void reset() noexcept;

  float gain() const noexcept { return gain_; }
  float target() const noexcept { return target_; }
  float coefficient() const noexcept { return coefficient_; }
  int32_t countdown() const noexcept { return countdown_; }
  int32_t ramp() const noexcept { return ramp_; }
  float wet_share() const noexcept { return wet_share_; }
  float max_dry_wet() const noexcept { return max_dry_wet_; }
  float threshold_low_clip() const noexcept { return threshold_low_clip_; }
  float threshold_max() const noexcept { return threshold_max_; }
  const qor_dsp::processors::vad::VadProcessor& decision() const noexcept { return decision_; }

 private:
  qor_dsp::processors::vad::VadProcessor decision_;
  float gain_ = 0.0f;
  float target_ = 0.0f;
  float coefficient_ = 0.0f;
  int32_t countdown_ = 0;
  int32_t ramp_ = 0;
  float wet_share_ = 0.0f;
  float max_dry_wet_ = 0.0f;
  float threshold_low_clip_ = 0.0f;
  float threshold_max_ = 0.0f;
};

class MixerRouting {
 public:
  static constexpr float kDefaultProbabilityThreshold = 0.65f;
  static constexpr uint32_t kDefaultHopCount = 10;

  // At the pipeline's construction, at the model's rate and hop. `enabled` is false when the
  // routing is switched off (the disable variable), which routes the smooth mixer's output
  // from the first hop.
  MixerRouting(bool enabled, const std::optional<SmoothMixerSettings>& settings,
               uint32_t model_rate, size_t model_hop);

  // Recomputes the cross-fade for the stream rate, sizes the conservative mix buffer to `hop`
  // samples and returns to waiting.
  void configure(uint32_t rate, size_t hop);

  // Counts hops whose probability exceeds the threshold; the hop after `hop count` of them
  // starts the cross-fade.
  void observe(float probability) noexcept;

  // The conservative mix at half the effective level into the routing's buffer.
  void conservative_mix(std::span<const float> wet, std::span<const float> dry, float mix) noexcept;

  // Cross-fades from the conservative mix to `smooth` into `out`.
  void route(std::span<const float> smooth, std::span<float> out) noexcept;

  void reset() noexcept;

  bool enabled() const noexcept { return enabled_; }
  bool switched() const noexcept { return switched_; }
  float mix_position() const noexcept { return mix_position_; }
  float mix_target() const noexcept { return mix_target_; }
  int32_t ramp() const noexcept { return ramp_; }
  int32_t countdown() const noexcept { return countdown_; }
  uint32_t count() const noexcept { return count_; }
  uint32_t hop_count() const noexcept { return hop_count_; }
  float probability_threshold() const noexcept { return probability_threshold_; }

 private:
  void set_ramp(uint32_t rate) noexcept;

  float mix_position_ = 0.0f;
  float mix_target_ = 0.0f;
  float coefficient_ = 0.0f;
  int32_t countdown_ = 0;
  int32_t ramp_ = 0;
  uint32_t count_ = 0;
  float probability_threshold_ = kDefaultProbabilityThreshold;
  uint32_t hop_count_ = kDefaultHopCount;
  bool switched_ = false;
  bool enabled_ = true;
  std::vector<float> buffer_;
};

// The smooth path of one hop, in order: routing check, conservative mix, smooth mixer, routing
// cross-fade into `dry_out` (which holds the delayed dry hop on entry and the output on return).
// `wet` is the enhanced hop and is overwritten by the smooth mixer's output. The model must
// have given a probability ("Model should have a VAD output" otherwise).
void smooth_mix_hop(SmoothMixer& mixer, MixerRouting& routing, std::span<float> wet,
                    std::span<float> dry_out, std::optional<float> probability, float level,
                    float mix) noexcept;

}  // namespace qor_processor::model_pipeline
