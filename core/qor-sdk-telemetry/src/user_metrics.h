#pragma once
// The usage metrics of one exporting telemetry session: the meter "qor_usage" with its sixteen
// instruments, the observable callback that turns the newest published metrics into recorded
// values, and the export steps (the periodic loop, one collect-and-export, the final flush).
//
// Everything here runs on the thread that drives the io_context given to it (the telemetry
// thread). The metrics come from a snapshot source: a function that returns the value
// published since its previous call, or nothing, and consumes it.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/qor-sdk-telemetry/src/meter.h"
#include "core/qor-sdk-telemetry/src/otel_settings.h"
#include "core/qor-sdk-telemetry/src/otlp_exporter.h"
#include "core/qor-sdk-telemetry/src/updater.h"

namespace asio {
class io_context;
}

namespace qor_sdk_telemetry::utils {
class IntervalLoop;
}

namespace qor_sdk_telemetry::user_metrics {

// One value of the usage-metrics buffer: the record the updater publishes. The sums, the
// maximum and `calls` cover the calls since the previous take; the other fields show the state
// after the last call.
using MetricsSnapshot = updater::UserMetricsState;

// Returns the value published since its previous call, or nothing; consumes it. Called only
// from inside a collection, under the callback's own mutex.
using SnapshotSource = std::function<std::optional<MetricsSnapshot>()>;

inline constexpr std::string_view kMeterName = "qor_usage";
inline constexpr std::string_view kServiceName = "qor-sdk";

using metrics::InstrumentKind;
using metrics::ValueType;

// The instruments in creation order; the observable gauge comes last.
inline constexpr std::array<metrics::InstrumentDescriptor, 16> kUsageInstruments{{
    {"usage.processed", "ms", "Cumulative duration of audio processed this session.",
     InstrumentKind::Gauge, ValueType::U64},
    {"usage.disallowed", "ms",
     "Cumulative duration of audio passed through without processing this session.",
     InstrumentKind::Gauge, ValueType::U64},
    {"audio.sample_rate", "Hz", "Sample rate of the audio stream configured for this session.",
     InstrumentKind::Gauge, ValueType::U64},
    {"audio.channels", "", "Number of audio channels configured for this session.",
     InstrumentKind::Gauge, ValueType::U64},
    {"audio.frame_size", "{samples}",
     "Number of samples per processing block configured for this session.", InstrumentKind::Gauge,
     ValueType::U64},
    {"processor.enhancement_level", "", "Current enhancement strength on a scale from 0.0 to 1.0.",
     InstrumentKind::Gauge, ValueType::F64},
    {"processor.bypass", "",
     "Whether the enhancement processor is in bypass mode (1 = bypass active, 0 = processing "
     "active).",
     InstrumentKind::Gauge, ValueType::U64},
    {"processor.vad_created", "",
     "Whether this session runs a dedicated voice activity detection (VAD) model (1 = VAD "
     "model, 0 = any other model).",
     InstrumentKind::Gauge, ValueType::U64},
    {"experimental.processor.realtime_violations", "",
     "Cumulative number of process() calls that exceeded the audio buffer duration, "
     "indicating real-time budget overruns.",
     InstrumentKind::Counter, ValueType::U64},
    {"experimental.processor.process_duration_avg", "ns",
     "Average wall-clock time spent inside process() per call over the last export interval.",
     InstrumentKind::Gauge, ValueType::F64},
    {"experimental.processor.process_duration_max", "ns",
     "Peak wall-clock time spent inside process() in any single call during the last export "
     "interval.",
     InstrumentKind::Gauge, ValueType::U64},
    {"experimental.vad.speech_duration", "ms",
     "Cumulative duration of audio frames classified as containing speech by the voice "
     "activity detector. Reported for dedicated VAD models only; always zero for enhancement "
     "and bypass models.",
     InstrumentKind::Gauge, ValueType::U64},
    {"experimental.audio.input_clipping_samples", "{samples}",
     "Cumulative number of input samples outside the [-1.0, 1.0] range (full-scale clipping).",
     InstrumentKind::Counter, ValueType::U64},
    {"experimental.audio.output_clipping_samples", "{samples}",
     "Cumulative number of output samples whose absolute value reached or exceeded 1.0 "
     "(full-scale clipping) after enhancement.",
     InstrumentKind::Counter, ValueType::U64},
    {"experimental.audio.snr", "dB",
     "Signal-to-noise ratio of the enhanced audio over the last export interval, computed as "
     "10*log10(signal_power / noise_power) where noise is the residual between the original "
     "and enhanced signal. Not reported during bypass.",
     InstrumentKind::Gauge, ValueType::F64},
    {"processor.output_delay", "{samples}",
     "Algorithmic delay introduced by the enhancement model, measured in samples.",
     InstrumentKind::ObservableGauge, ValueType::U64},
}};

// The three attributes of every data point.
struct SessionAttributes {
  std::string session_id;   // session.id
  std::string sdk_version;  // sdk.version: version text, a hyphen, the binding's name
  std::string model_id;     // model.id
};

// What one exporting session needs for its whole life.
struct OtelState {
  std::shared_ptr<metrics::MeterProvider> provider;
  std::shared_ptr<metrics::SharedReader> reader;  // the provider's only reader
  // Its request queue lets one export run at a time; the loop's step and the final flush
  // wait their turn in it.
  std::unique_ptr<otlp::OtlpExporter> exporter;
  // The last collected batch whose export has not completed (kept for the final flush).
  std::mutex pending_mutex;
  std::shared_ptr<const metrics::ResourceMetrics> pending;
};

// Builds the exporter from `settings` (read from the environment when the session was
// created), then the provider (resource: service.name = "qor-sdk" only), the shared reader,
// the meter and its instruments, and the observable callback that owns `source`. Nothing when
// the exporter cannot be built: the session then exports nothing, and nothing is reported.
std::shared_ptr<OtelState> build_meter_provider(
    asio::io_context& io, std::variant<otlp::ExporterSettings, otlp::ExporterBuildError> settings,
    const SessionAttributes& attributes, SnapshotSource source);

// The same with an exporter made by the caller.
std::shared_ptr<OtelState> build_meter_provider_with(std::unique_ptr<otlp::OtlpExporter> exporter,
                                                     const SessionAttributes& attributes,
                                                     SnapshotSource source);

// The records one taken snapshot makes, in recording order, through the instruments of
// kUsageInstruments (by index). Values a snapshot does not define (no calls, no maximum, no
// finite signal-to-noise ratio) are left out.
struct RecordedValue {
  size_t instrument;  // index into kUsageInstruments
  bool add;           // counters add; gauges set
  std::variant<uint64_t, double> value;
};
std::vector<RecordedValue> values_of(const MetricsSnapshot& snapshot);

// One collection through the shared reader and one export of the result. `done` runs when the
// export has finished or failed (or at once when the collection fails).
void collect_and_export(const std::shared_ptr<OtelState>& state, std::function<void()> done);

// The export loop: collect_and_export at once, then once per `period`. Returns the loop, which
// the caller stops (stop_export_loop) when the session ends. A zero period is an internal fault.
std::shared_ptr<utils::IntervalLoop> export_loop(asio::io_context& io,
                                                 std::chrono::nanoseconds period,
                                                 const std::shared_ptr<OtelState>& state);

// The loop's period for a session's settings: the export interval, 60 s when it is zero.
std::chrono::nanoseconds export_period(const settings::OtelSettings& settings);

// Stops the loop and abandons the export in progress; its batch stays pending.
void stop_export_loop(const std::shared_ptr<utils::IntervalLoop>& loop,
                      const std::shared_ptr<OtelState>& state);

// The final flush: exports again the batch whose export was cut off, if any, then collects and
// exports once more. `done` runs when both have finished (each ends within the request time
// limit).
void shutdown_flush(const std::shared_ptr<OtelState>& state, std::function<void()> done);

}  // namespace qor_sdk_telemetry::user_metrics
