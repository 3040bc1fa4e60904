/*
 * Stores metric values per instrument and attribute set, and turns them into plain data on
 * request. Handles and observers both record through the meter's core, which holds the values
 * behind its own mutex. A collection enters through the reader, goes to the provider, runs the
 * callbacks of all meters and only then copies out the stored series. No lock is held while
 * callbacks run, since they record through the same core. Stored values are not reset by a
 * collection, so totals keep growing.
 */
#include "core/qor-sdk-telemetry/src/meter.h"

#include <chrono>
#include <limits>
#include <utility>

#include "zirvo/src/base/fatal.h"

namespace qor_sdk_telemetry::metrics {

namespace {

using StoredValue = std::variant<uint64_t, double>;

struct Series {
  AttributeSet attributes;
  StoredValue value;
};

struct InstrumentState {
  std::string name;
  std::string unit;
  std::string description;
  InstrumentKind kind;
  ValueType value_type;
  std::vector<Series> series;  // one per attribute set, in first-recorded order
};

// Clamps unsigned values above the int64_t maximum: 2^63 is reported as 2^63 - 1, where a plain
// cast would turn it negative. The stored total keeps its full unsigned range.
PointValue to_point_value(const StoredValue& value) {
  if (const uint64_t* u = std::get_if<uint64_t>(&value)) {
    constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return static_cast<int64_t>(*u > kMax ? kMax : *u);
  }
  return std::get<double>(value);
}

// Subtracts before adding so the test itself cannot wrap: with b = 5, any a above the maximum
// minus 5 gives the maximum.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

}  // namespace

class MeterCore {
 public:
  explicit MeterCore(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }

  // The returned index is the instrument's identity. It stays valid because instruments are only
  // appended, never removed or reordered. Names are not compared, so creating the same descriptor
  // twice gives two separate instruments.
  size_t add_instrument(const InstrumentDescriptor& d, ObservableCallback callback) {
    std::lock_guard lock(mutex_);
    instruments_.push_back(InstrumentState{std::string(d.name),
                                           std::string(d.unit),
                                           std::string(d.description),
                                           d.kind,
                                           d.value_type,
                                           {}});
    // An empty function marks a synchronous instrument, which gets no entry in the callback list.
    if (callback) {
      callbacks_.push_back(
          {instruments_.size() - 1, std::make_shared<ObservableCallback>(std::move(callback))});
    }
    return instruments_.size() - 1;
  }

  void record(size_t index, StoredValue value, const AttributeSet& attributes) {
    std::lock_guard lock(mutex_);
    zirvo::check(index < instruments_.size(), "instrument handle out of range");
    InstrumentState& state = instruments_[index];
    const bool is_u64 = std::holds_alternative<uint64_t>(value);
    // This check is what lets the additions below use std::get without a mismatch: each stored
    // value has the instrument's type from its first recording on.
    zirvo::check(is_u64 == (state.value_type == ValueType::U64),
                 "instrument recorded with the wrong value type");
    for (Series& s : state.series) {
      // Attribute sets are vectors, so equality depends on order: the same pairs in another order
      // form a second series. The search is linear in the number of series.
      if (s.attributes == attributes) {
        if (state.kind == InstrumentKind::Counter) {
          if (is_u64) {
            s.value = saturating_add(std::get<uint64_t>(s.value), std::get<uint64_t>(value));
          } else {
            s.value = std::get<double>(s.value) + std::get<double>(value);
          }
        } else {
          // Both gauge kinds replace the value, so an observable gauge that skips an attribute set
          // in one collection keeps reporting its earlier value.
          s.value = value;
        }
        return;
      }
    }
    // The first value starts the series for either kind; for a counter it is the total so far.
    state.series.push_back(Series{attributes, value});
  }

  // Callbacks run without the mutex held: they record through it.
  void run_callbacks() {
    std::vector<std::pair<size_t, std::shared_ptr<ObservableCallback>>> todo;
    {
      // Copies the list under the lock, then runs from the copy. The mutex is not recursive, so a
      // callback recording under it would block itself. A callback registered meanwhile waits for
      // the next collection, and growth of the original list cannot disturb the loop.
      std::lock_guard lock(mutex_);
      todo = callbacks_;
    }
    for (auto& [index, callback] : todo) (*callback)(Observer(*this, index));
  }

  void collect(ScopeMetrics& out, uint64_t start, uint64_t now) {
    std::lock_guard lock(mutex_);
    out.scope_name = name_;
    out.metrics.clear();
    for (const InstrumentState& state : instruments_) {
      // An instrument that has never recorded is left out and not reported as zero.
      if (state.series.empty()) continue;
      MetricData data;
      data.name = state.name;
      data.description = state.description;
      data.unit = state.unit;
      data.kind = state.kind == InstrumentKind::Counter ? DataKind::Sum : DataKind::Gauge;
      data.temporality = Temporality::Cumulative;
      data.monotonic = state.kind == InstrumentKind::Counter;
      for (const Series& s : state.series) {
        data.points.push_back(NumberPoint{s.attributes, start, now, to_point_value(s.value)});
      }
      out.metrics.push_back(std::move(data));
    }
  }

 private:
  std::string name_;
  std::mutex mutex_;
  std::vector<InstrumentState> instruments_;
  // Shared so that a collection can run them after letting go of the mutex.
  std::vector<std::pair<size_t, std::shared_ptr<ObservableCallback>>> callbacks_;
};

// Locking the weak pointer keeps the core alive for the whole call, even if the provider is
// released on another thread meanwhile.
void Instrument::record(uint64_t value, const AttributeSet& attributes) const {
  if (auto core = core_.lock()) core->record(index_, value, attributes);
}

void Instrument::record(double value, const AttributeSet& attributes) const {
  if (auto core = core_.lock()) core->record(index_, value, attributes);
}

// Uses a plain reference, so an observer must not outlive the callback it was passed to; the
// collection keeps the core alive for that long.
void Observer::observe(uint64_t value, const AttributeSet& attributes) const {
  core_.record(index_, value, attributes);
}

void Observer::observe(double value, const AttributeSet& attributes) const {
  core_.record(index_, value, attributes);
}

const std::string& Meter::name() const { return core_->name(); }

Instrument Meter::create(const InstrumentDescriptor& descriptor) {
  // Without a callback an observable gauge would have nothing to supply its values.
  zirvo::check(descriptor.kind != InstrumentKind::ObservableGauge,
               "observable instruments need a callback");
  return Instrument(core_, core_->add_instrument(descriptor, nullptr));
}

void Meter::create_observable(const InstrumentDescriptor& descriptor, ObservableCallback callback) {
  zirvo::check(descriptor.kind == InstrumentKind::ObservableGauge && callback != nullptr,
               "observable gauge without a callback");
  core_->add_instrument(descriptor, std::move(callback));
}

uint64_t unix_time_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  return ns < 0 ? 0 : static_cast<uint64_t>(ns);
}

MeterProvider::MeterProvider(AttributeSet resource)
    : resource_(std::move(resource)), start_time_unix_nano_(unix_time_nanos()) {}

// The provider must be owned by a shared_ptr before registration, because the reader receives a
// weak_ptr made from it. A null reader is allowed and leaves the provider without one.
std::shared_ptr<MeterProvider> MeterProvider::create(AttributeSet resource,
                                                     const std::shared_ptr<MetricReader>& reader) {
  std::shared_ptr<MeterProvider> provider(new MeterProvider(std::move(resource)));
  if (reader) reader->register_pipeline(provider);
  return provider;
}

Meter MeterProvider::meter(std::string_view name) {
  std::lock_guard lock(mutex_);
  // Asking again for a name returns a handle to the same core, so both handles share its
  // instruments.
  for (const auto& core : meters_) {
    if (core->name() == name) return Meter(core);
  }
  meters_.push_back(std::make_shared<MeterCore>(std::string(name)));
  return Meter(meters_.back());
}

void MeterProvider::collect(ResourceMetrics& out) {
  std::vector<std::shared_ptr<MeterCore>> meters;
  {
    std::lock_guard lock(mutex_);
    // Copying the pointers keeps the cores alive and lets a callback request a meter without
    // blocking on this mutex.
    meters = meters_;
  }
  for (const auto& core : meters) core->run_callbacks();
  // Taken after the callbacks of all meters, so observed values are not newer than their
  // timestamp, and shared by every point of the collection.
  const uint64_t now = unix_time_nanos();
  out.resource = resource_;
  out.scopes.clear();
  for (const auto& core : meters) {
    ScopeMetrics scope;
    core->collect(scope, start_time_unix_nano_, now);
    if (!scope.metrics.empty()) out.scopes.push_back(std::move(scope));
  }
}

void SharedReader::register_pipeline(std::weak_ptr<MeterProvider> pipeline) {
  std::lock_guard lock(mutex_);
  // The flag, not the weak pointer, decides: once the first provider is gone, a second one is
  // still ignored.
  if (registered_ || shut_down_) return;
  pipeline_ = std::move(pipeline);
  registered_ = true;
}

std::variant<std::monostate, CollectError> SharedReader::collect(ResourceMetrics& out) {
  std::shared_ptr<MeterProvider> provider;
  {
    std::lock_guard lock(mutex_);
    if (shut_down_) return CollectError::ShutDown;
    // Promotes the weak pointer under the lock but collects after releasing it. A shutdown during
    // a collection therefore returns without waiting, and the collection in progress still
    // finishes on its own reference.
    provider = pipeline_.lock();
    if (!provider) return CollectError::NotRegistered;
  }
  provider->collect(out);
  return std::monostate{};
}

void SharedReader::shutdown() {
  std::lock_guard lock(mutex_);
  shut_down_ = true;
  pipeline_.reset();
}

}  // namespace qor_sdk_telemetry::metrics
