#pragma once
// One telemetry session: the owner's half, held by a processor, detector or analyzer pair, and
// one task on the telemetry thread that performs the session's metric export.
//
// Creation copies the settings, version text, model id and the host-binding kind, spawns the
// task and counts the session as live. The owner's audio thread hands each call's counters to
// `update` (lock-free, allocation-free). `terminate` signals the task and returns at once,
// except in the call that ends the last live session of the process: that one waits until
// every task stopped so far has finished its final flush, bounded by the flushes' own limits
// so that a task that cannot finish is not waited for without end.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/qor-sdk-telemetry/src/backend.h"
#include "core/qor-sdk-telemetry/src/otel_settings.h"
#include "core/qor-sdk-telemetry/src/sdk_kind.h"
#include "core/qor-sdk-telemetry/src/updater.h"

namespace qor_sdk_telemetry::thread {

using settings::OtelSettings;
using updater::CallMetrics;

// The version text sessions report.
std::string_view sdk_version_text() noexcept;

// What the owner and the task share (defined with the task).
struct SessionShared;

class TelemetrySession {
 public:
  using CreateResult = std::variant<std::unique_ptr<TelemetrySession>, backend::TelemetryError>;

  // A new session for the model `model_id`, with `settings`, or without them the settings
  // read from the environment now. Fails only when the session exports and the telemetry
  // thread cannot start (for this and every later exporting session).
  static CreateResult create(std::string_view model_id, std::optional<OtelSettings> settings);

  TelemetrySession(const TelemetrySession&) = delete;
  TelemetrySession& operator=(const TelemetrySession&) = delete;
  // Terminates (which may wait, see terminate), then releases the session.
  ~TelemetrySession();

  const OtelSettings& settings() const noexcept { return settings_; }
  // Whether usage metrics are exported: the session has the writing half of a usage buffer.
  bool exports_metrics() const noexcept { return writer_.has_value(); }
  SdkKind sdk_kind() const noexcept { return sdk_kind_; }
  const std::string& model_id() const noexcept { return model_id_; }

  // Publishes one call's counters. The owner's audio thread, as the last step of a
  // successful call: no allocation, no lock, no wait. Does nothing without export.
  void update(const CallMetrics& metrics) noexcept;

  // Stops the session. Idempotent; not for the audio thread. Returns at once unless this call
  // ends the last live session of the process, in which case it waits (see above).
  void terminate() noexcept;

  // Stops the session as terminate does, but never waits. Returns true when this call ended the
  // last live session of the process: the wait terminate would make is then the caller's, who
  // makes it with wait_for_final_exports, in slices if it must stay responsive meanwhile.
  [[nodiscard]] bool stop() noexcept;

  // Diagnostics: the session state byte (SessionLatch::kRunning, kStopCounted, kFinished).
  uint8_t task_state() const noexcept;

 private:
  TelemetrySession(std::string model_id, SdkKind kind, OtelSettings settings,
                   std::optional<updater::UsageWriter> writer, backend::TelemetryBackend& backend,
                   std::shared_ptr<SessionShared> shared, std::chrono::nanoseconds finish_bound);

  std::string model_id_;
  SdkKind sdk_kind_;
  OtelSettings settings_;
  std::optional<updater::UsageWriter> writer_;
  // The stop record.
  backend::TelemetryBackend& backend_;
  std::shared_ptr<SessionShared> shared_;
  std::chrono::nanoseconds finish_bound_;  // how long the task may take after the signal
  std::atomic<bool> stopped_{false};
};

// The wait of the call that ended the last live session: until every session stopped so far
// has finished its final export (each within its bound), or until `limit`. Returns true when
// the wait is over, false when `limit` came first. Nothing to wait for (no backend in this
// process, or the process exiting) is over at once.
bool wait_for_final_exports(backend::Clock::time_point limit) noexcept;

}  // namespace qor_sdk_telemetry::thread
