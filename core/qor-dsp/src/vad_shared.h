#pragma once
// Records shared between a voice-activity decision on the audio thread and the context handles
// that tune it and read its result from any other thread.
//
// Each field is one std::atomic, read and written whole with relaxed operations: the audio
// thread picks the values up at its next call and no ordering between fields is promised. The
// one request flag that the audio thread consumes is taken with an atomic exchange. The records
// are reference counted (std::shared_ptr), so a context keeps its record alive after the core
// that owned it is gone.

#include <atomic>

namespace qor_dsp::processors::vad {

// Settings and result of the energy detector that runs beside enhancement.
struct EnergyVadShared {
  EnergyVadShared(float sensitivity_value, float hold_seconds, float minimum_seconds,
                  float max_hold_seconds) noexcept
      : sensitivity(sensitivity_value), speech_hold_duration(hold_seconds),
        minimum_speech_duration(minimum_seconds), max_speech_hold_duration(max_hold_seconds) {}

  std::atomic<float> sensitivity;               // energy threshold is 10^(-sensitivity)
  std::atomic<float> speech_hold_duration;      // seconds
  std::atomic<float> minimum_speech_duration;   // seconds
  std::atomic<float> max_speech_hold_duration;  // seconds: 300 hops at the current rate
  std::atomic<bool> active{false};              // set once by context creation, never cleared
  std::atomic<bool> reset_requested{false};     // set by a context, taken by the detector
  std::atomic<bool> speech_detected{false};     // the detector's last decision

  // Reads and clears the reset request in one step, so a request made meanwhile is not lost.
  bool take_reset_request() noexcept {
    return reset_requested.exchange(false, std::memory_order_relaxed);
  }
};

// Settings and result of the decision of a dedicated voice-activity model.
struct VadShared {
  VadShared(float sensitivity_value, float hold_seconds, float minimum_seconds,
            float max_hold_seconds) noexcept
      : max_speech_hold_duration(max_hold_seconds), speech_hold_duration(hold_seconds),
        minimum_speech_duration(minimum_seconds), sensitivity(sensitivity_value) {}

  std::atomic<float> raw_probability{0.0f};     // the model's last speech probability
  std::atomic<float> max_speech_hold_duration;  // seconds: 300 hops at the current rate
  std::atomic<float> speech_hold_duration;      // seconds
  std::atomic<float> minimum_speech_duration;   // seconds
  std::atomic<float> sensitivity;               // probability threshold, 0 ... 1
  std::atomic<bool> speech_detected{false};
};

static_assert(std::atomic<float>::is_always_lock_free && std::atomic<bool>::is_always_lock_free,
              "shared fields must be lock-free: the audio thread never locks");

}  // namespace qor_dsp::processors::vad
