/*
 * Blends one hop of enhanced and dry audio and gates the blend by speech. In smooth_mix_hop the
 * model's probability drives both the routing counter and the mixer's decision; the mixer then
 * works in place on the wet hop, while the routing keeps its own blend in buffer_ and fades from
 * it to the mixer's output. Both ramps use a countdown in samples, a per-sample coefficient and an
 * exact landing on the target. MixerRouting::configure must size buffer_ to the hop first, since
 * the length checks compare against it.
 */
#include "core/qor-processor/src/smooth_mixer.h"

#include <cmath>
#include <limits>

#include "core/qor-processor/src/env_text.h"
#include "zirvo/src/base/checked.h"
#include "zirvo/src/base/fatal.h"

namespace qor_processor::model_pipeline {

namespace {

using qor_dsp::max_ignoring_nan;
using qor_dsp::processors::vad::VadProcessor;

// A valid override value: a number within [0, upper].
std::optional<float> bounded(const std::optional<std::string>& text, float upper) noexcept {
  if (!text) return std::nullopt;
  const auto value = env::parse_f32(*text);
  if (!value || !(*value >= 0.0f && *value <= upper)) return std::nullopt;  // NaN fails too
  return value;
}

// powf(0.01, 1 / ramp): the per-sample factor that leaves 1 % of the distance after `ramp`.
float ramp_coefficient(int32_t ramp) noexcept {
  // A ramp of 2 gives 0.1, since 0.1 * 0.1 leaves 1 %. A ramp of 0 divides to infinity and gives
  // 0, which goes unused because the countdown then starts at 0.
  return std::pow(0.01f, 1.0f / static_cast<float>(ramp));
}

// Equals the threshold process_hop sets at level 1, where the square root drops out.
float initial_threshold(const SmoothMixerSettings& s) noexcept {
  return max_ignoring_nan(s.vad_threshold_max, s.vad_threshold_low_clip);
}

}  // namespace

SmoothMixerOverrides parse_overrides(
    const std::function<std::optional<std::string>(const char*)>& lookup) {
  SmoothMixerOverrides out;
  out.vad_threshold_low_clip = bounded(lookup(kLowClipVariable), 1.0f);
  out.vad_threshold_max = bounded(lookup(kThresholdMaxVariable), 1.0f);
  out.max_dry_wet = bounded(lookup(kMaxDryWetVariable), 1.0f);
  if (auto seconds = bounded(lookup(kSmoothingTimeVariable), kMaxOverrideSmoothingSeconds)) {
    out.smoothing_time = qor_dsp::duration_from_seconds_f32(*seconds);
  }
  return out;
}

SmoothMixerOverrides read_overrides() { return parse_overrides(env::read_text); }

SmoothMixerSettings apply_overrides(SmoothMixerSettings settings,
                                    const SmoothMixerOverrides& overrides) noexcept {
  if (overrides.vad_threshold_low_clip)
    settings.vad_threshold_low_clip = *overrides.vad_threshold_low_clip;
  if (overrides.vad_threshold_max) settings.vad_threshold_max = *overrides.vad_threshold_max;
  if (overrides.max_dry_wet) settings.max_dry_wet = *overrides.max_dry_wet;
  if (overrides.smoothing_time) settings.smoothing_time = *overrides.smoothing_time;
  return settings;
}

int32_t round_to_ramp(float samples) noexcept {
  const float rounded = qor_dsp::round_half_away(samples);
  // Written as a negation so that NaN also returns here; casting NaN to an integer is undefined.
  if (!(rounded > 0.0f)) return 0;
  // 2^31 as float is exact; everything at or above it is beyond the int32_t range.
  if (rounded >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(rounded);
}

SmoothMixer::SmoothMixer(const SmoothMixerSettings& s, uint32_t rate, size_t hop)
    : decision_(initial_threshold(s), s.speech_hold_duration.as_seconds(),
                s.minimum_speech_duration.as_seconds(), rate, hop),
      ramp_(round_to_ramp(s.smoothing_time.as_seconds() * static_cast<float>(rate))),
      wet_share_(s.max_dry_wet), max_dry_wet_(s.max_dry_wet),
      threshold_low_clip_(s.vad_threshold_low_clip), threshold_max_(s.vad_threshold_max) {
  // Set in the body because coefficient_ is declared before ramp_, so an initializer would run
  // before ramp_ has its value.
  coefficient_ = ramp_coefficient(ramp_);
}

SmoothMixer SmoothMixer::configure(const SmoothMixerSettings& model_settings, uint32_t rate,
                                   size_t hop) {
  return SmoothMixer(apply_overrides(model_settings, read_overrides()), rate, hop);
}

void SmoothMixer::process_hop(std::span<float> wet, std::span<const float> dry, float probability,
                              float level) noexcept {
  zirvo::check(wet.size() == dry.size(), "dry and wet slices must have the same length");
  wet_share_ = level * max_dry_wet_;
  // Set before decide() so that this hop is judged by it. With a maximum of 0.8 and a low clip of
  // 0.5, level 0.81 gives 0.72, while level 0.25 gives 0.5 instead of 0.4.
  decision_.set_threshold(max_ignoring_nan(std::sqrt(level) * threshold_max_, threshold_low_clip_));
  const bool speech = decision_.decide(probability);
  target_ = speech ? 1.0f : 0.0f;
  // Restarts on every hop, even when the target is unchanged. A ramp longer than the hop therefore
  // never counts down to 0, and the gain only approaches its target.
  countdown_ = ramp_;
  // A ramp of no samples would never move the gain: it goes to its target at once instead.
  if (ramp_ == 0) gain_ = target_;

  const float share = wet_share_;
  for (size_t i = 0; i < wet.size(); ++i) wet[i] = wet[i] * share + dry[i] * (1.0f - share);

  for (size_t i = 0; i < wet.size(); ++i) {
    if (countdown_ > 0) {
      --countdown_;
      // The last step lands exactly on the target, where the formula alone would leave 1 % of the
      // distance. With a ramp of 2, a gain going from 0 to 1 is 0.9 and then 1.
      gain_ = countdown_ == 0 ? target_ : gain_ * coefficient_ + (1.0f - coefficient_) * target_;
    }
    wet[i] = wet[i] * gain_;
  }
}

void SmoothMixer::reset() noexcept {
  decision_.reset();
  gain_ = 0.0f;
  target_ = 0.0f;
  countdown_ = 0;
}

MixerRouting::MixerRouting(bool enabled, const std::optional<SmoothMixerSettings>& settings,
                           uint32_t model_rate, size_t model_hop)
    : enabled_(enabled) {
  if (settings) {
    probability_threshold_ = settings->routing_probability_threshold;
    const float hops = settings->routing_duration.as_seconds() * static_cast<float>(model_rate) /
                       static_cast<float>(model_hop);
    // With 0.1 s at 48000 Hz and hops of 480 samples this is 10; observe() needs more than that,
    // so the eleventh hop in a row switches.
    hop_count_ = zirvo::saturating_cast<uint32_t>(qor_dsp::round_half_away(hops));
  }
  set_ramp(model_rate);
  reset();
}

void MixerRouting::set_ramp(uint32_t rate) noexcept {
  ramp_ = round_to_ramp(0.03f * static_cast<float>(rate));
  coefficient_ = ramp_coefficient(ramp_);
}

void MixerRouting::configure(uint32_t rate, size_t hop) {
  set_ramp(rate);
  buffer_.assign(hop, 0.0f);
  reset();
}

void MixerRouting::reset() noexcept {
  // Position and target agree and the countdown is 0, so route() holds a fixed share until
  // observe() starts a fade.
  mix_position_ = mix_target_ = enabled_ ? 0.0f : 1.0f;
  countdown_ = 0;
  count_ = 0;
  switched_ = false;
}

void MixerRouting::observe(float probability) noexcept {
  // The switch is one-way: later quiet hops do not undo it, only reset() does.
  if (!enabled_ || switched_) return;
  // A NaN probability also breaks the run.
  if (!(probability > probability_threshold_)) {
    count_ = 0;
    return;
  }
  if (count_ != std::numeric_limits<uint32_t>::max()) ++count_;
  if (count_ > hop_count_) {
    switched_ = true;
    mix_target_ = 1.0f;
    countdown_ = ramp_;
    if (ramp_ == 0) mix_position_ = mix_target_;
  }
}

void MixerRouting::conservative_mix(std::span<const float> wet, std::span<const float> dry,
                                    float mix) noexcept {
  zirvo::check(wet.size() == buffer_.size() && dry.size() == buffer_.size(),
               "dry and wet slices must have the same length");
  // An effective level of 0.8 gives 0.4 wet and 0.6 dry.
  const float half = mix / 2.0f;
  for (size_t i = 0; i < buffer_.size(); ++i) buffer_[i] = wet[i] * half + dry[i] * (1.0f - half);
}

void MixerRouting::route(std::span<const float> smooth, std::span<float> out) noexcept {
  zirvo::check(smooth.size() == buffer_.size() && out.size() == buffer_.size(),
               "dry and wet slices must have the same length");
  for (size_t i = 0; i < out.size(); ++i) {
    if (countdown_ > 0) {
      --countdown_;
      mix_position_ = countdown_ == 0
                          ? mix_target_
                          : mix_position_ * coefficient_ + (1.0f - coefficient_) * mix_target_;
    }
    out[i] = buffer_[i] * (1.0f - mix_position_) + smooth[i] * mix_position_;
  }
}

void smooth_mix_hop(SmoothMixer& mixer, MixerRouting& routing, std::span<float> wet,
                    std::span<float> dry_out, std::optional<float> probability, float level,
                    float mix) noexcept {
  if (!probability) zirvo::fatal("Model should have a VAD output");
  routing.observe(*probability);
  // Must run before process_hop, which overwrites wet, and before route, which overwrites dry_out.
  routing.conservative_mix(wet, dry_out, mix);
  mixer.process_hop(wet, dry_out, *probability, level);
  routing.route(wet, dry_out);
}

}  // namespace qor_processor::model_pipeline
