#pragma once
// What a processor or VAD core needs of its telemetry session, and nothing more: the settings
// fixed at creation, whether usage metrics are exported, the hand-over of one call's counters
// from the audio thread, and the termination.
//
// The core reaches its session only through this interface, so the session's implementation
// (the telemetry thread, the triple buffer of usage metrics, the export) can change without
// touching the core. Until a session implementation is wired in, the default opener gives
// sessions that export nothing.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/qor-sdk-telemetry/src/otel_settings.h"

namespace qor_processor::telemetry {

using qor_sdk_telemetry::settings::OtelSettings;
using MonotonicClock = std::chrono::steady_clock;

// The counters of one processing call. The fields marked "export only" are filled only when
// the session exports metrics; the others always.
struct CallMetrics {
  std::optional<MonotonicClock::time_point> start;  // export only: clock at the call's start
  std::uint64_t processed_ms = 0;      // total audio run through the model since creation
  std::uint64_t not_processed_ms = 0;  // total audio that only passed the delay line
  bool vad_active = false;             // the call made a voice-activity decision
  std::uint64_t calls = 0;             // export only: 1 for a process call
  std::uint64_t speech_ms = 0;         // export only: total audio judged as speech
  std::uint64_t input_clipped_samples = 0;   // export only: this call's
  std::uint64_t output_clipped_samples = 0;  // export only: this call's
  double signal_power_sum = 0.0;       // export only: this call's enhanced energy
  double noise_power_sum = 0.0;        // export only: this call's removed energy
  std::uint64_t sample_rate = 0;       // export only, Hz
  std::uint64_t block_size = 0;        // export only, samples
  std::uint64_t output_delay = 0;      // export only, samples
  float enhancement_level = 0.0f;      // export only: as set, not scaled, bypass not applied
  bool bypass = false;                 // export only
  float snr_speech_threshold = 0.0f;   // the session's threshold, for this call's sums
};

// The owner's half of one telemetry session.
class TelemetrySession {
 public:
  TelemetrySession() = default;
  TelemetrySession(const TelemetrySession&) = delete;
  TelemetrySession& operator=(const TelemetrySession&) = delete;
  // Destroying a session terminates it first (which may wait, see terminate()).
  virtual ~TelemetrySession() = default;

  // The settings fixed at creation.
  virtual const OtelSettings& settings() const noexcept = 0;

  // Whether the session exports usage metrics, that is whether publish() has anywhere to put
  // them. Fixed at creation.
  virtual bool exports_metrics() const noexcept = 0;

  // Hands one call's counters over. Runs on the audio thread as the last step of a successful
  // processing call: never allocates, locks or waits.
  virtual void publish(const CallMetrics& metrics) noexcept = 0;

  // Stops the session. Idempotent. Not for the audio thread: ending the last live session of
  // the process waits until every stopped session has finished its final export.
  virtual void terminate() noexcept = 0;
};

// Makes sessions. Called on the creating thread only.
class SessionOpener {
 public:
  virtual ~SessionOpener() = default;

  // A new session for the model `model_id` with the caller's `settings`, or, without them,
  // with the settings the session reads from the environment itself. Null when the telemetry
  // backend cannot be started.
  virtual std::unique_ptr<TelemetrySession> open(std::string_view model_id,
                                                 const std::optional<OtelSettings>& settings) = 0;
};

// A session that keeps its settings and exports nothing: publish() drops the counters.
class SilentSession final : public TelemetrySession {
 public:
  explicit SilentSession(OtelSettings settings) : settings_(std::move(settings)) {}

  const OtelSettings& settings() const noexcept override { return settings_; }
  bool exports_metrics() const noexcept override { return false; }
  void publish(const CallMetrics&) noexcept override {}
  void terminate() noexcept override {}

 private:
  OtelSettings settings_;
};

// The opener the core uses unless it is given another. Lives for the whole process.
SessionOpener& default_session_opener() noexcept;

}  // namespace qor_processor::telemetry
