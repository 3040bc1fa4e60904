// The usage meter without a network: what a snapshot records, how values accumulate across
// collections, the shared reader, and the export loop's schedule.

#include "core/qor-sdk-telemetry/src/user_metrics.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cmath>
#include <deque>
#include <fstream>
#include <sstream>

#include "core/qor-sdk-telemetry/src/interval_loop.h"
#include "core/qor-root-certificates/src/root_certificates.h"
#include "tests/support/cpp/expect_fatal.h"

namespace {

namespace um = qor_sdk_telemetry::user_metrics;
namespace m = qor_sdk_telemetry::metrics;
namespace o = qor_sdk_telemetry::otlp;
using qor_sdk_telemetry::utils::IntervalLoop;
using qor_sdk_telemetry::utils::Tick;

// ---- arithmetic of one snapshot ---------------------------------------------------------------

std::optional<double> recorded_double(const um::MetricsSnapshot& s, std::string_view name) {
  // Each recorded value names its instrument by an index into kUsageInstruments. If the value is
  // held as another type, std::get throws, so a changed type fails the test instead of looking
  // like a missing value.
  for (const um::RecordedValue& v : um::values_of(s)) {
    if (um::kUsageInstruments[v.instrument].name == name) return std::get<double>(v.value);
  }
  return std::nullopt;
}

// The integer counterpart of recorded_double, with the same rule: nullopt means the instrument was
// not recorded at all, which differs from a recorded 0.
std::optional<uint64_t> recorded_u64(const um::MetricsSnapshot& s, std::string_view name) {
  for (const um::RecordedValue& v : um::values_of(s)) {
    if (um::kUsageInstruments[v.instrument].name == name) return std::get<uint64_t>(v.value);
  }
  return std::nullopt;
}

struct ArithmeticCase {
  std::string name;
  um::MetricsSnapshot snapshot;
  const char* instrument;
  std::optional<double> expected;  // nullopt: nothing recorded for that instrument
};

// Starts from a default snapshot and applies the change, so each table row shows only the fields
// its result depends on.
um::MetricsSnapshot with(auto change) {
  um::MetricsSnapshot s;
  change(s);
  return s;
}

class Arithmetic : public testing::TestWithParam<ArithmeticCase> {};

TEST_P(Arithmetic, Table) {
  const ArithmeticCase& c = GetParam();
  const std::optional<double> got = recorded_double(c.snapshot, c.instrument);
  // Must stop the test on a mismatch: below, *c.expected is read whenever a value was recorded,
  // and it would be empty if none was expected.
  ASSERT_EQ(got.has_value(), c.expected.has_value());
  if (got) {
    // Allows for the last-digit rounding of the division and the logarithm.
    EXPECT_DOUBLE_EQ(*got, *c.expected);
  }
}

const char* const kAvg = "experimental.processor.process_duration_avg";
const char* const kSnr = "experimental.audio.snr";

// The average is sum / calls, and the ratio is 10 * log10(signal / noise): 100 / 1 gives 20, and 1
// / 1000 gives -30. The last row expects the float widened as it is, about 0.1000000015, which is
// not equal to the double 0.1.
INSTANTIATE_TEST_SUITE_P(
    UsageMetrics, Arithmetic,
    testing::Values(ArithmeticCase{"AverageOfThreeCalls", with([](auto& s) {
                                     s.calls = 3;
                                     s.duration_sum_ns = 9'000'000;
                                   }),
                                   kAvg, 3'000'000.0},
                    ArithmeticCase{"NoAverageWithoutCalls", with([](auto& s) {
                                     s.calls = 0;
                                     // The sum is non-zero so that only the call count can
                                     // suppress the average; dividing by it would give infinity.
                                     s.duration_sum_ns = 5;
                                   }),
                                   kAvg, std::nullopt},
                    ArithmeticCase{"SnrOfHundredToOne", with([](auto& s) {
                                     s.signal_power_sum = 100.0;
                                     s.noise_power_sum = 1.0;
                                   }),
                                   kSnr, 20.0},
                    ArithmeticCase{"SnrBelowZero", with([](auto& s) {
                                     s.signal_power_sum = 1.0;
                                     s.noise_power_sum = 1000.0;
                                   }),
                                   kSnr, -30.0},
                    // log10(0) is negative infinity, which is not finite.
                    ArithmeticCase{"NoSnrForSilentSignal", with([](auto& s) {
                                     s.signal_power_sum = 0.0;
                                     s.noise_power_sum = 1.0;
                                   }),
                                   kSnr, std::nullopt},
                    ArithmeticCase{"NoSnrWithoutResidual", with([](auto& s) {
                                     s.signal_power_sum = 5.0;
                                     // Dividing by this zero would give infinity, so no value may
                                     // be recorded.
                                     s.noise_power_sum = 0.0;
                                   }),
                                   kSnr, std::nullopt},
                    ArithmeticCase{"NoSnrForNaN", with([](auto& s) {
                                     // The noise sum is valid here, so a check of the divisor
                                     // alone would let NaN through.
                                     s.signal_power_sum = NAN;
                                     s.noise_power_sum = 1.0;
                                   }),
                                   kSnr, std::nullopt},
                    ArithmeticCase{"EnhancementLevelWidened",
                                   with([](auto& s) { s.enhancement_level = 0.1f; }),
                                   "processor.enhancement_level", static_cast<double>(0.1f)}),
    [](const auto& info) { return info.param.name; });

TEST(UsageMetrics, MaximumOnlyWhenNonZeroAndFlagsAsNumbers) {
  um::MetricsSnapshot s;
  // A maximum of zero means no measurement and is left out, while false flags are recorded as 0,
  // so an absent flag cannot be mistaken for false.
  EXPECT_FALSE(recorded_u64(s, "experimental.processor.process_duration_max"));
  EXPECT_EQ(recorded_u64(s, "processor.bypass"), 0u);
  EXPECT_EQ(recorded_u64(s, "processor.vad_created"), 0u);
  s.duration_max_ns = 4'000'000;
  s.bypass = true;
  s.vad_active = true;
  EXPECT_EQ(recorded_u64(s, "experimental.processor.process_duration_max"), 4'000'000u);
  EXPECT_EQ(recorded_u64(s, "processor.bypass"), 1u);
  EXPECT_EQ(recorded_u64(s, "processor.vad_created"), 1u);
  // The snapshot was given no channel count; 1 is recorded regardless.
  EXPECT_EQ(recorded_u64(s, "audio.channels"), 1u);
}

TEST(UsageMetrics, RecordingOrderStartsWithTheObservableGauge) {
  um::MetricsSnapshot s;
  // Calls, the maximum and both power sums are set because the average, the maximum and the ratio
  // are otherwise left out. With them all 16 instruments appear and the full order can be
  // compared.
  s.calls = 1;
  s.duration_max_ns = 1;
  s.signal_power_sum = 2.0;
  s.noise_power_sum = 1.0;
  std::vector<std::string_view> names;
  for (const um::RecordedValue& v : um::values_of(s)) {
    names.push_back(um::kUsageInstruments[v.instrument].name);
  }
  const std::vector<std::string_view> expected{"processor.output_delay",
                                               "usage.processed",
                                               "usage.disallowed",
                                               "experimental.vad.speech_duration",
                                               "audio.sample_rate",
                                               "audio.frame_size",
                                               "audio.channels",
                                               "processor.enhancement_level",
                                               "processor.bypass",
                                               "processor.vad_created",
                                               "experimental.processor.realtime_violations",
                                               "experimental.processor.process_duration_avg",
                                               "experimental.processor.process_duration_max",
                                               "experimental.audio.input_clipping_samples",
                                               "experimental.audio.output_clipping_samples",
                                               "experimental.audio.snr"};
  EXPECT_EQ(names, expected);
}

// ---- collections ------------------------------------------------------------------------------

// A state whose exporter is never used: collections only.
struct MeterFixture {
  // Declared first so that it is destroyed last, after the state whose exporter was created on it.
  asio::io_context io;
  // What the callback hands out, one entry per collection. An empty entry stands for a collection
  // with nothing new, and so does an empty queue.
  std::deque<std::optional<um::MetricsSnapshot>> published;
  std::shared_ptr<um::OtelState> state;

  MeterFixture() {
    o::ExporterSettings settings;
    settings.endpoint = "http://127.0.0.1:9/v1/metrics";
    // The callback keeps a pointer to this fixture, so the fixture must stay at its address for as
    // long as the state can collect.
    state = um::build_meter_provider_with(o::OtlpExporter::create(io, settings),
                                          {"session-1", "0.25.1-python", "model-a"},
                                          [this]() -> std::optional<um::MetricsSnapshot> {
                                            if (published.empty()) return std::nullopt;
                                            auto next = published.front();
                                            published.pop_front();
                                            return next;
                                          });
  }

  m::ResourceMetrics collect() {
    m::ResourceMetrics batch;
    // std::monostate is the success result. ASSERT_TRUE cannot be used here, since it returns
    // without a value and this function has to return the batch.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(state->reader->collect(batch)));
    return batch;
  }
};

// Returns the first metric of that name in any scope, or null. The pointer leads into the batch,
// so the batch must outlive it.
const m::MetricData* find(const m::ResourceMetrics& batch, std::string_view name) {
  for (const auto& scope : batch.scopes) {
    for (const auto& data : scope.metrics) {
      if (data.name == name) return &data;
    }
  }
  return nullptr;
}

int64_t int_value(const m::ResourceMetrics& batch, std::string_view name) {
  const m::MetricData* data = find(batch, name);
  // Also rejects a metric with several points, since reading only the first would hide a
  // duplicate.
  if (data == nullptr || data->points.size() != 1) {
    // Marks the test as failed but lets it run on; the -1 only fills the return value.
    ADD_FAILURE() << "no single point for " << name;
    return -1;
  }
  return std::get<int64_t>(data->points[0].value);
}

TEST(UsageMeter, NothingPublishedRecordsNothing) {
  MeterFixture f;
  const m::ResourceMetrics batch = f.collect();
  // With no snapshot there is not even an empty scope, yet the resource is still reported.
  EXPECT_TRUE(batch.scopes.empty());
  ASSERT_EQ(batch.resource.size(), 1u);
  EXPECT_EQ(batch.resource[0], (m::Attribute{"service.name", "qor-sdk"}));
}

TEST(UsageMeter, CountersGrowAndGaugesKeepTheirLastValue) {
  MeterFixture f;
  um::MetricsSnapshot a;
  a.calls = 3;
  a.duration_sum_ns = 9'000'000;
  a.duration_max_ns = 4'000'000;
  a.realtime_violations = 2;
  a.input_clipped_samples = 5;
  a.processed_ms = 1500;
  a.signal_power_sum = 100.0;
  a.noise_power_sum = 1.0;
  // Calls, maximum and power sums keep their defaults in this one, so a later collection shows
  // what happens to gauges that get no new value.
  um::MetricsSnapshot b;
  b.realtime_violations = 1;
  b.input_clipped_samples = 7;
  b.processed_ms = 3000;
  // Three collections: the first snapshot, nothing new, then the second snapshot.
  f.published = {a, std::nullopt, b};

  const m::ResourceMetrics first = f.collect();
  ASSERT_EQ(first.scopes.size(), 1u);
  EXPECT_EQ(first.scopes[0].scope_name, "qor_usage");
  // The first snapshot has calls, a maximum and both power sums, so none of the optional
  // instruments is missing.
  EXPECT_EQ(first.scopes[0].metrics.size(), 16u);
  EXPECT_EQ(int_value(first, "experimental.processor.realtime_violations"), 2);
  EXPECT_EQ(int_value(first, "usage.processed"), 1500);

  // Nothing new: the same cumulative values again.
  const m::ResourceMetrics second = f.collect();
  // Still 2, not 4: an export without a new snapshot must not add the old one again.
  EXPECT_EQ(int_value(second, "experimental.processor.realtime_violations"), 2);
  EXPECT_EQ(int_value(second, "experimental.audio.input_clipping_samples"), 5);

  const m::ResourceMetrics third = f.collect();
  // Counters add up over snapshots: 2 + 1 here and 5 + 7 below.
  EXPECT_EQ(int_value(third, "experimental.processor.realtime_violations"), 3);
  EXPECT_EQ(int_value(third, "experimental.audio.input_clipping_samples"), 12);
  // Replaced, not added: the snapshot already holds a running total, and adding would give 4500.
  EXPECT_EQ(int_value(third, "usage.processed"), 3000);
  // b had no calls, no maximum and no residual: the last values stay.
  EXPECT_EQ(std::get<double>(find(third, kAvg)->points[0].value), 3'000'000.0);
  EXPECT_EQ(std::get<double>(find(third, kSnr)->points[0].value), 20.0);
  EXPECT_EQ(int_value(third, "experimental.processor.process_duration_max"), 4'000'000);

  // Every point carries the same start time, and a time not before it.
  for (const auto& data : third.scopes[0].metrics) {
    for (const auto& p : data.points) {
      EXPECT_EQ(p.start_time_unix_nano, third.scopes[0].metrics[0].points[0].start_time_unix_nano);
      EXPECT_GE(p.time_unix_nano, p.start_time_unix_nano);
    }
  }
}

TEST(UsageMeter, HugeCountersSaturateInsteadOfWrapping) {
  MeterFixture f;
  um::MetricsSnapshot a;
  // Adding 10 to this in 64 unsigned bits would wrap round to 8. Points carry signed 64-bit
  // values, so the expected result is the largest of those, which this snapshot alone already
  // exceeds.
  a.output_clipped_samples = std::numeric_limits<uint64_t>::max() - 1;
  um::MetricsSnapshot b;
  b.output_clipped_samples = 10;
  f.published = {a, b};
  // The result is dropped; the call is needed to bring the first snapshot into the running total.
  f.collect();
  EXPECT_EQ(int_value(f.collect(), "experimental.audio.output_clipping_samples"),
            std::numeric_limits<int64_t>::max());
}

TEST(SharedReader, CollectsOnlyFromItsFirstLiveProvider) {
  auto reader = std::make_shared<m::SharedReader>();
  m::ResourceMetrics batch;
  // No provider has been built with this reader yet, and the caller must be able to tell that from
  // an empty batch.
  EXPECT_EQ(std::get<m::CollectError>(reader->collect(batch)), m::CollectError::NotRegistered);
  auto first = m::MeterProvider::create({{"service.name", "one"}}, reader);
  // Both providers are held in variables because the first has to be alive still when collect
  // runs; otherwise the test would not show that the second does not replace it.
  auto second = m::MeterProvider::create({{"service.name", "two"}}, reader);
  ASSERT_TRUE(std::holds_alternative<std::monostate>(reader->collect(batch)));
  EXPECT_EQ(batch.resource[0].value, "one");
  // Cumulative means that each export carries the total so far, which is why the meter tests above
  // expect unchanged values when nothing new was published.
  EXPECT_EQ(reader->temporality(m::InstrumentKind::Counter), m::Temporality::Cumulative);
  EXPECT_EQ(reader->temporality(m::InstrumentKind::Gauge), m::Temporality::Cumulative);
  EXPECT_EQ(reader->debug_text(), "SharedReader");
  EXPECT_TRUE(reader->force_flush());
  reader->shutdown();
  // Both providers still exist here, so the error comes from the shutdown and not from a missing
  // registration.
  EXPECT_EQ(std::get<m::CollectError>(reader->collect(batch)), m::CollectError::ShutDown);
}

// ---- the export loop's schedule ---------------------------------------------------------------

TEST(IntervalLoop, ZeroPeriodIsAnInternalFault) {
  asio::io_context io;
  EXPECT_FATAL(IntervalLoop::start(io, std::chrono::nanoseconds(0), [](auto&, auto) {}),
               "`period` must be non-zero.");
}

TEST(IntervalLoop, MissedTicksRunBackToBackOnTheOriginalSchedule) {
  using namespace std::chrono;
  asio::io_context io;
  const nanoseconds period = milliseconds(20);
  struct Run {
    Tick tick;
    steady_clock::time_point started;
  };
  std::vector<Run> runs;
  // Lets the first step take long without blocking the io_context, so the loop could start another
  // step in the meantime if it did not wait for done.
  asio::steady_timer slow(io);
  const auto before = steady_clock::now();
  // Declared before it is assigned because the step calls stop() through it. That works only
  // because start does not run the step itself, as checked below.
  std::shared_ptr<IntervalLoop> loop;
  loop = IntervalLoop::start(io, period, [&](const Tick& tick, std::function<void()> done) {
    runs.push_back({tick, steady_clock::now()});
    if (tick.index == 0) {
      // The first step outlasts three and a half periods.
      slow.expires_after(period * 7 / 2);
      // The completion is captured by copy, since the step's own parameter is gone when the timer
      // fires. The step thus ends after 20 ms * 7 / 2 = 70 ms, when the ticks due at 20, 40 and 60
      // ms have passed.
      slow.async_wait([done](auto) { done(); });
    } else if (tick.index < 4) {
      done();
    } else {
      // Ends the schedule at the fifth tick; without it the loop would keep the io_context busy
      // until the time limit below.
      loop->stop();
      done();  // after stop: nothing more starts
    }
  });
  EXPECT_TRUE(runs.empty());  // the first step runs from the io_context, not inside start
  // Returns as soon as no work is left, so the 30 seconds are only an upper bound for a loop that
  // fails to stop.
  io.run_for(seconds(30));
  ASSERT_EQ(runs.size(), 5u);
  // The due time of the first tick is the origin of the schedule, and the other ticks are measured
  // from it.
  const auto start = runs[0].tick.due;
  EXPECT_GE(start, before);
  for (size_t k = 0; k < runs.size(); ++k) {
    EXPECT_EQ(runs[k].tick.index, k);
    // Ticks keep the schedule start + k * period: a loop that skipped or shifted the missed
    // ticks would report other due times.
    EXPECT_EQ(runs[k].tick.due, start + k * duration_cast<steady_clock::duration>(period));
    // A step may start late but never before its tick is due.
    EXPECT_GE(runs[k].started, runs[k].tick.due);
  }
  // Ticks 1 to 3 were due while the first step ran, so they started after it ended.
  EXPECT_GE(runs[1].started, runs[0].started + period * 7 / 2);
}

TEST(IntervalLoop, CompletionOfAnAbandonedStepStartsNothing) {
  asio::io_context io;
  // Holds the completion outside the step, so the step stays unfinished until the test decides
  // otherwise.
  std::function<void()> pending;
  int steps = 0;
  auto loop = IntervalLoop::start(io, std::chrono::milliseconds(1),
                                  [&](const Tick&, std::function<void()> done) {
                                    ++steps;
                                    pending = std::move(done);
                                  });
  io.run_for(std::chrono::seconds(10));  // returns once the first step waits on nothing
  // Has to stop the test on failure: if no step had run, pending would be empty and calling it
  // would throw.
  ASSERT_EQ(steps, 1);
  // Stopping comes before the completion, so the completion reaches a loop that has already been
  // given up.
  loop->stop();
  pending();
  pending();  // a second call is ignored too
  // The first run ended for lack of work, which leaves the io_context stopped. Without the restart
  // the next run would return at once, and a wrongly started step would go unnoticed.
  io.restart();
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(steps, 1);
}

TEST(UsageMetrics, ExportPeriodOfTheSettings) {
  qor_sdk_telemetry::settings::OtelSettings s;
  // The pair is seconds and nanoseconds. An interval of zero selects 60 seconds, since the loop
  // does not accept a zero period.
  s.export_interval = {0, 0};
  EXPECT_EQ(um::export_period(s), std::chrono::seconds(60));
  // 1 s + 500,000,000 ns = 1500 ms: both parts count.
  s.export_interval = {1, 500'000'000};
  EXPECT_EQ(um::export_period(s), std::chrono::milliseconds(1500));
  s.export_interval = {4294967, 295'000'000};
  EXPECT_EQ(um::export_period(s), std::chrono::milliseconds(4294967295));
  // So many seconds cannot be expressed in nanoseconds; the period is held at the largest value
  // instead of wrapping to a short or negative one.
  s.export_interval = {std::numeric_limits<uint64_t>::max(), 0};
  EXPECT_EQ(um::export_period(s), std::chrono::nanoseconds::max());
}

// ---- built-in roots -----------------------------------------------------------------------------

TEST(BuiltinRoots, EveryCertificateOfTheBundleParses) {
  const std::string_view pem = qor_root_certificates::builtin_roots_pem();
  // The BIO reads the text in place, so the text must outlive it. The length is passed because a
  // string_view need not end in a zero byte.
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  ASSERT_NE(bio, nullptr);
  size_t parsed = 0;
  // Reading ends at the end of the text and also at the first certificate that does not parse. The
  // loop cannot tell the two apart, so the count checks below do: a bad entry leaves the count
  // short.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++parsed;
    // The caller owns each certificate that was read and must free it.
    X509_free(cert);
  }
  BIO_free(bio);
  EXPECT_EQ(parsed, qor_root_certificates::builtin_root_count());
  EXPECT_GE(parsed, 100u);  // a public web PKI root set, not a stray file

  // The same number of certificates as the pinned release holds, counted apart in the list
  // of its roots (one "root" line each).
  std::ifstream pins(QOR_TEST_PINNED_ROOTS);
  // A missing list would otherwise read as zero roots and show up as a confusing mismatch of
  // counts.
  ASSERT_TRUE(pins.good());
  size_t expected = 0;
  // rfind with position 0 only matches at the start of the line, so it is a prefix test, and its
  // result adds 0 or 1.
  for (std::string line; std::getline(pins, line);) expected += line.rfind("root ", 0) == 0;
  EXPECT_EQ(parsed, expected);
}

}  // namespace
