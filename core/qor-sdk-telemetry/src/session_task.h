#pragma once
// The telemetry-thread half of a session: the shared records of owner and task, and the
// task itself. Internal to the session implementation.

#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/qor-sdk-telemetry/src/backend.h"
#include "core/qor-sdk-telemetry/src/metrics_exporter.h"
#include "core/qor-sdk-telemetry/src/otel_settings.h"
#include "core/qor-sdk-telemetry/src/sdk_kind.h"
#include "core/qor-sdk-telemetry/src/updater.h"

namespace qor_sdk_telemetry::thread {

// The receiving end of a session's shutdown signal. Touched only on the telemetry thread:
// the sender fires it by posting a handler there.
struct ShutdownSignal {
  bool fired = false;
  // The timer the task currently waits on for the signal, if any.
  asio::steady_timer* waiting_timer = nullptr;
};

struct SessionShared {
  // The sender: present until one party takes it out and fires it.
  std::mutex sender_mutex;
  std::shared_ptr<ShutdownSignal> sender;
  // SessionLatch::kRunning, kStopCounted or kFinished; changed only under the latch's mutex.
  std::atomic<uint8_t> state{backend::SessionLatch::kRunning};
};

struct TaskStart {
  std::string sdk_version;  // "0.25.1-" and the kind's name
  std::string model_id;
  settings::OtelSettings settings;
  std::optional<updater::UsageReader> usage;  // present when the session exports
  metrics_export::MetricsExporter* exporter = nullptr;
  metrics_export::ExportSettings export_settings;  // read on the creating thread
  std::chrono::nanoseconds flush_limit{0};         // how long the final flush may run
  std::shared_ptr<ShutdownSignal> signal;
  std::shared_ptr<SessionShared> shared;
  backend::SessionLatch* latch = nullptr;
};

// Hands the session task to the telemetry thread; nobody awaits it. When the task ends, or is
// discarded before its end, it marks the session finished in the latch.
void spawn_session_task(backend::TelemetryBackend& backend, TaskStart start);

// Fires a shutdown signal from any thread. Returns false when the runtime could not take the
// handler (the task will then not see the signal).
bool fire_shutdown(backend::TelemetryBackend& backend,
                   std::shared_ptr<ShutdownSignal> signal) noexcept;

// An identifier for a session that has none configured: 122 random bits in the UUID text
// form, different for every session.
std::string generate_session_id();

// The export period as a clock duration: the configured interval, 60 s when it is zero,
// saturated at the clock's range.
std::chrono::steady_clock::duration export_period(const settings::OtelSettings& settings) noexcept;

}  // namespace qor_sdk_telemetry::thread
