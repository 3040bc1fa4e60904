#pragma once
// The built-in export of usage metrics: every exporting session sends its metrics with OTLP
// over HTTP to the collector that the standard OTEL_EXPORTER_OTLP_* variables name (read on
// the thread that creates the session), with the meter "qor_usage" and its sixteen instruments.
//
// The session task drives it on the telemetry thread: the first collect-and-export at session
// start, one per export interval after that, and the final flush after the shutdown signal.
// A step that the task abandons (the loop at the signal, a flush past its limit) abandons its
// request with it; a batch cut off that way is sent again by the final flush.

#include "core/qor-sdk-telemetry/src/metrics_exporter.h"

namespace qor_sdk_telemetry::metrics_export {

// The process's one OTLP exporter; lives for the whole process.
MetricsExporter& otlp_metrics_exporter() noexcept;

}  // namespace qor_sdk_telemetry::metrics_export
