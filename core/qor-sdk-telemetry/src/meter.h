#pragma once
// A small metrics meter: just what the usage metrics need.
//
// A `MeterProvider` holds the resource and its meters; each meter holds instruments (counters,
// gauges and observable gauges of uint64_t or double values) that aggregate per attribute set with
// cumulative temporality: a counter reports its running total, a gauge its last recorded
// value, both from the provider's start time onwards. Nothing is collected on a timer: a pull
// reader (`SharedReader`) collects when its owner asks, running the observable callbacks
// first. An instrument appears in a collection once it has recorded a value.
//
// Everything here may be used from several threads (the state sits behind one mutex), though
// the usage metrics use it from the telemetry thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/qor-sdk-telemetry/src/metrics_data.h"

namespace qor_sdk_telemetry::metrics {

enum class InstrumentKind : uint8_t { Counter, Gauge, ObservableGauge };
enum class ValueType : uint8_t { U64, F64 };

struct InstrumentDescriptor {
  std::string_view name;
  std::string_view unit;  // empty: no unit
  std::string_view description;
  InstrumentKind kind;
  ValueType value_type;
};

class MeterCore;

// Handle of one synchronous instrument. A counter adds each value to its total; a gauge keeps
// the last one. The value type must match the instrument's (an internal invariant). The handle
// does not keep its meter alive (the observable callback, which the meter owns, holds handles):
// once the provider is gone, recording does nothing.
class Instrument {
 public:
  Instrument() = default;
  void record(uint64_t value, const AttributeSet& attributes) const;
  void record(double value, const AttributeSet& attributes) const;

 private:
  friend class Meter;
  Instrument(std::weak_ptr<MeterCore> core, size_t index) : core_(std::move(core)), index_(index) {}
  std::weak_ptr<MeterCore> core_;
  size_t index_ = 0;
};

// Given to an observable gauge's callback during a collection: each observation sets the
// gauge's value for that attribute set.
class Observer {
 public:
  void observe(uint64_t value, const AttributeSet& attributes) const;
  void observe(double value, const AttributeSet& attributes) const;

 private:
  friend class MeterCore;
  Observer(MeterCore& core, size_t index) : core_(core), index_(index) {}
  MeterCore& core_;
  size_t index_;
};

using ObservableCallback = std::function<void(const Observer&)>;

class Meter {
 public:
  const std::string& name() const;
  // Creates a counter or gauge.
  Instrument create(const InstrumentDescriptor& descriptor);
  // Creates an observable gauge whose callback runs at the start of every collection. The
  // callback lives as long as the provider.
  void create_observable(const InstrumentDescriptor& descriptor, ObservableCallback callback);

 private:
  friend class MeterProvider;
  explicit Meter(std::shared_ptr<MeterCore> core) : core_(std::move(core)) {}
  std::shared_ptr<MeterCore> core_;
};

class MeterProvider;

// The reader interface of a provider: it is told the provider once (registration) and
// collects from it on demand.
class MetricReader {
 public:
  virtual ~MetricReader() = default;
  virtual void register_pipeline(std::weak_ptr<MeterProvider> pipeline) = 0;
};

class MeterProvider : public std::enable_shared_from_this<MeterProvider> {
 public:
  // A provider with `resource` and one reader, which it registers with at once. The start
  // time of every cumulative value is the time of this call.
  static std::shared_ptr<MeterProvider> create(AttributeSet resource,
                                               const std::shared_ptr<MetricReader>& reader);

  // The meter of that name (created on first request; no version, schema or attributes).
  Meter meter(std::string_view name);

  // Runs every observable callback, then writes the resource and the data of every instrument
  // that has recorded a value into `out` (replacing its contents).
  void collect(ResourceMetrics& out);

 private:
  explicit MeterProvider(AttributeSet resource);
  AttributeSet resource_;
  uint64_t start_time_unix_nano_;
  std::mutex mutex_;  // guards meters_
  std::vector<std::shared_ptr<MeterCore>> meters_;
};

enum class CollectError : uint8_t { NotRegistered, ShutDown };

// The pull reader shared by the provider (which registers with it) and the exporting side
// (which triggers collections). Reports cumulative temporality for every instrument kind;
// never pushes, so a flush has nothing to do.
class SharedReader final : public MetricReader {
 public:
  // The first registration is kept; later ones are ignored.
  void register_pipeline(std::weak_ptr<MeterProvider> pipeline) override;
  // Collects from the registered provider. Fails before registration, after shutdown and when
  // the provider is gone.
  std::variant<std::monostate, CollectError> collect(ResourceMetrics& out);
  bool force_flush() { return true; }
  // Marks the reader shut down and drops the provider reference.
  void shutdown();
  Temporality temporality(InstrumentKind) const { return Temporality::Cumulative; }
  std::string_view debug_text() const { return "SharedReader"; }

 private:
  std::mutex mutex_;
  std::weak_ptr<MeterProvider> pipeline_;
  bool registered_ = false;
  bool shut_down_ = false;
};

// Wall-clock time in nanoseconds since the Unix epoch (0 before it).
uint64_t unix_time_nanos();

}  // namespace qor_sdk_telemetry::metrics
