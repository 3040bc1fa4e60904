#include "core/qor-dsp/src/duration.h"

#include <cmath>

#include "zirvo/src/base/checked.h"

namespace qor_dsp {

namespace {

// 2^64 exactly; every double at or above it is beyond the seconds field.
constexpr double kTwoTo64 = 18446744073709551616.0;

Duration from_seconds(double seconds) noexcept {
  if (!(seconds > 0.0)) return {};  // NaN, zero and negatives
  if (seconds >= kTwoTo64) return Duration::max();
  const double whole = std::floor(seconds);
  // For an f32 input the fraction is exact in f64; the product is rounded once.
  const double nanos = std::round((seconds - whole) * 1e9);
  Duration out{static_cast<uint64_t>(whole), 0};
  if (nanos >= 1e9) {
    if (out.seconds == std::numeric_limits<uint64_t>::max()) return Duration::max();
    out.seconds += 1;
  } else {
    out.nanoseconds = static_cast<uint32_t>(nanos);
  }
  return out;
}

}  // namespace

Duration Duration::from_seconds_f32(float seconds) noexcept {
  return from_seconds(static_cast<double>(seconds));
}

Duration Duration::from_seconds_f64(double seconds) noexcept { return from_seconds(seconds); }

Duration Duration::saturating_add(Duration other) const noexcept {
  // 64-bit sum: a record read from a file may carry a nanosecond field of 1e9 or more.
  const uint64_t nanos = uint64_t{nanoseconds} + uint64_t{other.nanoseconds};
  auto secs = zirvo::checked_add(seconds, other.seconds);
  if (secs) secs = zirvo::checked_add(*secs, nanos / kNanosPerSecond);
  if (!secs) return max();
  return {*secs, static_cast<uint32_t>(nanos % kNanosPerSecond)};
}

float round_half_away(float value) noexcept { return std::round(value); }

uint64_t round_to_count(float value) noexcept {
  return zirvo::saturating_cast<uint64_t>(round_half_away(value));
}

}  // namespace qor_dsp
