#pragma once
// What a processor or VAD core needs of its telemetry session, and nothing more: the settings
// fixed at creation, whether usage metrics are exported, the hand-over of one call's counters
// from the audio thread, and the termination.
//
// The core reaches its session only through this interface, so the session's implementation
// (the telemetry thread, the triple buffer of usage metrics, the export) can change without
// touching the core. The default opener gives sessions of the process's telemetry backend.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/qor-sdk-telemetry/src/otel_settings.h"
#include "core/qor-sdk-telemetry/src/updater.h"

namespace qor_processor::telemetry {

using qor_sdk_telemetry::settings::OtelSettings;
using qor_sdk_telemetry::updater::MonotonicClock;

// The counters of one processing call, as the telemetry updater takes them.
using qor_sdk_telemetry::updater::CallMetrics;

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

  // Stops the session as terminate() does, but leaves the wait of the last live session to the
  // caller: returns true when that wait is owed (see qor_sdk_telemetry's wait_for_final_exports).
  // A session whose terminate() never waits owes nothing, which is what this default says.
  virtual bool stop() noexcept {
    terminate();
    return false;
  }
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

// The opener the core uses unless it is given another: sessions on the process's telemetry
// thread; null from open() when that thread cannot be started. Lives for the whole process.
SessionOpener& default_session_opener() noexcept;

}  // namespace qor_processor::telemetry
