/*
 * Records a session's usage snapshots as metrics and exports them over OTLP. One observable gauge
 * drives the recording: when a collection runs its callback, the callback pulls a snapshot from
 * the source, and values_of turns it into values for the gauge and the synchronous instruments.
 * Each successful collection is encoded, handed to the exporter and kept as the pending batch
 * until its export ends other than by cancellation. At the end of a session, stop_export_loop
 * comes first and shutdown_flush second, so that a batch left pending is sent again before a last
 * collection.
 */
#include "core/qor-sdk-telemetry/src/user_metrics.h"

#include <cmath>
#include <limits>
#include <utility>

#include "core/qor-sdk-telemetry/src/interval_loop.h"
#include "core/qor-sdk-telemetry/src/otlp_encoding.h"

namespace qor_sdk_telemetry::user_metrics {

namespace {

// Indices into kUsageInstruments.
enum Index : size_t {
  kProcessed = 0,
  kDisallowed,
  kSampleRate,
  kChannels,
  kFrameSize,
  kEnhancementLevel,
  kBypass,
  kVadCreated,
  kRealtimeViolations,
  kDurationAvg,
  kDurationMax,
  kSpeechDuration,
  kInputClipping,
  kOutputClipping,
  kSnr,
  kOutputDelay,
};
// The output delay must stay last: the indices below it become synchronous instruments, while it
// alone is the observable gauge. The assertion checks the count only, so the order of the names
// has to be kept in step with kUsageInstruments by hand.
static_assert(kOutputDelay == kUsageInstruments.size() - 1);

// The observable gauge's callback: it owns the synchronous instruments, the attribute set and
// the snapshot source, and records everything at each collection.
class UsageCallback {
 public:
  UsageCallback(std::vector<metrics::Instrument> instruments, metrics::AttributeSet attributes,
                SnapshotSource source)
      : instruments_(std::move(instruments)), attributes_(std::move(attributes)),
        source_(std::move(source)) {}

  void operator()(const metrics::Observer& delay_observer) {
    // Held across the source call and the recording, so overlapping collections cannot mix their
    // snapshots. An empty source counts as having no snapshot.
    std::lock_guard lock(mutex_);
    const std::optional<MetricsSnapshot> snapshot = source_ ? source_() : std::nullopt;
    if (!snapshot) return;  // nothing published since the previous take: record nothing
    for (const RecordedValue& v : values_of(*snapshot)) {
      // Handled first because instruments_ ends just before this index. The value has to remain an
      // integer, since std::get throws on any other alternative.
      if (v.instrument == kOutputDelay) {
        delay_observer.observe(std::get<uint64_t>(v.value), attributes_);
      } else if (const uint64_t* u = std::get_if<uint64_t>(&v.value)) {
        instruments_[v.instrument].record(*u, attributes_);
      } else {
        instruments_[v.instrument].record(std::get<double>(v.value), attributes_);
      }
    }
  }

 private:
  std::mutex mutex_;
  std::vector<metrics::Instrument> instruments_;  // the synchronous ones, by index
  metrics::AttributeSet attributes_;
  SnapshotSource source_;
};

// Clears the pending slot if it still holds `batch` (a newer collection may have replaced it).
void clear_pending(OtelState& state, const metrics::ResourceMetrics* batch) {
  std::lock_guard lock(state.pending_mutex);
  if (state.pending.get() == batch) state.pending.reset();
}

}  // namespace

std::vector<RecordedValue> values_of(const MetricsSnapshot& v) {
  std::vector<RecordedValue> out;
  out.reserve(kUsageInstruments.size());
  auto set = [&out](size_t i, std::variant<uint64_t, double> value) {
    out.push_back(RecordedValue{i, false, value});
  };
  auto add = [&out](size_t i, uint64_t value) { out.push_back(RecordedValue{i, true, value}); };
  set(kOutputDelay, v.output_delay);
  set(kProcessed, v.processed_ms);
  set(kDisallowed, v.not_processed_ms);
  set(kSpeechDuration, v.speech_ms);
  set(kSampleRate, v.sample_rate);
  set(kFrameSize, v.block_size);
  set(kChannels, uint64_t{1});
  set(kEnhancementLevel, static_cast<double>(v.enhancement_level));
  set(kBypass, uint64_t{v.bypass ? 1u : 0u});
  set(kVadCreated, uint64_t{v.vad_active ? 1u : 0u});
  add(kRealtimeViolations, v.realtime_violations);
  // Skipping the average for zero calls avoids dividing by zero. A sum of 6,000,000 ns over 4
  // calls gives 1,500,000.
  if (v.calls != 0) {
    set(kDurationAvg, static_cast<double>(v.duration_sum_ns) / static_cast<double>(v.calls));
  }
  if (v.duration_max_ns != 0) set(kDurationMax, v.duration_max_ns);
  add(kInputClipping, v.input_clipped_samples);
  add(kOutputClipping, v.output_clipped_samples);
  // A signal sum of 100 against a noise sum of 1 gives 20 dB. Zero noise has no ratio and is
  // skipped here; a zero signal yields minus infinity, which the finiteness test drops.
  if (v.noise_power_sum > 0.0) {
    const double snr = 10.0 * std::log10(v.signal_power_sum / v.noise_power_sum);
    if (std::isfinite(snr)) set(kSnr, snr);
  }
  return out;
}

std::shared_ptr<OtelState> build_meter_provider_with(std::unique_ptr<otlp::OtlpExporter> exporter,
                                                     const SessionAttributes& attributes,
                                                     SnapshotSource source) {
  if (!exporter) return nullptr;
  auto state = std::make_shared<OtelState>();
  state->exporter = std::move(exporter);
  state->reader = std::make_shared<metrics::SharedReader>();
  // The resource is fixed: no detection, so OTEL_SERVICE_NAME and OTEL_RESOURCE_ATTRIBUTES
  // never reach the exported data.
  state->provider =
      metrics::MeterProvider::create({{"service.name", std::string(kServiceName)}}, state->reader);
  metrics::Meter meter = state->provider->meter(kMeterName);
  std::vector<metrics::Instrument> instruments;
  for (size_t i = 0; i < kOutputDelay; ++i)
    instruments.push_back(meter.create(kUsageInstruments[i]));
  metrics::AttributeSet set{{"session.id", attributes.session_id},
                            {"sdk.version", attributes.sdk_version},
                            {"model.id", attributes.model_id}};
  // The callback's mutex makes it uncopyable. Capturing a shared pointer keeps the lambda
  // copyable, and every copy reaches the same instruments and source.
  auto callback =
      std::make_shared<UsageCallback>(std::move(instruments), std::move(set), std::move(source));
  meter.create_observable(kUsageInstruments[kOutputDelay],
                          [callback](const metrics::Observer& o) { (*callback)(o); });
  return state;
}

std::shared_ptr<OtelState> build_meter_provider(
    asio::io_context& io, std::variant<otlp::ExporterSettings, otlp::ExporterBuildError> settings,
    const SessionAttributes& attributes, SnapshotSource source) {
  auto exporter = otlp::build_otlp_exporter(io, std::move(settings));
  auto* built = std::get_if<std::unique_ptr<otlp::OtlpExporter>>(&exporter);
  // A failed exporter build ends in a null state, which stop_export_loop accepts but export_loop
  // and shutdown_flush do not expect.
  if (built == nullptr) return nullptr;
  return build_meter_provider_with(std::move(*built), attributes, std::move(source));
}

void collect_and_export(const std::shared_ptr<OtelState>& state, std::function<void()> done) {
  auto batch = std::make_shared<metrics::ResourceMetrics>();
  // Any alternative other than monostate is a failed collection: nothing is sent, an earlier
  // pending batch stays in place, and done still runs.
  if (!std::holds_alternative<std::monostate>(state->reader->collect(*batch))) {
    if (done) done();
    return;
  }
  {
    // Stored before the request starts, so that the completion finds the batch in the slot however
    // early it runs.
    std::lock_guard lock(state->pending_mutex);
    state->pending = batch;
  }
  // The state owns the exporter, so a strong reference in a handler the exporter holds would form
  // a cycle. The batch itself is captured strongly: its address cannot be reused while
  // clear_pending compares pointers.
  std::weak_ptr<OtelState> weak = state;
  state->exporter->export_request(
      otlp::encode_export_request(*batch),
      [weak, batch, done = std::move(done)](const otlp::ExportResult& result) {
        // The outcome is not acted on: a lost export is followed by fresh cumulative values.
        // An abandoned one keeps its batch pending for the final flush.
        if (result.outcome != otlp::ExportOutcome::Cancelled) {
          if (auto s = weak.lock()) clear_pending(*s, batch.get());
        }
        if (done) done();
      });
}

std::chrono::nanoseconds export_period(const settings::OtelSettings& s) {
  const settings::Duration d = settings::effective_export_interval(s);
  using std::chrono::nanoseconds;
  // One second is held back as room for the nanosecond part: the limit is 9,223,372,035 s, and
  // adding up to 999,999,999 ns still fits in 64 signed bits. Longer periods saturate.
  constexpr uint64_t kMaxSeconds =
      static_cast<uint64_t>(std::numeric_limits<nanoseconds::rep>::max() / 1'000'000'000 - 1);
  if (d.seconds > kMaxSeconds) return nanoseconds::max();
  return nanoseconds(static_cast<nanoseconds::rep>(d.seconds) * 1'000'000'000 + d.nanoseconds);
}

std::shared_ptr<utils::IntervalLoop> export_loop(asio::io_context& io,
                                                 std::chrono::nanoseconds period,
                                                 const std::shared_ptr<OtelState>& state) {
  // The loop's callback shares ownership of the state, and done is passed through so the loop
  // learns when the export has ended, not merely when it was started.
  return utils::IntervalLoop::start(io, period,
                                    [state](const utils::Tick&, std::function<void()> done) {
                                      collect_and_export(state, std::move(done));
                                    });
}

void stop_export_loop(const std::shared_ptr<utils::IntervalLoop>& loop,
                      const std::shared_ptr<OtelState>& state) {
  // The loop stops before the cancellation so that a later tick does not start another export
  // behind it. Either argument may be null.
  if (loop) loop->stop();
  if (state) state->exporter->cancel_all();
}

void shutdown_flush(const std::shared_ptr<OtelState>& state, std::function<void()> done) {
  std::shared_ptr<const metrics::ResourceMetrics> interrupted;
  {
    // Taking the batch out under the lock leaves the slot empty for the collection that follows,
    // which stores its own batch there.
    std::lock_guard lock(state->pending_mutex);
    interrupted = std::move(state->pending);
    state->pending.reset();
  }
  if (!interrupted) {
    collect_and_export(state, std::move(done));
    return;
  }
  // The older batch goes first and the final collection starts only after its result, whatever
  // that is, so the newest values are sent last. If the state is gone by then, done is called
  // directly and the caller is not left waiting.
  state->exporter->export_request(otlp::encode_export_request(*interrupted),
                                  [weak = std::weak_ptr<OtelState>(state),
                                   done = std::move(done)](const otlp::ExportResult&) mutable {
                                    if (auto s = weak.lock()) {
                                      collect_and_export(s, std::move(done));
                                    } else if (done) {
                                      done();
                                    }
                                  });
}

}  // namespace qor_sdk_telemetry::user_metrics
