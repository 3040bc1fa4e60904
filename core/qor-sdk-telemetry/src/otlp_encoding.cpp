// Every message and field number the encoder writes is named here, in the layout of the
// OpenTelemetry protocol's protobuf definitions (opentelemetry/proto/...). Fields the usage
// metrics never use (histograms, exemplars, schema addresses, dropped counts, flags) are
// listed for completeness and left unwritten, which protobuf reads as their defaults.

#include "core/qor-sdk-telemetry/src/otlp_encoding.h"

#include <protozero/pbf_builder.hpp>

#include <cstdint>
#include <type_traits>

namespace qor_sdk_telemetry::otlp {

namespace {

// collector/metrics/v1/metrics_service.proto
enum class ExportMetricsServiceRequest : protozero::pbf_tag_type {
  resource_metrics = 1,  // repeated ResourceMetrics
};

// metrics/v1/metrics.proto
enum class ResourceMetrics : protozero::pbf_tag_type {
  resource = 1,       // Resource
  scope_metrics = 2,  // repeated ScopeMetrics
  schema_url = 3,     // string (unused)
};

enum class ScopeMetrics : protozero::pbf_tag_type {
  scope = 1,       // InstrumentationScope
  metrics = 2,     // repeated Metric
  schema_url = 3,  // string (unused)
};

enum class Metric : protozero::pbf_tag_type {
  name = 1,                    // string
  description = 2,             // string
  unit = 3,                    // string
  gauge = 5,                   // Gauge (one of data)
  sum = 7,                     // Sum (one of data)
  histogram = 9,               // (unused)
  exponential_histogram = 10,  // (unused)
  summary = 11,                // (unused)
  metadata = 12,               // repeated KeyValue (unused)
};

enum class Gauge : protozero::pbf_tag_type {
  data_points = 1,  // repeated NumberDataPoint
};

enum class Sum : protozero::pbf_tag_type {
  data_points = 1,              // repeated NumberDataPoint
  aggregation_temporality = 2,  // enum AggregationTemporality
  is_monotonic = 3,             // bool
};

// enum AggregationTemporality
constexpr int32_t kAggregationTemporalityDelta = 1;
constexpr int32_t kAggregationTemporalityCumulative = 2;

enum class NumberDataPoint : protozero::pbf_tag_type {
  start_time_unix_nano = 2,  // fixed64
  time_unix_nano = 3,        // fixed64
  as_double = 4,             // double (one of value)
  exemplars = 5,             // repeated Exemplar (unused)
  as_int = 6,                // sfixed64 (one of value)
  attributes = 7,            // repeated KeyValue
  flags = 8,                 // uint32 (unused)
};

// resource/v1/resource.proto
enum class Resource : protozero::pbf_tag_type {
  attributes = 1,                // repeated KeyValue
  dropped_attributes_count = 2,  // uint32 (unused)
};

// common/v1/common.proto
enum class InstrumentationScope : protozero::pbf_tag_type {
  name = 1,                      // string
  version = 2,                   // string (unused)
  attributes = 3,                // repeated KeyValue (unused)
  dropped_attributes_count = 4,  // uint32 (unused)
};

enum class KeyValue : protozero::pbf_tag_type {
  key = 1,    // string
  value = 2,  // AnyValue
};

enum class AnyValue : protozero::pbf_tag_type {
  string_value = 1,  // string (one of value; the only kind written)
  bool_value = 2,
  int_value = 3,
  double_value = 4,
  array_value = 5,
  kvlist_value = 6,
  bytes_value = 7,
};

template <typename Message>
using Builder = protozero::pbf_builder<Message>;

template <typename Parent>
void write_attributes(Builder<Parent>& parent, Parent field,
                      const metrics::AttributeSet& attributes) {
  for (const metrics::Attribute& attribute : attributes) {
    Builder<KeyValue> kv(parent, field);
    kv.add_string(KeyValue::key, attribute.key);
    Builder<AnyValue> value(kv, KeyValue::value);
    value.add_string(AnyValue::string_value, attribute.value);
  }
}

template <typename Parent>
void write_points(Builder<Parent>& parent, Parent field,
                  const std::vector<metrics::NumberPoint>& points) {
  for (const metrics::NumberPoint& point : points) {
    Builder<NumberDataPoint> p(parent, field);
    p.add_fixed64(NumberDataPoint::start_time_unix_nano, point.start_time_unix_nano);
    p.add_fixed64(NumberDataPoint::time_unix_nano, point.time_unix_nano);
    if (const double* d = std::get_if<double>(&point.value)) {
      p.add_double(NumberDataPoint::as_double, *d);
    } else {
      p.add_sfixed64(NumberDataPoint::as_int, std::get<int64_t>(point.value));
    }
    write_attributes(p, NumberDataPoint::attributes, point.attributes);
  }
}

void write_metric(Builder<ScopeMetrics>& scope, const metrics::MetricData& data) {
  Builder<Metric> metric(scope, ScopeMetrics::metrics);
  metric.add_string(Metric::name, data.name);
  if (!data.description.empty()) metric.add_string(Metric::description, data.description);
  if (!data.unit.empty()) metric.add_string(Metric::unit, data.unit);
  if (data.kind == metrics::DataKind::Gauge) {
    Builder<Gauge> gauge(metric, Metric::gauge);
    write_points(gauge, Gauge::data_points, data.points);
  } else {
    Builder<Sum> sum(metric, Metric::sum);
    write_points(sum, Sum::data_points, data.points);
    sum.add_enum(Sum::aggregation_temporality, data.temporality == metrics::Temporality::Cumulative
                                                   ? kAggregationTemporalityCumulative
                                                   : kAggregationTemporalityDelta);
    sum.add_bool(Sum::is_monotonic, data.monotonic);
  }
}

}  // namespace

std::string encode_export_request(const metrics::ResourceMetrics& batch) {
  std::string body;
  Builder<ExportMetricsServiceRequest> request(body);
  {
    Builder<ResourceMetrics> resource_metrics(request,
                                              ExportMetricsServiceRequest::resource_metrics);
    {
      Builder<Resource> resource(resource_metrics, ResourceMetrics::resource);
      write_attributes(resource, Resource::attributes, batch.resource);
    }
    for (const metrics::ScopeMetrics& scope_data : batch.scopes) {
      Builder<ScopeMetrics> scope(resource_metrics, ResourceMetrics::scope_metrics);
      {
        Builder<InstrumentationScope> id(scope, ScopeMetrics::scope);
        id.add_string(InstrumentationScope::name, scope_data.scope_name);
      }
      for (const metrics::MetricData& data : scope_data.metrics) write_metric(scope, data);
    }
  }
  return body;
}

}  // namespace qor_sdk_telemetry::otlp
