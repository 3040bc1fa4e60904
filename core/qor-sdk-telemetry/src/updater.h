#pragma once
// The counters one processing call hands to its telemetry session, the usage-metrics record
// published for the exporter, and the update that folds one into the other on the audio
// thread.
//
// The update runs as the last step of a processing call: it reads the monotonic clock once,
// builds two candidate records on the stack and publishes one of them through the session's
// triple buffer. It never allocates, locks or waits for the telemetry thread.

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/qor-sdk-telemetry/src/triple_buffer.h"

namespace qor_sdk_telemetry::updater {

using MonotonicClock = std::chrono::steady_clock;

// The counters of one processing call. The fields marked "export only" are filled only when
// the session exports metrics; the others always.
struct CallMetrics {
  std::optional<MonotonicClock::time_point> start;  // export only: clock at the call's start
  std::uint64_t processed_ms = 0;            // total audio run through the model since creation
  std::uint64_t not_processed_ms = 0;        // total audio that only passed the delay line
  bool vad_active = false;                   // the call made a voice-activity decision
  std::uint64_t calls = 0;                   // export only: 1 for a process call
  std::uint64_t speech_ms = 0;               // export only: total audio judged as speech
  std::uint64_t input_clipped_samples = 0;   // export only: this call's
  std::uint64_t output_clipped_samples = 0;  // export only: this call's
  double signal_power_sum = 0.0;             // export only: this call's enhanced energy
  double noise_power_sum = 0.0;              // export only: this call's removed energy
  std::uint64_t sample_rate = 0;             // export only, Hz; 0 for records without a budget
  std::uint64_t block_size = 0;              // export only, samples
  std::uint64_t output_delay = 0;            // export only, samples
  float enhancement_level = 0.0f;            // export only: as set, not scaled, bypass not applied
  bool bypass = false;                       // export only
  float snr_speech_threshold = 0.0f;         // the session's threshold, for this call's sums
};

// What the exporter reads: every call since its previous take folded into one record. The
// sums and the maximum cover exactly those calls; the other fields show the state after the
// last of them. All zero initially.
struct UserMetricsState {
  std::uint64_t calls = 0;                   // sum
  std::uint64_t speech_ms = 0;               // latest
  std::uint64_t input_clipped_samples = 0;   // sum
  std::uint64_t output_clipped_samples = 0;  // sum
  double signal_power_sum = 0.0;             // sum
  double noise_power_sum = 0.0;              // sum
  std::uint64_t duration_sum_ns = 0;         // sum of the calls' wall times
  std::uint64_t duration_max_ns = 0;         // maximum of the calls' wall times
  std::uint64_t realtime_violations = 0;     // sum
  std::uint64_t processed_ms = 0;            // latest
  std::uint64_t not_processed_ms = 0;        // latest
  bool vad_active = false;                   // latest
  std::uint64_t sample_rate = 0;             // latest
  std::uint64_t block_size = 0;              // latest
  std::uint64_t output_delay = 0;            // latest
  float enhancement_level = 0.0f;            // latest
  bool bypass = false;                       // latest

  friend bool operator==(const UserMetricsState&, const UserMetricsState&) = default;
};

using UsageBuffer = triple_buffer::TripleBuffer<UserMetricsState>;
using UsageWriter = UsageBuffer::Writer;
using UsageReader = UsageBuffer::Reader;

// Wall time of a call in nanoseconds; 0 when `now` lies before `start`.
std::uint64_t elapsed_ns(MonotonicClock::time_point start, MonotonicClock::time_point now) noexcept;

// 1 when the call took longer than its configured block lasts, else 0. A record without a
// sample rate has no budget and never counts.
std::uint64_t realtime_violation(std::uint64_t sample_rate, std::uint64_t block_size,
                                 std::uint64_t elapsed) noexcept;

// The record of this call alone.
UserMetricsState standalone_state(const CallMetrics& call, std::uint64_t elapsed,
                                  std::uint64_t violation) noexcept;

// `previous` (not taken by the reader yet) with this call folded in: sums added, the maximum
// kept, the latest fields from this call.
UserMetricsState merged_state(const UserMetricsState& previous, const CallMetrics& call,
                              std::uint64_t elapsed, std::uint64_t violation) noexcept;

struct MetricsUpdater {
  // Publishes `call` through `writer`; does nothing without a writer (the session does not
  // export). Audio thread: one clock read, no allocation, no lock.
  static void update(const CallMetrics& call, UsageWriter* writer) noexcept;

  // As update, with the clock reading given.
  static void update_at(const CallMetrics& call, UsageWriter* writer,
                        MonotonicClock::time_point now) noexcept;
};

}  // namespace qor_sdk_telemetry::updater
