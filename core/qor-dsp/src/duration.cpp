#include "core/qor-dsp/src/duration.h"

#include <cmath>

#include "zirvo/src/base/checked.h"

namespace qor_dsp {

namespace {

// 2^64 exactly; every double at or above it is beyond the seconds field.
constexpr double kTwoTo64 = 18446744073709551616.0;

Duration from_seconds(double seconds) noexcept {
  if (!(seconds > 0.0)) return {};  // NaN, zero and negatives
  if (seconds >= kTwoTo64) return max_duration();
  const double whole = std::floor(seconds);
  // For a float input the fraction is exact in double; the product is rounded once.
  const double nanos = std::round((seconds - whole) * 1e9);
  Duration out{static_cast<uint64_t>(whole), 0};
  if (nanos >= 1e9) {
    if (out.seconds == std::numeric_limits<uint64_t>::max()) return max_duration();
    out.seconds += 1;
  } else {
    out.nanoseconds = static_cast<uint32_t>(nanos);
  }
  return out;
}

}  // namespace

Duration duration_from_seconds_f32(float seconds) noexcept {
  return from_seconds(static_cast<double>(seconds));
}

Duration duration_from_seconds_f64(double seconds) noexcept { return from_seconds(seconds); }

Duration saturating_add(Duration a, Duration b) noexcept {
  // 64-bit sum: a record built elsewhere may carry a nanosecond field of 1e9 or more.
  const uint64_t nanos = uint64_t{a.nanoseconds} + uint64_t{b.nanoseconds};
  auto secs = zirvo::checked_add(a.seconds, b.seconds);
  if (secs) secs = zirvo::checked_add(*secs, nanos / kNanosPerSecond);
  if (!secs) return max_duration();
  return {*secs, static_cast<uint32_t>(nanos % kNanosPerSecond)};
}

float round_half_away(float value) noexcept { return std::round(value); }

uint64_t round_to_count(float value) noexcept {
  return zirvo::saturating_cast<uint64_t>(round_half_away(value));
}

}  // namespace qor_dsp
