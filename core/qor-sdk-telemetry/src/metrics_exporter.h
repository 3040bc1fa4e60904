#pragma once
// The seam between a telemetry session and the export of its usage metrics.
//
// A session that exports metrics asks the process's `MetricsExporter` once, on the telemetry
// thread at the start of its task, for a `SessionExport`. It hands over the session's three
// attributes and the reading half of its usage buffer; the export owns both from then on. The
// session task then drives the export:
//
//   - `collect_and_export()` at every tick of the export interval (the first tick at once,
//     later ticks at start + k x interval; ticks missed while a step ran late follow back to
//     back). The step is abandoned where it stands, through the coroutine's cancellation, when
//     the session's shutdown signal arrives.
//   - `shutdown_flush()` once after the signal. The task cancels it when it runs longer than
//     twice the exporter's time-out (an interrupted batch sent again plus one fresh batch);
//     the call that ends the last live session waits at most that long plus a short
//     allowance for the task itself.
//
// Everything here runs on the telemetry thread, one coroutine at a time, so an export never
// runs concurrently with another session's. Exceptions that escape these coroutines end the
// session task early; the session still terminates normally.
//
// Without an installed exporter, sessions use the built-in OTLP/HTTP export
// (otlp_session_export.h).

#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "core/qor-sdk-telemetry/src/updater.h"

namespace asio {
class io_context;
}

namespace qor_sdk_telemetry::metrics_export {

using updater::UsageReader;
using updater::UserMetricsState;

// What one session's export is built from.
struct ExportContext {
  asio::io_context& runtime;  // the telemetry runtime (timers, sockets)
  std::string session_id;     // the session.id attribute: configured or generated
  std::string sdk_version;    // the sdk.version attribute: "0.25.1-" and the SdkKind's name
  std::string model_id;       // the model.id attribute
  // The reading half of the session's usage buffer. `take()` gives the record summed over
  // every processing call since the previous take, or null when nothing new was published.
  UsageReader usage;
};

// One exporting session's export, owned by its task on the telemetry thread.
class SessionExport {
 public:
  virtual ~SessionExport() = default;
  // One collection (taking the newest usage record) and one export; completes when the
  // export has finished or failed.
  virtual asio::awaitable<void> collect_and_export() = 0;
  // The final flush after the shutdown signal.
  virtual asio::awaitable<void> shutdown_flush() = 0;
};

class MetricsExporter {
 public:
  virtual ~MetricsExporter() = default;
  // The upper bound of one export request. Asked on the creating thread when a session that
  // exports is made; it bounds that session's final flush.
  virtual std::chrono::nanoseconds timeout() const noexcept = 0;
  // Builds one session's export on the telemetry thread; null when it cannot be built (the
  // session then exports nothing for its whole life, and nothing is reported).
  virtual std::unique_ptr<SessionExport> build(ExportContext context) = 0;
};

// The exporter sessions use: the one installed, or the built-in OTLP/HTTP one. Lives for the
// whole process.
MetricsExporter* metrics_exporter() noexcept;

// Replaces the exporter for sessions created afterwards; null restores the built-in one. The
// exporter must outlive every session that uses it.
void install_metrics_exporter(MetricsExporter* exporter) noexcept;

}  // namespace qor_sdk_telemetry::metrics_export
