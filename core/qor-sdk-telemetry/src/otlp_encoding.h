#pragma once
// Protobuf encoding of an OTLP metrics export request.

#include <string>

#include "core/qor-sdk-telemetry/src/metrics_data.h"

namespace qor_sdk_telemetry::otlp {

// The body of one OTLP/HTTP metrics request ("application/x-protobuf"): an
// ExportMetricsServiceRequest with one ResourceMetrics made from `batch`.
std::string encode_export_request(const metrics::ResourceMetrics& batch);

}  // namespace qor_sdk_telemetry::otlp
