/*
 * Turns the counters of one processing call into a usage record for the exporter. The call's wall
 * time and its real-time verdict are computed once and go into two candidates: the call alone, and
 * the call folded into the last published record. The writer then publishes whichever fits,
 * depending on whether the reader has taken that last record. Everything here works on values
 * passed in or on the stack; the only state carried between calls is the writer's.
 */
#include "core/qor-sdk-telemetry/src/updater.h"

#include <algorithm>
#include <limits>

#include "zirvo/src/base/fatal.h"

namespace qor_sdk_telemetry::updater {

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// A reader that never takes lets the sums grow for the life of the session; saturating keeps a
// pathological count at its ceiling instead of wrapping to a small number.
std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  // Comparing against the remaining room avoids a sum that could itself wrap: with b = 1 and a at
  // the ceiling, a exceeds kU64Max - 1 and the ceiling is returned.
  return a > kU64Max - b ? kU64Max : a + b;
}

}  // namespace

std::uint64_t elapsed_ns(MonotonicClock::time_point start,
                         MonotonicClock::time_point now) noexcept {
  if (now <= start) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start).count();
  return ns <= 0 ? 0 : static_cast<std::uint64_t>(ns);
}

std::uint64_t realtime_violation(std::uint64_t sample_rate, std::uint64_t block_size,
                                 std::uint64_t elapsed) noexcept {
  if (sample_rate == 0) return 0;
  // 128 bits hold any block size times 10^9 exactly.
  const unsigned __int128 budget =
      static_cast<unsigned __int128>(block_size) * 1'000'000'000u / sample_rate;
  // 480 samples at 48000 Hz give 10,000,000 ns: a call of exactly that length is on time, one
  // nanosecond more counts as a violation.
  return budget < elapsed ? 1 : 0;
}

UserMetricsState standalone_state(const CallMetrics& call, std::uint64_t elapsed,
                                  std::uint64_t violation) noexcept {
  UserMetricsState s;
  s.calls = call.calls;
  s.speech_ms = call.speech_ms;
  s.input_clipped_samples = call.input_clipped_samples;
  s.output_clipped_samples = call.output_clipped_samples;
  s.signal_power_sum = call.signal_power_sum;
  s.noise_power_sum = call.noise_power_sum;
  s.duration_sum_ns = elapsed;
  s.duration_max_ns = elapsed;
  s.realtime_violations = violation;
  s.processed_ms = call.processed_ms;
  s.not_processed_ms = call.not_processed_ms;
  s.vad_active = call.vad_active;
  s.sample_rate = call.sample_rate;
  s.block_size = call.block_size;
  s.output_delay = call.output_delay;
  s.enhancement_level = call.enhancement_level;
  s.bypass = call.bypass;
  return s;
}

UserMetricsState merged_state(const UserMetricsState& previous, const CallMetrics& call,
                              std::uint64_t elapsed, std::uint64_t violation) noexcept {
  // Starting from this call's own record supplies every latest field, so only sums and the maximum
  // are overwritten below. speech_ms, processed_ms and not_processed_ms are already running
  // totals; adding them would count the same audio twice.
  UserMetricsState s = standalone_state(call, elapsed, violation);
  s.calls = add(previous.calls, call.calls);
  s.input_clipped_samples = add(previous.input_clipped_samples, call.input_clipped_samples);
  s.output_clipped_samples = add(previous.output_clipped_samples, call.output_clipped_samples);
  s.signal_power_sum = previous.signal_power_sum + call.signal_power_sum;
  s.noise_power_sum = previous.noise_power_sum + call.noise_power_sum;
  s.duration_sum_ns = add(previous.duration_sum_ns, elapsed);
  s.duration_max_ns = std::max(previous.duration_max_ns, elapsed);
  s.realtime_violations = add(previous.realtime_violations, violation);
  return s;
}

void MetricsUpdater::update(const CallMetrics& call, UsageWriter* writer) noexcept {
  if (writer == nullptr) return;
  update_at(call, writer, MonotonicClock::now());
}

void MetricsUpdater::update_at(const CallMetrics& call, UsageWriter* writer,
                               MonotonicClock::time_point now) noexcept {
  if (writer == nullptr) return;
  // Must come before the dereference below, as start is empty for sessions that do not export.
  zirvo::check(call.start.has_value(), "Call metrics of an exporting session need a start time");
  const std::uint64_t elapsed = elapsed_ns(*call.start, now);
  const std::uint64_t violation = realtime_violation(call.sample_rate, call.block_size, elapsed);
  const UserMetricsState standalone = standalone_state(call, elapsed, violation);
  // With 3 calls published and not yet taken, merged holds 4 and standalone 1. The choice is left
  // to the writer because the reader may take the record at any moment until the publication.
  const UserMetricsState merged = merged_state(writer->last(), call, elapsed, violation);
  writer->publish_merged(standalone, merged);
}

}  // namespace qor_sdk_telemetry::updater
