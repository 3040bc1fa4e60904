#pragma once
// The energy voice-activity detector that runs beside enhancement.
//
// At every enhanced hop it passes a copy of the hop through a noise gate with a peak envelope
// (open above -35 dBFS, close below -40 dBFS, 6 ms attack, 0.1 s hold, 0.4 s release on a
// raised-cosine gain), sums the squares of the gated copy and feeds that energy to a decision
// stage whose threshold is 10^(-sensitivity). The audio itself is never changed. The decision is
// published in the shared record that energy-VAD contexts read. The envelope takes a sample's
// magnitude up to full scale (1.0) and skips NaN and infinite samples, so it falls again after
// any sample.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/qor-dsp/src/duration.h"
#include "core/qor-dsp/src/vad_processor.h"
#include "core/qor-dsp/src/vad_shared.h"

namespace qor_dsp::processors::vad {

// 10^(-sensitivity) in single precision.
float energy_threshold(float sensitivity) noexcept;

class EnergyVad {
 public:
  // Gate state, exposed for inspection.
  struct GateState {
    float gain_position = 0.0f;  // u, 0 ... 1, on the raised-cosine curve
    float envelope = 0.0f;       // peak envelope
    bool active = false;         // open: seen above the open threshold, envelope not yet low
    Duration hold_timer;         // time since the gate started closing
  };

  // Settings from the model (defaults when absent), at the model's own rate and hop.
  EnergyVad(const std::optional<VadSettings>& settings, uint32_t model_rate, size_t model_hop);
  EnergyVad(const VadSettings& settings, uint32_t model_rate, size_t model_hop);

  // Recomputes the rate-dependent constants for the stream, resizes the gate buffer to `hop`
  // samples and resets the gate and the decision (which publishes the new longest hold).
  void configure(uint32_t rate, size_t hop);

  // Reads the context-written settings from the shared record into the decision stage:
  // hold, minimum speech and threshold 10^(-sensitivity).
  void refresh_settings() noexcept;

  // One decision for an enhanced hop of exactly the configured hop length; the hop is read
  // only. Returns the decision (the caller counts the hop's samples as speech when true) and
  // publishes it to the shared record.
  bool process_hop(std::span<const float> wet) noexcept;

  // Clears the gate state and the decision history (not the published decision).
  void reset() noexcept;

  const std::shared_ptr<EnergyVadShared>& shared() const noexcept { return shared_; }
  const VadProcessor& decision() const noexcept { return decision_; }
  const GateState& gate() const noexcept { return gate_; }
  // The gated copy of the last hop.
  std::span<const float> gated() const noexcept { return buffer_; }
  // Sum of squares of the gated copy of the last hop.
  float last_energy() const noexcept { return last_energy_; }
  float attack_step() const noexcept { return attack_step_; }
  float release_step() const noexcept { return release_step_; }
  float envelope_decay() const noexcept { return envelope_decay_; }
  Duration sample_period() const noexcept { return sample_period_; }

 private:
  void clear_gate() noexcept;

  Duration release_time_{0, 400'000'000};
  Duration attack_time_{0, 6'000'000};
  Duration hold_time_{0, 100'000'000};
  Duration sample_period_{0, 20'833};
  float open_threshold_ = 0.017782794f;  // -35 dBFS
  float close_threshold_ = 0.01f;        // -40 dBFS
  float rate_ = 48000.0f;
  float release_step_ = 5.2083335e-5f;
  float attack_step_ = 0.0034722222f;
  float envelope_decay_ = 1.2160616e-5f;
  GateState gate_;
  float last_energy_ = 0.0f;
  std::vector<float> buffer_;
  std::shared_ptr<EnergyVadShared> shared_;
  VadProcessor decision_;
};

}  // namespace qor_dsp::processors::vad
