/*
 * Checks the voice decision from its arithmetic upwards: rounding, durations in nanoseconds, the
 * conversion of seconds to hop counts, and then the decisions themselves. A score above the
 * threshold lengthens a run, and speech is declared once the run reaches its minimum. A score that
 * is not above it ends the run, and speech then lasts only while enough recent hops voted yes. The
 * later tests first build such a history and then check which changes of settings keep it and
 * which clear it.
 */
#include "core/qor-dsp/src/vad_processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/qor-dsp/src/duration.h"

namespace {

using qor_dsp::Duration;
using qor_dsp::processors::vad::make_model_decision;
using qor_dsp::processors::vad::max_hold_seconds;
using qor_dsp::processors::vad::run_for_minimum;
using qor_dsp::processors::vad::VadProcessor;
using qor_dsp::processors::vad::VadSettings;
using qor_dsp::processors::vad::window_for_hold;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Feeds the scores and spells the decisions as a string of 'S' (speech) and '.' (none).
std::string decisions(VadProcessor& vad, const std::vector<float>& scores) {
  // The processor is taken by reference, so its run and votes outlast the call. Several tests call
  // this only to build history and ignore the string.
  std::string out;
  for (float s : scores) out += vad.decide(s) ? 'S' : '.';
  return out;
}

TEST(RoundingTest, HalfAwayFromZeroAndSaturatingCounts) {
  struct Row {
    float in;
    float rounded;
    uint64_t count;
  };
  // 0.49999997 is the largest float below 0.5, and 8388609 is 2^23 + 1. Adding 0.5 in float and
  // truncating would push both up by one. 18446744073709551616 is 2^64, one more than a count can
  // hold, so it saturates. Negative values count as 0.
  const Row rows[] = {
      {2.5f, 3.0f, 3},
      {-2.5f, -3.0f, 0},
      {0.49999997f, 0.0f, 0},
      {0.5f, 1.0f, 1},
      {8388609.0f, 8388609.0f, 8388609},
      {-0.0f, -0.0f, 0},
      {1e20f, 1e20f, std::numeric_limits<uint64_t>::max()},
      {18446744073709551616.0f, 18446744073709551616.0f, std::numeric_limits<uint64_t>::max()},
      {kInf, kInf, std::numeric_limits<uint64_t>::max()},
      {-kInf, -kInf, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    EXPECT_EQ(qor_dsp::round_half_away(row.in), row.rounded);
    EXPECT_EQ(qor_dsp::round_to_count(row.in), row.count);
  }
  // NaN compares unequal to itself, so it cannot be a row of the table.
  EXPECT_TRUE(std::isnan(qor_dsp::round_half_away(kNaN)));
  EXPECT_EQ(qor_dsp::round_to_count(kNaN), 0u);
}

TEST(DurationTest, SecondsToAndFromNanoseconds) {
  struct Row {
    float seconds;
    Duration expected;
  };
  // Negative values and NaN become zero, and values too large for the seconds field become the
  // maximum, so no input is rejected.
  const Row rows[] = {
      {0.5f, {0, 500'000'000}},
      {0.03f, {0, 29'999'999}},  // 0.0299999993 s: the nearest whole nanosecond
      {1.5f, {1, 500'000'000}},
      {0.0f, {0, 0}},
      {-1.0f, {0, 0}},
      {kNaN, {0, 0}},
      {-kInf, {0, 0}},
      {kInf, qor_dsp::max_duration()},
      {1e30f, qor_dsp::max_duration()},
      {4e9f, {4'000'000'000, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.seconds);
    EXPECT_EQ(qor_dsp::duration_from_seconds_f32(row.seconds), row.expected);
  }
  // 1 / 48000 s is 20833.33 ns and 1 / 44100 s is 22675.74 ns, so the second shows rounding to
  // nearest and not truncation. In the third, 999999999.9 ns rounds up to a full second and has to
  // carry.
  EXPECT_EQ(qor_dsp::duration_from_seconds_f64(1.0 / 48000.0), (Duration{0, 20'833}));
  EXPECT_EQ(qor_dsp::duration_from_seconds_f64(1.0 / 44100.0), (Duration{0, 22'676}));
  EXPECT_EQ(qor_dsp::duration_from_seconds_f64(0.9999999999), (Duration{1, 0}));
  EXPECT_EQ((Duration{0, 20'833}).as_seconds(), 20833.0f / 1e9f);
  EXPECT_EQ((Duration{2, 250'000'000}).as_seconds(), 2.25f);
  // 0.03f becomes 29999999 ns and still comes back as the same float, because the error is less
  // than half the spacing of floats there.
  EXPECT_EQ(qor_dsp::seconds_through_nanos(0.03f), 0.03f);
}

TEST(DurationTest, SaturatingAddition) {
  EXPECT_EQ(qor_dsp::saturating_add(Duration{0, 999'999'999}, {0, 1}), (Duration{1, 0}));
  EXPECT_EQ(qor_dsp::saturating_add(qor_dsp::max_duration(), {0, 1}), qor_dsp::max_duration());
  // The largest seconds value alone is not yet the maximum: the nanoseconds still have room, so
  // the sum is exact and not clamped.
  EXPECT_EQ(qor_dsp::saturating_add(Duration{std::numeric_limits<uint64_t>::max(), 0}, {0, 20'833}),
            (Duration{std::numeric_limits<uint64_t>::max(), 20'833}));
  // A nanosecond field out of its range (as a file might carry) still adds without wrapping.
  EXPECT_EQ(qor_dsp::saturating_add(Duration{0, 4'000'000'000u}, {0, 4'000'000'000u}),
            (Duration{8, 0}));
  // Seconds are compared first, and nanoseconds decide only when the seconds are equal.
  EXPECT_LT((Duration{0, 5}), (Duration{1, 0}));
  EXPECT_GT((Duration{1, 1}), (Duration{1, 0}));
}

TEST(VadConversionTest, HoldAndMinimumSpeechToHopCounts) {
  struct Row {
    float seconds;
    uint32_t rate;
    size_t hop;
    size_t window;
    uint64_t majority;
    uint64_t run;  // the same seconds as a minimum speech duration
  };
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // 0.5 s at 48000 Hz with hop 480 is 50 hops. The window is twice that, 100, and the majority is
  // half the window, 50. 5 s would need a window of 1000 and is capped at 600, while the minimum
  // run has no such cap and stays 500. Window 0 still has majority 1, so that no votes never count
  // as a majority.
  const Row rows[] = {
      {0.5f, 48000, 480, 100, 50, 50},    {5.0f, 48000, 480, 600, 300, 500},
      {0.05f, 48000, 480, 10, 5, 5},      {0.5f, 16000, 160, 100, 50, 50},
      {0.03f, 48000, 480, 6, 3, 3},       {0.0f, 48000, 480, 0, 1, 0},
      {0.004f, 48000, 480, 0, 1, 0},  // 0.4 hops round to 0
      {0.005f, 48000, 480, 2, 1, 1},  // 0.5 hops round away from zero
      {-1.0f, 48000, 480, 0, 1, 0},       {kNaN, 48000, 480, 0, 1, 0},
      {kInf, 48000, 480, 600, 300, kMax}, {1e30f, 48000, 480, 600, 300, kMax},
      {0.5f, 48000, 0, 600, 300, kMax},  // hop 0: infinitely many hops, saturated
      {0.0f, 48000, 0, 0, 1, 0},         // 0 / 0 is NaN: no hops
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.seconds << " s at " << row.rate << "/" << row.hop);
    const size_t window = window_for_hold(row.seconds, row.rate, row.hop);
    EXPECT_EQ(window, row.window);
    EXPECT_EQ(qor_dsp::processors::vad::majority_for_window(window), row.majority);
    EXPECT_EQ(run_for_minimum(row.seconds, row.rate, row.hop), row.run);
  }
  // The longest hold is half the 600-hop cap, expressed in seconds: 300 * 480 / 48000 = 3 and 300
  // * 960 / 48000 = 6.
  EXPECT_EQ(max_hold_seconds(48000, 480), 3.0f);
  EXPECT_EQ(max_hold_seconds(16000, 160), 3.0f);
  EXPECT_EQ(max_hold_seconds(48000, 960), 6.0f);
}

TEST(VadDecisionTest, DecisionTables) {
  struct Row {
    const char* what;
    float threshold;
    float hold;     // seconds at 48000 Hz, hop 480 (10 ms)
    float minimum;  // seconds
    std::vector<float> scores;
    const char* expected;
  };
  // At 10 ms per hop, a hold of 0.02 s gives window 4 and majority 2, and a minimum of 0.05 s
  // gives run 5. In the hold row, the fourth hop still sees two yes votes among the last four,
  // while the fifth sees one and speech ends. The comparison is strict: 0.50000006 is the next
  // float above 0.5 and counts.
  const Row rows[] = {
      {"score equal to the threshold votes no and ends the run",
       0.5f,
       0.0f,
       0.0f,
       {0.6f, 0.5f, 0.6f, 0.50000006f},
       "S.SS"},
      {"window 0: speech only through the run rule",
       0.5f,
       0.0f,
       0.0f,
       {0.6f, 0.6f, 0.4f, 0.6f, 0.4f},
       "SS.S."},
      {"minimum run 0 declares speech at the first hop above", 0.5f, 0.02f, 0.0f, {0.9f}, "S"},
      {"minimum run 5: the fifth hop above is the first speech",
       0.5f,
       0.0f,
       0.05f,
       {0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f, 0.1f},
       "....SS."},
      {"the run restarts after a hop at the threshold",
       0.5f,
       0.0f,
       0.05f,
       {0.9f, 0.9f, 0.9f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f},
       ".........S"},
      // Window 4, majority 2.
      {"hold keeps speech while half the window voted yes",
       0.5f,
       0.02f,
       0.0f,
       {0.9f, 0.9f, 0.1f, 0.1f, 0.1f},
       "SSSS."},
      {"NaN votes no; the majority still holds",
       0.5f,
       0.02f,
       0.0f,
       {0.6f, 0.6f, kNaN, kNaN, kNaN},
       "SSSS."},
      {"above the threshold only the run rule counts, even with a majority",
       0.5f,
       0.02f,
       0.03f,
       {0.6f, 0.6f, 0.6f, 0.4f, 0.6f, 0.6f, 0.6f},
       "..SS..S"},
      {"NaN threshold: nothing is ever above it", kNaN, 0.02f, 0.0f, {0.9f, kInf}, ".."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // A new processor per row, so no run or vote carries over from the row before.
    VadProcessor vad(row.threshold, row.hold, row.minimum, 48000, 480);
    EXPECT_EQ(decisions(vad, row.scores), row.expected);
  }
}

TEST(VadDecisionTest, ThresholdReplacementRule) {
  struct Row {
    float from;
    float to;
    bool replaced;
  };
  // 2^-18 is about 3.8e-6. Going from 1e-6 to 1.000003e-6 is a relative change of 3e-6 and is
  // ignored, while 0.5 to 0.50001 is 2e-5 and is taken. A NaN never replaces a threshold already
  // set.
  const Row rows[] = {
      {0.5f, 0.5000001f, false},  // within 2^-18 relative
      {0.5f, 0.50001f, true},       {0.5f, 0.51f, true},  {0.5f, 0.5f, false},
      {1e-6f, 1.000003e-6f, false}, {1e-6f, 1e-5f, true}, {0.5f, kNaN, false},
      {kNaN, 0.5f, true},  // a NaN threshold is left for any real one
      {kInf, 0.5f, true},           {0.5f, kInf, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.from << " -> " << row.to);
    // Build some history: two yes votes with hold 0.02 s (window 4).
    VadProcessor vad(row.from, 0.02f, 0.0f, 48000, 480);
    // 1e9 is above the finite thresholds but not above infinity or NaN. Rows starting from those
    // two therefore have no speech and a run of 0 before the change.
    decisions(vad, {1e9f, 1e9f});
    const bool had_speech = vad.speech();
    EXPECT_EQ(vad.set_threshold(row.to), row.replaced);
    if (row.replaced) {
      EXPECT_TRUE(vad.threshold() == row.to);
      EXPECT_FALSE(vad.speech());
      EXPECT_EQ(vad.run(), 0u);
      // Votes cleared: a no vote now finds no majority.
      EXPECT_FALSE(vad.decide(-1.0f));
    } else {
      EXPECT_TRUE(vad.threshold() == row.from ||
                  (std::isnan(row.from) && std::isnan(vad.threshold())));
      EXPECT_EQ(vad.speech(), had_speech);
      // A refused threshold must leave the history alone, so the run is still 2 wherever the two
      // scores counted.
      EXPECT_EQ(vad.run(), had_speech ? 2u : 0u);
    }
  }
}

TEST(VadDecisionTest, SettingsRefreshClearsHistoryOnlyWhenTheWindowChanges) {
  VadProcessor vad(0.5f, 0.5f, 0.0f, 48000, 480);
  decisions(vad, {0.9f, 0.9f, 0.9f});
  // The order here is hold, minimum, threshold, unlike the constructor, which takes the threshold
  // first.
  vad.apply_settings(0.5f, 0.05f, 0.5f);  // same window: history kept, run rule changes
  EXPECT_EQ(vad.run(), 3u);
  EXPECT_EQ(vad.minimum_run(), 5u);
  // Speech stays on although the run of 3 is now below the minimum of 5: new settings do not
  // re-evaluate the last decision.
  EXPECT_TRUE(vad.speech());
  vad.apply_settings(0.504f, 0.05f, 0.5f);  // 50.4 hops round to 50: same window
  EXPECT_EQ(vad.run(), 3u);
  // 1 s is 100 hops, so the window doubles from 100 to 200. Votes gathered for the old window do
  // not carry over.
  vad.apply_settings(1.0f, 0.05f, 0.5f);  // window 200: history cleared
  EXPECT_EQ(vad.window(), 200u);
  EXPECT_EQ(vad.majority(), 100u);
  EXPECT_EQ(vad.run(), 0u);
  EXPECT_FALSE(vad.speech());
}

TEST(VadDecisionTest, RescaleKeepsDurationsAndPublishesTheLongestHold) {
  // The first duration is the minimum speech and the second the hold: 50 ms gives run 5 and 500 ms
  // gives window 100.
  auto vad = make_model_decision(
      VadSettings{0.5f, Duration{0, 50'000'000}, Duration{0, 500'000'000}}, 48000, 480);
  ASSERT_EQ(vad.window(), 100u);
  ASSERT_EQ(vad.minimum_run(), 5u);
  // std::get throws if shared() holds another alternative, so this also checks which kind of
  // shared state a model decision publishes.
  const auto& shared =
      *std::get<std::shared_ptr<qor_dsp::processors::vad::VadShared>>(vad.shared());
  EXPECT_EQ(shared.sensitivity.load(), 0.5f);
  EXPECT_EQ(shared.speech_hold_duration.load(), 0.5f);
  EXPECT_EQ(shared.minimum_speech_duration.load(), 0.05f);
  EXPECT_EQ(shared.max_speech_hold_duration.load(), 3.0f);

  // Five hops above the threshold are exactly the minimum run, so speech begins on the last of
  // them.
  decisions(vad, {0.9f, 0.9f, 0.9f, 0.9f, 0.9f});
  ASSERT_TRUE(vad.speech());
  // The test stores values of its own in the shared state, so that the first rescale has something
  // visible to clear.
  auto& writable = const_cast<qor_dsp::processors::vad::VadShared&>(shared);
  writable.speech_detected.store(true);
  writable.raw_probability.store(0.9f);

  struct Row {
    uint32_t rate;
    size_t hop;
    size_t window;
    uint64_t run;
    float max_hold;
  };
  // Applied in sequence: every step starts from the durations the previous one kept.
  const Row rows[] = {
      {16000, 160, 100, 5, 3.0f},
      {48000, 480, 100, 5, 3.0f},
      {16000, 480, 34, 2, 9.0f},  // 0.5 s = 16.7 hops -> 17; 0.05 s = 1.67 hops -> 2
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message() << row.rate << "/" << row.hop);
    // Counts are derived again from the stored durations and not from the previous counts.
    // Otherwise the rounding of 16.7 to 17 hops and 1.67 to 2 could build up over repeated rate
    // changes.
    vad.rescale(row.rate, row.hop);
    EXPECT_EQ(vad.window(), row.window);
    // Half the window holds because the windows here are even and not 0, where the majority would
    // be 1.
    EXPECT_EQ(vad.majority(), row.window / 2);
    EXPECT_EQ(vad.minimum_run(), row.run);
    EXPECT_EQ(vad.run(), 0u);
    EXPECT_FALSE(vad.speech());
    // The limit follows the hop length: 300 hops of 480 samples at 16000 Hz last 9 s.
    EXPECT_EQ(shared.max_speech_hold_duration.load(), row.max_hold);
    EXPECT_FALSE(shared.speech_detected.load());
    EXPECT_EQ(shared.raw_probability.load(), 0.0f);
  }
}

TEST(VadDecisionTest, ResetClearsHistoryAndKeepsSettings) {
  VadProcessor vad(0.5f, 0.02f, 0.0f, 48000, 480);
  decisions(vad, {0.9f, 0.9f});
  // Clears the run, the votes and the current decision. The window of 4 hops stays, so the same
  // settings apply from the next score on.
  vad.reset();
  EXPECT_FALSE(vad.speech());
  EXPECT_EQ(vad.run(), 0u);
  EXPECT_EQ(vad.window(), 4u);
  // The two earlier yes votes are gone: a no vote finds no majority.
  EXPECT_FALSE(vad.decide(0.1f));
}

TEST(VadDecisionTest, RunSaturatesInsteadOfWrapping) {
  // A minimum of 1e30 s is too many hops to count and saturates at the largest value, so one hop
  // above the threshold is nowhere near enough for speech.
  VadProcessor vad(0.5f, 0.0f, 1e30f, 48000, 480);
  EXPECT_EQ(vad.minimum_run(), std::numeric_limits<uint64_t>::max());
  EXPECT_FALSE(vad.decide(0.9f));
  VadProcessor zero_rate(0.5f, 0.5f, 0.05f, 0, 480);  // a rate of 0 stays total
  // A rate and a hop of 0 leave no meaningful hop duration. The check asks only that the window
  // stays within its cap of 600.
  zero_rate.rescale(0, 0);
  EXPECT_LE(zero_rate.window(), 600u);
}

}  // namespace
