// The metrics updater: the real-time check, the standalone and merged records, and what the
// reader sees after any sequence of calls and takes.

#include "core/qor-sdk-telemetry/src/updater.h"

#include <gtest/gtest.h>

#include <vector>

#include "tests/support/cpp/alloc_counter.h"
#include "tests/support/cpp/expect_fatal.h"

namespace {

using namespace qor_sdk_telemetry::updater;
using std::chrono::nanoseconds;

// One hour past the clock's epoch, so the negative offsets some tests pass to after() still give a
// time later than the epoch.
const MonotonicClock::time_point kT0 = MonotonicClock::time_point() + std::chrono::hours(1);

// A call of an exporting session that started at kT0.
CallMetrics call_of(std::uint64_t sample_rate = 48000, std::uint64_t block_size = 480) {
  CallMetrics c;
  c.start = kT0;
  c.calls = 1;
  c.sample_rate = sample_rate;
  c.block_size = block_size;
  return c;
}

// A negative argument gives a time before the start of the call, which
// ClockEarlierThanStartCountsAsNoTime relies on.
MonotonicClock::time_point after(std::int64_t ns) { return kT0 + nanoseconds(ns); }

// Keeps both halves of one buffer, so a test can write and read in turn on one thread. The end
// time of each call is passed in, so results do not depend on how fast the test runs.
struct Buffer {
  UsageBuffer::Halves halves = UsageBuffer::create(UserMetricsState{});
  void update(const CallMetrics& c, std::int64_t elapsed_ns) {
    MetricsUpdater::update_at(c, &halves.writer, after(elapsed_ns));
  }
  std::optional<UserMetricsState> take() {
    // A null pointer means nothing was published since the last take. The value is copied out, so
    // a test can go on updating and still compare it.
    const UserMetricsState* v = halves.reader.take();
    return v ? std::optional(*v) : std::nullopt;
  }
};

// A call violates only when it takes strictly longer than block / rate seconds. For 480 samples at
// 48000 Hz that is 10,000,000 ns, so one nanosecond more is the first violation.
TEST(RealtimeViolation, BudgetIsTheConfiguredBlockDuration) {
  struct Row {
    std::uint64_t rate, block, elapsed, expected;
  };
  // In the last row, block times 1,000,000,000 does not fit in 64 bits. Wrapped, it would become
  // 2^64 - 1,000,000,000, which is below the elapsed time, and the row would give 1 instead of 0.
  for (const Row& r : std::vector<Row>{
           {48000, 480, 10'000'000, 0},  // exactly as long as the block
           {48000, 480, 10'000'001, 1},
           {48000, 480, 0, 0},
           {44100, 441, 10'000'000, 0},
           {44100, 441, 10'000'001, 1},
           {16000, 1, 62'500, 0},  // 62.5 us exactly
           {16000, 1, 62'501, 1},
           {22050, 1, 45'351, 0},  // 45351.47 ns truncates to 45351
           {22050, 1, 45'352, 1},
           {0, 480, ~0ull, 0},    // no rate: no budget, never a violation
           {1, ~0ull, ~0ull, 0},  // huge block: no overflow
       }) {
    EXPECT_EQ(realtime_violation(r.rate, r.block, r.elapsed), r.expected)
        << r.rate << " Hz, block " << r.block << ", " << r.elapsed << " ns";
  }
}

TEST(MetricsUpdater, WorkedExampleOfThreeCallsThenOne) {
  Buffer b;
  b.update(call_of(), 2'000'000);
  b.update(call_of(), 3'000'000);
  b.update(call_of(), 4'000'000);
  auto v = b.take();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->calls, 3u);
  // 2 + 3 + 4 ms. Each call stays under its 10 ms budget, so no violation is counted even though
  // the sum nears it.
  EXPECT_EQ(v->duration_sum_ns, 9'000'000u);
  EXPECT_EQ(v->duration_max_ns, 4'000'000u);
  EXPECT_EQ(v->realtime_violations, 0u);
  EXPECT_FALSE(b.take()) << "nothing new after the take";
  // The earlier record has been taken, so this call must start a fresh one. Merged into the old
  // values it would give 4 calls and keep the 4 ms maximum.
  b.update(call_of(), 1'000'000);
  v = b.take();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->calls, 1u);
  EXPECT_EQ(v->duration_sum_ns, 1'000'000u);
  EXPECT_EQ(v->duration_max_ns, 1'000'000u);
}

TEST(MetricsUpdater, NeverTakenMergesKeepGrowingAndLatestFieldsFollowTheLastCall) {
  Buffer b;
  UserMetricsState expected;
  // Only 12,000,000 and 10,000,001 exceed the 10 ms budget, so two violations are due. The largest
  // value is second and the smallest last but one in rank, which tells a kept maximum from one
  // that follows the last call.
  const std::vector<std::int64_t> elapsed = {5, 12'000'000, 7, 9'999'999, 10'000'001, 3};
  for (std::size_t i = 0; i < elapsed.size(); ++i) {
    CallMetrics c = call_of();
    c.input_clipped_samples = i;
    c.output_clipped_samples = 2 * i;
    c.signal_power_sum = 0.5 * static_cast<double>(i);
    c.noise_power_sum = 0.25;
    c.processed_ms = 100 * (i + 1);
    c.not_processed_ms = 7 * i;
    c.speech_ms = 3 * i;
    // The last call (i = 5) sets this flag, while bypass is set only at i = 2 and must end false.
    // A merge that combined flags with "or" would leave bypass true.
    c.vad_active = i % 2 == 1;
    c.output_delay = 960 + i;
    c.enhancement_level = 0.1f * static_cast<float>(i);
    c.bypass = i == 2;
    b.update(c, elapsed[i]);
    const auto e = static_cast<std::uint64_t>(elapsed[i]);
    expected.calls += 1;
    expected.input_clipped_samples += i;
    expected.output_clipped_samples += 2 * i;
    // Halves and quarters add up exactly in binary, so the whole state can be compared with ==
    // below.
    expected.signal_power_sum += 0.5 * static_cast<double>(i);
    expected.noise_power_sum += 0.25;
    expected.duration_sum_ns += e;
    expected.duration_max_ns = std::max(expected.duration_max_ns, e);
    expected.realtime_violations += e > 10'000'000 ? 1 : 0;
    // From here on the fields are overwritten, not added: the record describes the latest call.
    expected.processed_ms = c.processed_ms;
    expected.not_processed_ms = c.not_processed_ms;
    expected.speech_ms = c.speech_ms;
    expected.vad_active = c.vad_active;
    expected.sample_rate = 48000;
    expected.block_size = 480;
    expected.output_delay = c.output_delay;
    expected.enhancement_level = c.enhancement_level;
    expected.bypass = c.bypass;
  }
  auto v = b.take();
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, expected);
  EXPECT_EQ(v->realtime_violations, 2u);
  EXPECT_EQ(v->duration_max_ns, 12'000'000u);
}

TEST(MetricsUpdater, RecordWithoutSampleRateNeverCountsAViolation) {
  Buffer b;
  // Each call lasts 1000 s, far beyond a real block. With no sample rate there is no budget to
  // exceed, but calls and durations are still counted.
  for (int i = 0; i < 5; ++i) b.update(call_of(0, 0), 1'000'000'000'000);
  auto v = b.take();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->calls, 5u);
  EXPECT_EQ(v->realtime_violations, 0u);
  EXPECT_EQ(v->duration_sum_ns, 5'000'000'000'000u);
}

TEST(MetricsUpdater, ClockEarlierThanStartCountsAsNoTime) {
  Buffer b;
  b.update(call_of(), 4'000'000);
  // One sample at 48000 Hz lasts about 20,833 ns. A negative difference turned into an unsigned
  // number would be huge and would spoil the sum, the maximum and the violation count at once.
  b.update(call_of(48000, 1), -50'000'000);  // a one-sample budget would be broken by any time
  auto v = b.take();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->calls, 2u);
  EXPECT_EQ(v->duration_sum_ns, 4'000'000u);
  EXPECT_EQ(v->duration_max_ns, 4'000'000u) << "the maximum is not raised";
  EXPECT_EQ(v->realtime_violations, 0u);

  // After the take this call goes out as a standalone record, so the same rule is checked without
  // a merge, and with the smallest step back.
  b.update(call_of(48000, 1), -1);
  v = b.take();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->duration_sum_ns, 0u);
  EXPECT_EQ(v->duration_max_ns, 0u);
  EXPECT_EQ(v->realtime_violations, 0u);
}

TEST(MetricsUpdater, TakeBetweenLoadAndPublicationLosesAndDoublesNothing) {
  auto halves = UsageBuffer::create(UserMetricsState{});
  CallMetrics c = call_of();
  MetricsUpdater::update_at(c, &halves.writer, after(1));
  MetricsUpdater::update_at(c, &halves.writer, after(1));  // merged: calls 2, unread
  // The third call's first round writes the merged candidate (calls 3); the reader takes the
  // unread value in between, so the round fails and the standalone value (calls 1) goes out.
  std::uint64_t taken_between = 0;
  // The steps of an update are spelled out here so that a take can be placed between reading the
  // last value and publishing the merged one.
  const UserMetricsState last = halves.writer.last();
  const std::uint64_t elapsed = 1;
  const UserMetricsState standalone = standalone_state(c, elapsed, 0);
  const UserMetricsState merged = merged_state(last, c, elapsed, 0);
  bool first_round = true;
  halves.writer.publish_merged_with_hook(standalone, merged, [&] {
    // The hook must take only once. In a later round nothing new would be unread, take() would
    // return null and the dereference below would fail.
    if (!first_round) return;
    first_round = false;
    taken_between = halves.reader.take()->calls;
  });
  const UserMetricsState* after_take = halves.reader.take();
  ASSERT_NE(after_take, nullptr);
  EXPECT_EQ(taken_between, 2u);
  EXPECT_EQ(after_take->calls, 1u);
  // Had the merged candidate gone out after the take, the sum would be 2 + 3 = 5; had the third
  // call been lost, it would be 2.
  EXPECT_EQ(taken_between + after_take->calls, 3u);
}

TEST(MetricsUpdaterDeathTest, MissingStartOfAnExportingCallIsAnInternalFault) {
  EXPECT_FATAL(
      {
        auto halves = UsageBuffer::create(UserMetricsState{});
        MetricsUpdater::update(CallMetrics{}, &halves.writer);
      },
      "Call metrics of an exporting session need a start time");
}

TEST(MetricsUpdater, UpdateAllocatesNothingAndTakesNoLock) {
  // Without working counters the zeros checked at the end would prove nothing, so the test is
  // skipped.
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  auto halves = UsageBuffer::create(UserMetricsState{});
  CallMetrics c = call_of();
  // Opened after the buffer is created, so that only the updates and takes are counted.
  qor_testing::CountingScope scope;
  for (int i = 0; i < 1000; ++i) {
    c.start = MonotonicClock::now();
    MetricsUpdater::update(c, &halves.writer);
    // A take every seventh round exercises both ways of publishing: the call right after a take
    // starts a new record, and the following ones merge into it.
    if (i % 7 == 0) halves.reader.take();
  }
  const auto counts = scope.counts();
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.locks, 0u);
}

}  // namespace
