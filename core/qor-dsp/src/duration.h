#pragma once
// Durations and the numeric conversions of the voice-activity settings.
//
// A duration is whole seconds plus nanoseconds, as the model file stores it. Every conversion
// here is total: values that come from a model file, a context setter or the environment may be
// negative, NaN, infinite or huge, and they saturate instead of stopping the process.

#include <compare>
#include <cstdint>
#include <limits>

namespace qor_dsp {

struct Duration {
  static constexpr uint32_t kNanosPerSecond = 1'000'000'000;

  uint64_t seconds = 0;
  uint32_t nanoseconds = 0;  // below kNanosPerSecond

  static constexpr Duration max() noexcept {
    return {std::numeric_limits<uint64_t>::max(), kNanosPerSecond - 1};
  }
  static constexpr Duration from_nanos(uint64_t nanos) noexcept {
    return {nanos / kNanosPerSecond, static_cast<uint32_t>(nanos % kNanosPerSecond)};
  }

  // f32 seconds to whole nanoseconds, rounded to the nearest one. Negative values and NaN give
  // zero, values beyond the largest duration give the largest duration.
  static Duration from_seconds_f32(float seconds) noexcept;
  // f64 seconds, same rules (the sample period 1/rate is formed in f64).
  static Duration from_seconds_f64(double seconds) noexcept;

  // seconds + nanoseconds / 1e9, in f32 arithmetic.
  float as_seconds_f32() const noexcept {
    return static_cast<float>(seconds) + static_cast<float>(nanoseconds) / 1e9f;
  }

  // Sum that stops at the largest duration instead of wrapping.
  Duration saturating_add(Duration other) const noexcept;

  friend constexpr bool operator==(Duration, Duration) noexcept = default;
  friend constexpr auto operator<=>(Duration a, Duration b) noexcept {
    if (a.seconds != b.seconds) return a.seconds <=> b.seconds;
    return a.nanoseconds <=> b.nanoseconds;
  }
};

// Rounds half away from zero in f32 (2.5 -> 3, -2.5 -> -3); NaN and infinities stay as they are.
float round_half_away(float value) noexcept;

// Rounds half away from zero, then converts to a count: negative values and NaN give 0, values
// beyond the 64-bit range give the largest count.
uint64_t round_to_count(float value) noexcept;

// max(a, b) where a NaN operand is ignored (NaN only when both are NaN).
inline float max_ignoring_nan(float a, float b) noexcept {
  if (a != a) return b;
  if (b != b) return a;
  return a > b ? a : b;
}

// f32 seconds through whole nanoseconds and back, as the decision settings take them.
inline float seconds_through_nanos(float seconds) noexcept {
  return Duration::from_seconds_f32(seconds).as_seconds_f32();
}

}  // namespace qor_dsp
