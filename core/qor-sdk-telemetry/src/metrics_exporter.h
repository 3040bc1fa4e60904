#pragma once
// The seam between a telemetry session and the export of its usage metrics.
//
// When a session that exports metrics is created, the process's `MetricsExporter` reads the
// export's settings on the creating thread (the only place the environment is read). The
// session's task then asks it once, on the telemetry thread, for a `SessionExport` built from
// those settings. It hands over the session's three
// attributes and the reading half of its usage buffer; the export owns both from then on. The
// session task then drives the export:
//
//   - `collect_and_export()` at every tick of the export interval (the first tick at once,
//     later ticks at start + k x interval; ticks missed while a step ran late follow back to
//     back). The step is abandoned where it stands, through the coroutine's cancellation, when
//     the session's shutdown signal arrives.
//   - `shutdown_flush()` once after the signal. The task cancels it when it runs longer than
//     the exporter's time-out: the interrupted batch sent again and the fresh one share that
//     one limit, so a collector that does not answer delays the end by one time-out. The call
//     that ends the last live session waits at most that long plus a short allowance for the
//     task itself.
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
#include <variant>

#include "core/qor-sdk-telemetry/src/exporter_settings.h"
#include "core/qor-sdk-telemetry/src/updater.h"

namespace asio {
class io_context;
}

namespace qor_sdk_telemetry::metrics_export {

using updater::UsageReader;
using updater::UserMetricsState;

// The settings of one session's export as the creating thread read them, or why none can be
// made (the session then exports nothing).
using ExportSettings = std::variant<otlp::ExporterSettings, otlp::ExporterBuildError>;

// What one session's export is built from.
struct ExportContext {
  asio::io_context& runtime;  // the telemetry runtime (timers, sockets)
  std::string session_id;     // the session.id attribute: configured or generated
  std::string sdk_version;    // the sdk.version attribute: "0.25.1-" and the SdkKind's name
  std::string model_id;       // the model.id attribute
  // The reading half of the session's usage buffer. `take()` gives the record summed over
  // every processing call since the previous take, or null when nothing new was published.
  UsageReader usage;
  ExportSettings settings;  // read when the session was created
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
  // On the thread creating a session that exports: the settings its export will be built
  // from, read from the process environment now, and whatever process-wide start-up the
  // export needs before the telemetry thread may use it. The telemetry thread never reads the
  // environment: another thread may be changing it.
  virtual ExportSettings settings_for_new_session() = 0;
  // The upper bound of one export request with `settings`; it bounds the session's final
  // flush.
  virtual std::chrono::nanoseconds timeout(const ExportSettings& settings) const noexcept = 0;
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
