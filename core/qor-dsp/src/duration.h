#pragma once
// Durations and the numeric conversions of the voice-activity settings.
//
// A duration is the model file's record: whole seconds plus nanoseconds. Every conversion here
// is total: values that come from a model file, a context setter or the environment may be
// negative, NaN, infinite or huge, and they saturate instead of stopping the process.

#include <cstdint>
#include <limits>

#include "zirvo/src/base/duration.h"

namespace qor_dsp {

using zirvo::Duration;
using zirvo::kNanosPerSecond;

// The largest duration.
constexpr Duration max_duration() noexcept {
  return {std::numeric_limits<uint64_t>::max(), kNanosPerSecond - 1};
}

// Whole nanoseconds to a normalised duration.
constexpr Duration duration_from_nanos(uint64_t nanos) noexcept {
  return {nanos / kNanosPerSecond, static_cast<uint32_t>(nanos % kNanosPerSecond)};
}

// float seconds to whole nanoseconds, rounded to the nearest one. Negative values and NaN give
// zero, values beyond the largest duration give the largest duration.
Duration duration_from_seconds_f32(float seconds) noexcept;
// double seconds, same rules (the sample period 1/rate is formed in double).
Duration duration_from_seconds_f64(double seconds) noexcept;

// Sum that stops at the largest duration instead of wrapping.
Duration saturating_add(Duration a, Duration b) noexcept;

// Rounds half away from zero in float (2.5 -> 3, -2.5 -> -3); NaN and infinities stay as they are.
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

// float seconds through whole nanoseconds and back (seconds + nanoseconds / 1e9 in float), as the
// decision settings take them.
inline float seconds_through_nanos(float seconds) noexcept {
  return duration_from_seconds_f32(seconds).as_seconds();
}

}  // namespace qor_dsp
