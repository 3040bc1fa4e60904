#pragma once
// The collected form of the usage metrics: what one collection of the meter produces and what
// the OTLP encoder turns into a request body. Plain values only, so a batch can be kept (for a
// retry after an interrupted export) and encoded any number of times with the same result.

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace qor_sdk_telemetry::metrics {

struct Attribute {
  std::string key;
  std::string value;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};
using AttributeSet = std::vector<Attribute>;

// Integer values travel as signed 64-bit numbers on the wire; the meter saturates larger
// unsigned values instead of letting them wrap negative.
using PointValue = std::variant<int64_t, double>;

struct NumberPoint {
  AttributeSet attributes;
  uint64_t start_time_unix_nano = 0;
  uint64_t time_unix_nano = 0;
  PointValue value = int64_t{0};
};

enum class Temporality : uint8_t { Delta, Cumulative };

// A gauge reports its last value; a sum reports the running total (monotonic for counters).
enum class DataKind : uint8_t { Gauge, Sum };

struct MetricData {
  std::string name;
  std::string description;
  std::string unit;
  DataKind kind = DataKind::Gauge;
  Temporality temporality = Temporality::Cumulative;  // sums only
  bool monotonic = false;                             // sums only
  std::vector<NumberPoint> points;
};

struct ScopeMetrics {
  std::string scope_name;
  std::vector<MetricData> metrics;
};

// One collection: the provider's resource and the data of every instrument with at least one
// recorded value. Scopes without data are left out.
struct ResourceMetrics {
  AttributeSet resource;
  std::vector<ScopeMetrics> scopes;
};

}  // namespace qor_sdk_telemetry::metrics
