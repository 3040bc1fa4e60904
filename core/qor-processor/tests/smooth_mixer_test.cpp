/*
 * Exercises the smooth mixing path: a mixer that fades a wet and dry blend with a speech decision,
 * and a routing stage that cross-fades from a conservative mix to that smooth output once the
 * speech probability has stayed high long enough. smooth_mix_hop drives both one hop at a time and
 * leaves the result in the dry buffer, while gain, decision and routing position carry over
 * between hops. The routing is configured for the stream before the first hop. Other cases cover
 * how environment overrides are parsed and applied, and that rejected values leave the model's
 * settings in place.
 */
#include "core/qor-processor/src/smooth_mixer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/support/cpp/reference_data.h"
#include "core/qor-processor/src/env_text.h"
#include "tests/support/cpp/expect_fatal.h"

namespace {

using qor_dsp::Duration;
using qor_processor::model_pipeline::MixerRouting;
using qor_processor::model_pipeline::parse_overrides;
using qor_processor::model_pipeline::smooth_mix_hop;
using qor_processor::model_pipeline::SmoothMixer;
using qor_processor::model_pipeline::SmoothMixerOverrides;
using qor_processor::model_pipeline::SmoothMixerSettings;

// The baseline that the expected numbers below are worked out from. At 48 kHz with 480-sample hops
// of 10 ms, the minimum speech of 50 ms is 5 hops, the hold of 200 ms is 20 hops and the routing
// duration of 100 ms is 10 hops.
SmoothMixerSettings model_settings() {
  SmoothMixerSettings s;
  s.smoothing_time = Duration{0, 100'000'000};
  s.minimum_speech_duration = Duration{0, 50'000'000};
  s.speech_hold_duration = Duration{0, 200'000'000};
  s.vad_threshold_low_clip = 0.2f;
  s.vad_threshold_max = 0.6f;
  s.max_dry_wet = 0.8f;
  s.routing_probability_threshold = 0.65f;
  s.routing_duration = Duration{0, 100'000'000};
  return s;
}

// The smooth path of the pipeline for one stream configuration.
struct Path {
  Path(const SmoothMixerSettings& s, bool enabled, uint32_t rate, size_t hop)
      : mixer(s, rate, hop), routing(enabled, s, rate, hop), wet(hop), dry(hop) {
    // The constructor only sets the routing up from the settings; it is configured for the stream
    // here so that a Path is ready for its first hop.
    routing.configure(rate, hop);
  }
  // One hop of constant wet and dry values; returns the output.
  const std::vector<float>& hop(float w, float d, float p, float level, float mix) {
    // Both buffers are refilled on every call because the mix overwrites dry with its output. The
    // returned reference is to that same buffer, so the next call replaces what an earlier result
    // shows.
    std::fill(wet.begin(), wet.end(), w);
    std::fill(dry.begin(), dry.end(), d);
    smooth_mix_hop(mixer, routing, wet, dry, p, level, mix);
    return dry;
  }
  SmoothMixer mixer;
  MixerRouting routing;
  std::vector<float> wet, dry;
};

TEST(MixerRoutingTest, SwitchesAfterTheHopCountAndCrossFadesOver30Ms) {
  Path path(model_settings(), true, 48000, 480);
  // 100 ms of routing duration over 10 ms hops gives 10 hops, and 30 ms at 48 kHz gives a ramp of
  // 1440 samples, which is three hops.
  ASSERT_EQ(path.routing.hop_count(), 10u);
  ASSERT_EQ(path.routing.ramp(), 1440);
  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE(k);
    const auto& out = path.hop(0.4f, 0.2f, 0.9f, 1.0f, 1.0f);
    // Waiting: the output is the conservative mix at half the level.
    EXPECT_EQ(out[0], 0.4f * 0.5f + 0.2f * 0.5f);
    EXPECT_EQ(out[479], out[0]);
    EXPECT_FALSE(path.routing.switched());
  }
  // The switch needs more hops than the count: the ten above only fill it, and this one goes past
  // it. The cross-fade starts within this hop, so the position has already left 0 when it ends.
  path.hop(0.4f, 0.2f, 0.9f, 1.0f, 1.0f);  // the 11th hop above 0.65
  EXPECT_TRUE(path.routing.switched());
  EXPECT_GT(path.routing.mix_position(), 0.0f);
  path.hop(0.4f, 0.2f, 0.9f, 1.0f, 1.0f);
  // 960 of the 1440 ramp samples have passed, so the fade must still be under way.
  EXPECT_LT(path.routing.mix_position(), 1.0f);
  path.hop(0.4f, 0.2f, 0.9f, 1.0f, 1.0f);  // 1440 samples after the switch
  EXPECT_EQ(path.routing.mix_position(), 1.0f);
  EXPECT_EQ(path.routing.countdown(), 0);
  // A reset drops the finished cross-fade at once, with no fade back, and the hop count has to be
  // met again before the next switch.
  path.routing.reset();
  EXPECT_FALSE(path.routing.switched());
  EXPECT_EQ(path.routing.mix_position(), 0.0f);
}

TEST(MixerRoutingTest, ConstructionTable) {
  struct Row {
    const char* what;
    bool enabled;
    bool with_settings;
    float threshold;
    Duration duration;
    uint32_t rate;
    size_t hop;
    float expected_threshold;
    uint32_t expected_hops;
    int32_t expected_ramp;
    // Expected for the position and for its target alike, since a newly built routing is not in
    // the middle of a fade.
    float position;
  };
  // With 10 ms hops, 250 ms gives 25 hops and 5 ms gives 0.5, which rounds to 1. A duration of 1e9
  // s would be 1e11 hops, beyond 32 bits, so the count stops at the largest value. The ramp is 30
  // ms at the row's rate, 1440 samples at 48 kHz and 480 at 16 kHz. A disabled routing starts at
  // position 1, so the smooth output is heard from the first sample.
  const Row rows[] = {
      {"defaults without settings", true, false, 0, {}, 48000, 480, 0.65f, 10, 1440, 0.0f},
      {"model routing values",
       true,
       true,
       0.8f,
       {0, 250'000'000},
       48000,
       480,
       0.8f,
       25,
       1440,
       0.0f},
      {"0.5 hops round away from zero",
       true,
       true,
       0.8f,
       {0, 5'000'000},
       48000,
       480,
       0.8f,
       1,
       1440,
       0.0f},
      {"hop count saturates",
       true,
       true,
       0.8f,
       {1'000'000'000, 0},
       48000,
       480,
       0.8f,
       std::numeric_limits<uint32_t>::max(),
       1440,
       0.0f},
      {"disabled routes the smooth output", false, false, 0, {}, 16000, 160, 0.65f, 10, 480, 1.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Left empty for the rows without settings, so that the routing falls back to its own
    // threshold of 0.65 and 10 hops.
    std::optional<SmoothMixerSettings> settings;
    if (row.with_settings) {
      settings = model_settings();
      settings->routing_probability_threshold = row.threshold;
      settings->routing_duration = row.duration;
    }
    MixerRouting routing(row.enabled, settings, row.rate, row.hop);
    EXPECT_EQ(routing.probability_threshold(), row.expected_threshold);
    EXPECT_EQ(routing.hop_count(), row.expected_hops);
    EXPECT_EQ(routing.ramp(), row.expected_ramp);
    EXPECT_EQ(routing.mix_position(), row.position);
    EXPECT_EQ(routing.mix_target(), row.position);
  }
}

TEST(SmoothMixerTest, ZeroSampleRampSnapsTheGainInsteadOfStayingSilent) {
  auto s = model_settings();
  s.smoothing_time = Duration{0, 10'000};  // 0.48 samples at 48 kHz: a ramp of 0
  // With no minimum speech duration the first hop above the threshold already counts as speech, so
  // the gain can be checked after a single hop.
  s.minimum_speech_duration = Duration{};
  // Routing is disabled so that the output is the mixer's own and no conservative mix hides the
  // gain.
  Path path(s, false, 48000, 480);
  ASSERT_EQ(path.mixer.ramp(), 0);
  const auto& out = path.hop(0.5f, 0.5f, 0.9f, 1.0f, 1.0f);
  EXPECT_EQ(path.mixer.gain(), 1.0f);
  EXPECT_EQ(out[0], 0.5f);  // 0.8 wet + 0.2 dry at full gain from the first sample
  path.hop(0.5f, 0.5f, 0.1f, 1.0f, 1.0f);
  path.hop(0.5f, 0.5f, 0.1f, 1.0f, 1.0f);
  // Window of 4 after a no-speech majority: gain straight to 0.
  EXPECT_EQ(path.mixer.gain(), 0.0f);
}

TEST(SmoothMixerTest, ResetClearsDecisionAndGainButKeepsTheThreshold) {
  auto s = model_settings();
  Path path(s, true, 48000, 480);
  // Eight hops are 80 ms, longer than the 50 ms of minimum speech, and 0.9 is above the threshold
  // of 0.3, so the decision has turned to speech and the gain has begun to rise. The reset below
  // then has real state to clear.
  for (int k = 0; k < 8; ++k) path.hop(0.3f, 0.1f, 0.9f, 0.25f, 0.25f);
  ASSERT_TRUE(path.mixer.decision().speech());
  ASSERT_GT(path.mixer.gain(), 0.0f);
  const float threshold = path.mixer.decision().threshold();
  EXPECT_EQ(threshold, 0.3f);  // max(sqrt(0.25) * 0.6, 0.2)
  path.mixer.reset();
  EXPECT_FALSE(path.mixer.decision().speech());
  EXPECT_EQ(path.mixer.gain(), 0.0f);
  EXPECT_EQ(path.mixer.target(), 0.0f);
  EXPECT_EQ(path.mixer.countdown(), 0);
  // The threshold follows from the level and the settings, not from the audio heard so far, so
  // clearing the signal history must not disturb it.
  EXPECT_EQ(path.mixer.decision().threshold(), threshold);
}

TEST(SmoothMixerTest, SteadyStateFollowsTheDecision) {
  // Level 1, max dry/wet 0.8, routing off: in speech the output settles at 0.8 wet + 0.2 dry,
  // outside speech it decays toward silence.
  Path path(model_settings(), false, 48000, 480);
  // 40 hops are 400 ms, four smoothing times. The expected output is 0.8 x 0.5 + 0.2 x -0.25 =
  // 0.35; the negative dry value makes a wrong share or a swapped pair of inputs show.
  for (int k = 0; k < 40; ++k) path.hop(0.5f, -0.25f, 0.9f, 1.0f, 1.0f);
  // The restarted one-pole ramp settles within float rounding of the full gain.
  EXPECT_NEAR(path.dry[479], 0.8f * 0.5f + 0.2f * -0.25f, 1e-4f);
  EXPECT_EQ(path.mixer.wet_share(), 0.8f);
  // Speech holds for half the 40-hop window, then the gain decays by 1 % per 0.1 s.
  for (int k = 0; k < 60; ++k) path.hop(0.5f, -0.25f, 0.1f, 1.0f, 1.0f);
  // After about 20 hops of hold, some 40 hops or 400 ms remain for the gain to fall. Dry stays at
  // -0.25 throughout, so an output near 0 shows that the gain scales the dry part as well as the
  // wet.
  EXPECT_NEAR(path.dry[479], 0.0f, 1e-6f);
  EXPECT_EQ(path.mixer.target(), 0.0f);
}

TEST(SmoothMixerDeathTest, MissingProbabilityStops) {
  // The settings and buffers are the ones that work elsewhere, so the absent probability is the
  // only reason left for the stop.
  Path path(model_settings(), true, 48000, 480);
  EXPECT_FATAL(
      smooth_mix_hop(path.mixer, path.routing, path.wet, path.dry, std::nullopt, 1.0f, 1.0f),
      "Model should have a VAD output");
}

// Sample-exact agreement with the NumPy float32 reference.
TEST(SmoothMixerReferenceTest, MatchesTheNumpyReferencePerSample) {
  qor_testing::ReferenceCases ref("tests/support/reference/smooth_mixer_reference.py");
  // A reference that did not run has to fail here; with no cases the loop below would pass without
  // comparing anything.
  ASSERT_TRUE(ref.ok()) << "the reference script did not run";
  for (const auto& c : ref.cases()) {
    SCOPED_TRACE(c.name());
    const auto rate = static_cast<uint32_t>(c.count("rate"));
    const auto hop = static_cast<size_t>(c.count("hop"));
    const auto hops = c.count("hops");
    SmoothMixerSettings s;
    // Durations come as whole nanoseconds, so both sides start from the same exact value before
    // they round to hops and samples.
    s.smoothing_time = qor_dsp::duration_from_nanos(c.count("smoothing_ns"));
    s.minimum_speech_duration = qor_dsp::duration_from_nanos(c.count("min_ns"));
    s.speech_hold_duration = qor_dsp::duration_from_nanos(c.count("hold_ns"));
    s.vad_threshold_low_clip = static_cast<float>(c.number("low_clip"));
    s.vad_threshold_max = static_cast<float>(c.number("tmax"));
    s.max_dry_wet = static_cast<float>(c.number("max_dry_wet"));
    s.routing_probability_threshold = static_cast<float>(c.number("routing_threshold"));
    s.routing_duration = qor_dsp::duration_from_nanos(c.count("routing_ns"));
    // Wet, dry and output hold one value per sample, hops x hop in all, and are indexed by k * hop
    // + i. The other arrays hold one value per hop and are indexed by k.
    const auto wet = ref.array<float>(c, "wet");
    const auto dry = ref.array<float>(c, "dry");
    const auto p = ref.array<float>(c, "p");
    const auto level = ref.array<float>(c, "level");
    const auto mix = ref.array<float>(c, "mix");
    const auto output = ref.array<float>(c, "output");
    const auto gain = ref.array<float>(c, "gain");
    const auto position = ref.array<float>(c, "position");
    const auto speech = ref.array<uint8_t>(c, "speech");
    ASSERT_EQ(output.size(), hops * hop);

    // The routing is built at the model's rate and hop, the mixer at the stream's; both are the
    // same here, and the routing is configured for the stream.
    MixerRouting routing(c.count("enabled") != 0, s, rate, hop);
    routing.configure(rate, hop);
    SmoothMixer mixer(s, rate, hop);
    // Working copies for one hop. They are filled again from the reference input each time, since
    // the mix writes over d, while the mixer and the routing keep their state across the whole
    // case.
    std::vector<float> w(hop), d(hop);
    for (size_t k = 0; k < hops; ++k) {
      SCOPED_TRACE(k);
      std::copy_n(wet.begin() + k * hop, hop, w.begin());
      std::copy_n(dry.begin() + k * hop, hop, d.begin());
      smooth_mix_hop(mixer, routing, w, d, p[k], level[k], mix[k]);
      for (size_t i = 0; i < hop; ++i) {
        // Stops at the first differing sample: the state carries over, so later differences would
        // mostly repeat the first one.
        ASSERT_TRUE(qor_testing::same_f32(d[i], output[k * hop + i]))
            << "sample " << i << ": " << d[i] << " vs " << output[k * hop + i];
      }
      // The state is compared at the end of each hop too, so a drift in gain, position or decision
      // is reported even where the samples still agree.
      EXPECT_EQ(mixer.gain(), gain[k]);
      EXPECT_EQ(routing.mix_position(), position[k]);
      EXPECT_EQ(mixer.decision().speech(), speech[k] != 0);
    }
  }
}

// The overrides read through a lookup table instead of the process environment.
TEST(SmoothMixerOverridesTest, OverrideTable) {
  struct Row {
    const char* what;
    const char* variable;
    const char* value;
    bool taken;
    float expected;  // the overridden value; seconds for the smoothing time
  };
  const char* kLow = qor_processor::model_pipeline::kLowClipVariable;
  const char* kMax = qor_processor::model_pipeline::kThresholdMaxVariable;
  const char* kDryWet = qor_processor::model_pipeline::kMaxDryWetVariable;
  const char* kTime = qor_processor::model_pipeline::kSmoothingTimeVariable;
  // Every accepted value differs from the model's own, for example 0.5 against a dry/wet share of
  // 0.8, so an override that is silently ignored fails its row. The shares and thresholds take 0
  // to 1 and the smoothing time runs up to 3600 s, with values on both sides of those limits.
  const Row rows[] = {
      {"plain number", kDryWet, "0.5", true, 0.5f},
      {"leading plus", kLow, "+0.25", true, 0.25f},
      {"exponent", kMax, "5e-1", true, 0.5f},
      {"bounds are inclusive", kMax, "1", true, 1.0f},
      {"zero", kLow, "0", true, 0.0f},
      {"smoothing seconds", kTime, "0.25", true, 0.25f},
      {"smoothing of an hour", kTime, "3600", true, 3600.0f},
      {"not a number", kDryWet, "abc", false, 0},
      {"empty", kDryWet, "", false, 0},
      {"surrounding space", kDryWet, " 0.5", false, 0},
      {"trailing text", kDryWet, "0.5x", false, 0},
      {"decimal comma", kDryWet, "0,5", false, 0},
      {"hexadecimal", kDryWet, "0x1p-1", false, 0},
      {"two signs", kDryWet, "+-0.5", false, 0},
      {"NaN", kMax, "nan", false, 0},
      {"infinity", kMax, "inf", false, 0},
      {"negative", kLow, "-0.1", false, 0},
      {"share above 1", kDryWet, "1.5", false, 0},
      {"beyond f32", kDryWet, "1e40", false, 0},
      {"negative smoothing", kTime, "-1", false, 0},
      {"NaN smoothing", kTime, "NaN", false, 0},
      {"infinite smoothing", kTime, "infinity", false, 0},
      {"smoothing beyond an hour", kTime, "1e9", false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::map<std::string, std::string> env{{row.variable, row.value}};
    // The lookup knows just the row's variable and reports the others as absent, so the result
    // does not depend on the environment the test runs in.
    const auto overrides = parse_overrides([&](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    // Applied on top of a fresh copy of the model's settings, so a refused value must leave the
    // field exactly as the model had it.
    const auto applied =
        qor_processor::model_pipeline::apply_overrides(model_settings(), overrides);
    const auto model = model_settings();
    const std::string var = row.variable;
    float got, kept;
    if (var == kLow) {
      got = applied.vad_threshold_low_clip, kept = model.vad_threshold_low_clip;
    } else if (var == kMax) {
      got = applied.vad_threshold_max, kept = model.vad_threshold_max;
    } else if (var == kDryWet) {
      got = applied.max_dry_wet, kept = model.max_dry_wet;
    } else {
      // Compared in seconds, the unit the variable is written in, while the setting itself is a
      // Duration.
      got = applied.smoothing_time.as_seconds(), kept = model.smoothing_time.as_seconds();
    }
    EXPECT_EQ(got, row.taken ? row.expected : kept);
    // Only the one variable is touched.
    const int others = (var != kLow && overrides.vad_threshold_low_clip) +
                       (var != kMax && overrides.vad_threshold_max) +
                       (var != kDryWet && overrides.max_dry_wet) +
                       (var != kTime && overrides.smoothing_time);
    EXPECT_EQ(others, 0);
  }
}

// The real environment, in a child process so the variables never leak into other tests.
TEST(SmoothMixerEnvironmentDeathTest, ConfigurationReadsTheEnvironmentEveryTime) {
  // The first configuration takes 0.5 as the dry/wet share and 0.05 s as the smoothing time, a
  // ramp of 0.05 x 48000 = 2400 samples. "nan" and the lone byte 0xff are refused, so 0.6 and 0.2
  // stay. For the second, the share is unset and returns to the model's 0.8, while the smoothing
  // variable is still there and keeps the ramp at 2400. The child exits with 0 only if both rounds
  // held, since its own expectations would not reach the parent.
  EXPECT_EXIT(
      {
        setenv(qor_processor::model_pipeline::kMaxDryWetVariable, "0.5", 1);
        setenv(qor_processor::model_pipeline::kThresholdMaxVariable, "nan", 1);
        setenv(qor_processor::model_pipeline::kLowClipVariable, "\xff", 1);
        setenv(qor_processor::model_pipeline::kSmoothingTimeVariable, "0.05", 1);
        setenv(qor_processor::model_pipeline::kDisableRoutingVariable, "", 1);
        auto first = SmoothMixer::configure(model_settings(), 48000, 480);
        bool ok =
            first.max_dry_wet() == 0.5f && first.threshold_max() == 0.6f &&
            first.threshold_low_clip() == 0.2f && first.ramp() == 2400 &&
            qor_processor::env::flag_set(qor_processor::model_pipeline::kDisableRoutingVariable);
        unsetenv(qor_processor::model_pipeline::kMaxDryWetVariable);
        setenv(qor_processor::model_pipeline::kDisableRoutingVariable, "\xfe", 1);
        auto second = SmoothMixer::configure(model_settings(), 48000, 480);
        ok = ok && second.max_dry_wet() == 0.8f && second.ramp() == 2400 &&
             !qor_processor::env::flag_set(qor_processor::model_pipeline::kDisableRoutingVariable);
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
