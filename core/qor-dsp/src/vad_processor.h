#pragma once
// The voice-activity decision stage: one score per hop in, a stable speech / no-speech decision
// out.
//
// A score strictly above the threshold is a "yes" vote. Speech starts once a run of consecutive
// yes votes reaches the minimum run; after the score falls to or below the threshold, speech
// holds as long as at least `majority` of the last `window` votes were yes. The durations are set
// in seconds and kept as hop counts at the stream rate and hop.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "core/qor-dsp/src/duration.h"
#include "core/qor-dsp/src/vad_shared.h"
#include "qormodel/src/container/metadata.h"

namespace qor_dsp::processors::vad {

inline constexpr size_t kMaxVotes = 600;

// The settings a model carries for a voice-activity decision: its VadConfig record as decoded.
// For an enhancement model's energy detector the sensitivity is the exponent of the energy
// threshold, for a dedicated voice-activity model it is the probability threshold itself.
using VadSettings = qormodel::metadata::VadConfig;

// Longest hold the vote ring can carry: (600 * hop / 2) / rate seconds.
float max_hold_seconds(uint32_t rate, size_t hop) noexcept;

// Window of votes for a hold: min(2 * round(hold * rate / hop), 600). The seconds go through
// whole nanoseconds first.
size_t window_for_hold(float hold_seconds, uint32_t rate, size_t hop) noexcept;

// Minimum run for a minimum speech duration: round(minimum * rate / hop), saturating.
uint64_t run_for_minimum(float minimum_seconds, uint32_t rate, size_t hop) noexcept;

// max(1, window / 2).
inline uint64_t majority_for_window(size_t window) noexcept {
  return window / 2 > 0 ? window / 2 : 1;
}

class VadProcessor {
 public:
  // The record whose max_speech_hold_duration this instance keeps current and whose published
  // decision it clears on rescaling; none for the smooth mixer's instance.
  using SharedRecord =
      std::variant<std::monostate, std::shared_ptr<EnergyVadShared>, std::shared_ptr<VadShared>>;

  VadProcessor(float threshold, float hold_seconds, float minimum_seconds, uint32_t rate,
               size_t hop, SharedRecord shared = {}) noexcept;

  // One hop's score; returns the new decision. NaN is never above the threshold.
  bool decide(float score) noexcept;

  // Sets window and majority from a hold in seconds; returns true when the window changed.
  bool set_hold(float hold_seconds) noexcept;
  // Sets the minimum run from a duration in seconds.
  void set_minimum_speech(float minimum_seconds) noexcept;
  // Replaces the threshold only beyond a relative change of 2^-18; a replacement clears the
  // history. Returns true when it replaced the threshold.
  bool set_threshold(float threshold) noexcept;

  // The refresh at the start of a processing call: hold (a changed window clears the
  // history), minimum speech, then threshold.
  void apply_settings(float hold_seconds, float minimum_seconds, float threshold) noexcept;

  // Keeps the durations in seconds across a change of stream rate or hop, clears the history
  // and publishes the new longest hold to the shared record.
  void rescale(uint32_t rate, size_t hop) noexcept;

  // Clears the history (run, decision, votes, position); the settings stay.
  void reset() noexcept;

  bool speech() const noexcept { return speech_; }
  size_t window() const noexcept { return window_; }
  uint64_t majority() const noexcept { return majority_; }
  uint64_t minimum_run() const noexcept { return minimum_run_; }
  uint64_t run() const noexcept { return run_; }
  float threshold() const noexcept { return threshold_; }
  uint32_t rate() const noexcept { return rate_; }
  size_t hop() const noexcept { return hop_; }
  const SharedRecord& shared() const noexcept { return shared_; }

 private:
  void set_window(size_t window) noexcept;

  std::array<uint8_t, kMaxVotes> votes_{};
  size_t position_ = 0;
  size_t window_ = 0;
  uint64_t minimum_run_ = 0;
  uint64_t majority_ = 1;
  uint64_t run_ = 0;
  size_t hop_ = 0;
  float threshold_ = 0.0f;
  uint32_t rate_ = 0;
  bool speech_ = false;
  SharedRecord shared_;
};

// The model decision of a dedicated voice-activity model, built at the model's own rate and hop,
// with its shared record (threshold = the sensitivity).
VadProcessor make_model_decision(const VadSettings& settings, uint32_t model_rate,
                                 size_t model_hop);

}  // namespace qor_dsp::processors::vad
