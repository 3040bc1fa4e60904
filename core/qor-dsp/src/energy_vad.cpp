#include "core/qor-dsp/src/energy_vad.h"

#include <cmath>
#include <limits>

#include "zirvo/src/base/fatal.h"

namespace qor_dsp::processors::vad {

namespace {

// The envelope falls from the open to the close threshold in 1/75 s.
constexpr float kEnvelopeFallSeconds = 0.013333334f;
constexpr float kPi = 3.1415927f;

// The envelope never rises above full scale. Its fall per sample is a few millionths: from a
// level in the hundreds it is below half a float step and the envelope would never fall again,
// and from any level far above full scale the fall would take minutes. A sample beyond full
// scale therefore holds the gate as long as a full-scale sample does.
constexpr float kFullScale = 1.0f;

// The level a sample gives the envelope: its magnitude up to full scale. A non-finite sample
// carries no level and yields NaN, which the gate skips.
float sample_level(float x) noexcept {
  const float m = std::fabs(x);
  if (std::isinf(m)) return std::numeric_limits<float>::quiet_NaN();
  return m > kFullScale ? kFullScale : m;
}

VadSettings settings_or_defaults(const std::optional<VadSettings>& settings) {
  // A model without voice-activity settings gets the record's defaults: sensitivity 6, no
  // minimum speech duration, a 30 ms hold.
  return settings.value_or(VadSettings{});
}

std::shared_ptr<EnergyVadShared> make_shared_record(const VadSettings& s, uint32_t rate,
                                                    size_t hop) {
  return std::make_shared<EnergyVadShared>(s.sensitivity, s.speech_hold_duration.as_seconds(),
                                           s.minimum_speech_duration.as_seconds(),
                                           max_hold_seconds(rate, hop));
}

}  // namespace

float energy_threshold(float sensitivity) noexcept { return std::pow(10.0f, -sensitivity); }

EnergyVad::EnergyVad(const std::optional<VadSettings>& settings, uint32_t model_rate,
                     size_t model_hop)
    : EnergyVad(settings_or_defaults(settings), model_rate, model_hop) {}

EnergyVad::EnergyVad(const VadSettings& s, uint32_t model_rate, size_t model_hop)
    : shared_(make_shared_record(s, model_rate, model_hop)),
      decision_(energy_threshold(s.sensitivity), s.speech_hold_duration.as_seconds(),
                s.minimum_speech_duration.as_seconds(), model_rate, model_hop, shared_) {}

void EnergyVad::clear_gate() noexcept { gate_ = GateState{}; }

void EnergyVad::configure(uint32_t rate, size_t hop) {
  clear_gate();
  rate_ = static_cast<float>(rate);
  sample_period_ = qor_dsp::duration_from_seconds_f64(1.0 / static_cast<double>(rate));
  release_step_ = 1.0f / (rate_ * release_time_.as_seconds());
  attack_step_ = 1.0f / (rate_ * attack_time_.as_seconds());
  envelope_decay_ = (open_threshold_ - close_threshold_) / (kEnvelopeFallSeconds * rate_);
  decision_.rescale(rate, hop);
  buffer_.assign(hop, 0.0f);
  last_energy_ = 0.0f;
}

void EnergyVad::refresh_settings() noexcept {
  decision_.apply_settings(shared_->speech_hold_duration.load(std::memory_order_relaxed),
                           shared_->minimum_speech_duration.load(std::memory_order_relaxed),
                           energy_threshold(shared_->sensitivity.load(std::memory_order_relaxed)));
}

bool EnergyVad::process_hop(std::span<const float> wet) noexcept {
  if (shared_->take_reset_request()) reset();
  zirvo::check(wet.size() == buffer_.size(),
               "energy detector hop and gate buffer differ in length");

  float energy = 0.0f;
  for (size_t i = 0; i < wet.size(); ++i) {
    float x = wet[i];
    const float m = sample_level(x);
    if (!gate_.active && m > open_threshold_) gate_.active = true;
    // A NaN or infinite sample neither opens the gate nor holds it: the envelope just decays.
    gate_.envelope = max_ignoring_nan(gate_.envelope - envelope_decay_, m);
    bool may_release = true;
    if (gate_.active && gate_.envelope < close_threshold_) {
      gate_.active = false;
      gate_.hold_timer = sample_period_;
    } else if (gate_.active) {
      gate_.gain_position = std::min(gate_.gain_position + attack_step_, 1.0f);
      may_release = false;
    } else {
      gate_.hold_timer = saturating_add(gate_.hold_timer, sample_period_);
    }
    if (may_release && gate_.hold_timer > hold_time_) {
      gate_.gain_position = std::max(gate_.gain_position - release_step_, 0.0f);
    }
    x = x * (1.0f - std::cos(kPi * gate_.gain_position)) * 0.5f;
    buffer_[i] = x;
    energy += x * x;
  }
  last_energy_ = energy;

  const bool speech = decision_.decide(energy);
  shared_->speech_detected.store(speech, std::memory_order_relaxed);
  return speech;
}

void EnergyVad::reset() noexcept {
  clear_gate();
  decision_.reset();
}

}  // namespace qor_dsp::processors::vad
