#include "core/qor-sdk-telemetry/src/metrics_exporter.h"

#include <atomic>

#include "core/qor-sdk-telemetry/src/otlp_session_export.h"

namespace qor_sdk_telemetry::metrics_export {

namespace {

// The exporter a process has before anything is installed: OTLP over HTTP.
MetricsExporter* builtin_metrics_exporter() noexcept { return &otlp_metrics_exporter(); }

std::atomic<MetricsExporter*> g_installed{nullptr};

}  // namespace

MetricsExporter* metrics_exporter() noexcept {
  MetricsExporter* installed = g_installed.load(std::memory_order_acquire);
  return installed != nullptr ? installed : builtin_metrics_exporter();
}

void install_metrics_exporter(MetricsExporter* exporter) noexcept {
  g_installed.store(exporter, std::memory_order_release);
}

}  // namespace qor_sdk_telemetry::metrics_export
