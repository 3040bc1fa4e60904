#include "core/qor-dsp/src/energy_vad.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/cpp/reference_data.h"
#include "tests/support/cpp/expect_fatal.h"

namespace {

using qor_dsp::Duration;
using qor_dsp::processors::vad::EnergyVad;
using qor_dsp::processors::vad::VadSettings;

std::vector<float> tone(float amplitude, size_t samples) {
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2.0 * M_PI * 1000.0 * double(i) / 48000.0));
  }
  return out;
}

TEST(EnergyVadTest, ConstructionWithoutModelSettingsUsesTheDefaults) {
  EnergyVad vad(std::nullopt, 48000, 480);
  const auto& shared = *vad.shared();
  EXPECT_EQ(shared.sensitivity.load(), 6.0f);
  EXPECT_EQ(shared.speech_hold_duration.load(), 0.03f);
  EXPECT_EQ(shared.minimum_speech_duration.load(), 0.0f);
  EXPECT_EQ(shared.max_speech_hold_duration.load(), 3.0f);
  EXPECT_FALSE(shared.active.load());
  EXPECT_FALSE(shared.reset_requested.load());
  EXPECT_FALSE(shared.speech_detected.load());
  EXPECT_EQ(vad.decision().threshold(), 1e-6f);
  EXPECT_EQ(vad.decision().window(), 6u);  // 0.03 s = 3 hops of 10 ms, doubled
  EXPECT_EQ(vad.decision().minimum_run(), 0u);
}

TEST(EnergyVadTest, ConstructionTakesTheModelSettings) {
  EnergyVad vad(VadSettings{4.0f, Duration{0, 50'000'000}, Duration{0, 500'000'000}}, 16000, 160);
  EXPECT_EQ(vad.shared()->sensitivity.load(), 4.0f);
  EXPECT_EQ(vad.shared()->speech_hold_duration.load(), 0.5f);
  EXPECT_EQ(vad.shared()->minimum_speech_duration.load(), 0.05f);
  EXPECT_EQ(vad.decision().window(), 100u);
  EXPECT_EQ(vad.decision().minimum_run(), 5u);
  EXPECT_EQ(vad.decision().threshold(), std::pow(10.0f, -4.0f));
}

TEST(EnergyVadTest, ConfigurationDerivesThePerSampleConstants) {
  struct Row {
    uint32_t rate;
    size_t hop;
    float attack;
    float release;
    float decay;
    uint32_t period_ns;
    float max_hold;
  };
  const Row rows[] = {
      {48000, 480, 1.0f / 288.0f, 1.0f / 19200.0f, 1.2160616e-5f, 20833, 3.0f},
      {16000, 160, 1.0f / 96.0f, 1.0f / 6400.0f, 3.648185e-5f, 62500, 3.0f},
      {44100, 441, 0.0037792895f, 5.668934e-5f, 1.3236e-5f, 22676, 3.0f},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rate);
    EnergyVad vad(std::nullopt, 48000, 480);
    vad.shared()->speech_detected.store(true);
    vad.configure(row.rate, row.hop);
    EXPECT_FLOAT_EQ(vad.attack_step(), row.attack);
    EXPECT_FLOAT_EQ(vad.release_step(), row.release);
    EXPECT_NEAR(vad.envelope_decay(), row.decay, row.decay * 1e-4f);
    EXPECT_EQ(vad.sample_period(), (Duration{0, row.period_ns}));
    EXPECT_EQ(vad.shared()->max_speech_hold_duration.load(), row.max_hold);
    EXPECT_FALSE(vad.shared()->speech_detected.load());
    EXPECT_EQ(vad.gated().size(), row.hop);
  }
}

TEST(EnergyVadTest, ResetRequestIsTakenOnceAndLeavesThePublishedDecision) {
  EnergyVad vad(std::nullopt, 48000, 480);
  vad.configure(48000, 480);
  const auto loud = tone(0.5f, 480);
  EXPECT_TRUE(vad.process_hop(loud));
  EXPECT_EQ(vad.gate().gain_position, 1.0f);
  vad.shared()->reset_requested.store(true);
  const std::vector<float> silence(480, 0.0f);
  // The request is consumed at the start of the hop: the hop runs on a closed gate.
  EXPECT_FALSE(vad.process_hop(silence));
  EXPECT_FALSE(vad.shared()->reset_requested.load());
  EXPECT_EQ(vad.gate().gain_position, 0.0f);
  EXPECT_EQ(vad.decision().run(), 0u);
  // Without a new request the gate keeps its state across hops.
  vad.process_hop(loud);
  const float u = vad.gate().gain_position;
  EXPECT_GT(u, 0.0f);
  vad.process_hop(loud);
  EXPECT_EQ(vad.gate().gain_position, 1.0f);
}

TEST(EnergyVadTest, RefreshAppliesContextSettings) {
  EnergyVad vad(std::nullopt, 48000, 480);
  vad.configure(48000, 480);
  vad.shared()->sensitivity.store(2.0f);
  vad.shared()->speech_hold_duration.store(0.5f);
  vad.shared()->minimum_speech_duration.store(0.05f);
  vad.refresh_settings();
  EXPECT_EQ(vad.decision().threshold(), std::pow(10.0f, -2.0f));
  EXPECT_EQ(vad.decision().window(), 100u);
  EXPECT_EQ(vad.decision().minimum_run(), 5u);
}

// One-sample hops expose the gate's timing: 6 ms attack, the envelope's fall from the peak, 0.1 s hold, 0.4 s release, all at 48000 Hz.
TEST(EnergyVadTest, GateTimingAtOneSampleHops) {
  EnergyVad vad(std::nullopt, 48000, 480);
  vad.configure(48000, 1);
  const auto loud = tone(0.5f, 4800);
  long opened = -1, full = -1, closed = -1, falling = -1, shut = -1;
  for (long n = 0; n < 80000; ++n) {
    const float x = n < 4800 ? loud[n] : 0.0f;
    vad.process_hop(std::span<const float>(&x, 1));
    const auto& g = vad.gate();
    if (opened < 0 && g.active) opened = n;
    if (full < 0 && g.gain_position == 1.0f) full = n;
    if (n >= 4800 && closed < 0 && !g.active) closed = n;
    if (closed >= 0 && falling < 0 && g.gain_position < 1.0f) falling = n;
    if (falling >= 0 && shut < 0 && g.gain_position == 0.0f) shut = n;
  }
  EXPECT_EQ(opened, 1);  // the first sample above -35 dBFS (sample 0 is 0)
  EXPECT_GE(full - opened, 288);
  EXPECT_LE(full - opened, 289);  // 288 steps of 1/288, give or take the float sum
  // The peak envelope (0.5 near sample 4788) falls by 1.2160616e-5 per sample to 0.01.
  EXPECT_NEAR(closed, 4788 + (0.5 - 0.01) / 1.2160616e-5, 20);
  EXPECT_EQ(falling - closed, 4800);      // held for 0.1 s
  EXPECT_NEAR(shut - falling, 19200, 5);  // closed over 0.4 s
}

// The sample index, counted from the spike, at which the gate is fully closed again after one
// spike sample in a -50 dBFS tone, fed one sample per hop; -1 when it is still open after
// `limit` samples.
long closed_after_spike(uint32_t rate, float spike, long limit) {
  EnergyVad vad(std::nullopt, 48000, 480);
  vad.configure(rate, 1);
  for (long n = 0; n < limit; ++n) {
    const float quiet =
        static_cast<float>(0.0031622776 * std::sin(2.0 * M_PI * 1000.0 * double(n) / double(rate)));
    const float x = n == 0 ? spike : quiet;
    vad.process_hop(std::span<const float>(&x, 1));
    if (n > 0 && vad.gate().gain_position == 0.0f && !vad.gate().active) return n;
  }
  return -1;
}

// A single sample far beyond full scale, or an infinite one, must not keep the gate open: it
// closes no later than after a full-scale sample (envelope fall, hold and release), and the
// quiet tone after it is not taken for speech. The rows include levels at which the envelope's
// fall per sample is below half a float step (256 at 48 kHz, 64 at 192 kHz).
TEST(EnergyVadTest, GateReleasesAfterAnySingleSampleWithinTheTimeOfAFullScaleOne) {
  const float inf = std::numeric_limits<float>::infinity();
  struct Row {
    uint32_t rate;
    float spike;
  };
  const Row rows[] = {{48000, 300.0f}, {48000, 256.0f}, {48000, 3.0e38f},  {48000, inf},
                      {48000, -inf},   {192000, 64.0f}, {192000, -300.0f}, {16000, inf}};
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.rate << " Hz, spike " << row.spike);
    // Full scale: the envelope falls 0.99 at (open - close) / (rate / 75) per sample, then
    // holds 0.1 s and releases over 0.4 s.
    const double rate = row.rate;
    const double fall = 0.99 / ((0.017782794 - 0.01) * 75.0 / rate);
    const long full_scale = closed_after_spike(row.rate, 1.0f, static_cast<long>(4.0 * rate));
    ASSERT_GT(full_scale, 0);
    EXPECT_NEAR(full_scale, fall + 0.5 * rate, 0.01 * rate);
    const long closed = closed_after_spike(row.rate, row.spike, static_cast<long>(4.0 * rate));
    EXPECT_GT(closed, 0) << "the gate stayed open";
    EXPECT_LE(closed, full_scale);
  }
}

TEST(EnergyVadTest, InfiniteSampleNeitherOpensTheGateNorMovesTheEnvelope) {
  EnergyVad vad(std::nullopt, 48000, 480);
  vad.configure(48000, 4);
  const float inf = std::numeric_limits<float>::infinity();
  const float hop[4] = {0.005f, inf, -inf, inf};
  vad.process_hop(hop);
  EXPECT_FALSE(vad.gate().active);
  float envelope = 0.005f;
  for (int i = 0; i < 3; ++i) envelope = envelope - vad.envelope_decay();
  EXPECT_EQ(vad.gate().envelope, envelope);
  EXPECT_EQ(vad.gate().gain_position, 0.0f);
}

TEST(EnergyVadDeathTest, HopOfAnotherLengthStops) {
  EnergyVad vad(std::nullopt, 48000, 480);
  vad.configure(48000, 480);
  const std::vector<float> short_hop(479, 0.0f);
  EXPECT_FATAL(vad.process_hop(short_hop), "energy detector hop and gate buffer differ in length");
}

// Sample-exact agreement with the NumPy float32 reference on synthetic signals.
TEST(EnergyVadReferenceTest, MatchesTheNumpyReferencePerSample) {
  qor_testing::ReferenceCases ref("tests/support/reference/energy_vad_reference.py");
  ASSERT_TRUE(ref.ok()) << "the reference script did not run";
  for (const auto& c : ref.cases()) {
    SCOPED_TRACE(c.name());
    const auto rate = static_cast<uint32_t>(c.count("rate"));
    const auto hop = static_cast<size_t>(c.count("hop"));
    const auto hops = c.count("hops");
    const auto input = ref.array<float>(c, "input");
    const auto gated = ref.array<float>(c, "gated");
    const auto energy = ref.array<float>(c, "energy");
    const auto speech = ref.array<uint8_t>(c, "speech");
    const auto state = ref.array<float>(c, "state");
    const auto timer = ref.array<uint64_t>(c, "timer");
    ASSERT_EQ(input.size(), hops * hop);
    ASSERT_EQ(state.size(), hops * 3);

    // Built at the model's own rate, configured for the stream, then tuned like a context.
    EnergyVad vad(VadSettings{6.0f, qor_dsp::duration_from_nanos(c.count("min_ns")),
                              qor_dsp::duration_from_nanos(c.count("hold_ns"))},
                  48000, 480);
    vad.configure(rate, hop);
    vad.shared()->sensitivity.store(static_cast<float>(c.number("sensitivity")));
    vad.refresh_settings();
    const long reset_before = std::stol(c.text("reset_before"));

    for (size_t k = 0; k < hops; ++k) {
      SCOPED_TRACE(k);
      if (static_cast<long>(k) == reset_before) vad.shared()->reset_requested.store(true);
      const std::span<const float> hop_in(input.data() + k * hop, hop);
      const bool decided = vad.process_hop(hop_in);
      for (size_t i = 0; i < hop; ++i) {
        ASSERT_TRUE(qor_testing::same_f32(vad.gated()[i], gated[k * hop + i]))
            << "sample " << i << ": " << vad.gated()[i] << " vs " << gated[k * hop + i];
      }
      EXPECT_TRUE(qor_testing::same_f32(vad.last_energy(), energy[k]));
      EXPECT_EQ(decided, speech[k] != 0);
      EXPECT_EQ(vad.shared()->speech_detected.load(), speech[k] != 0);
      EXPECT_EQ(vad.gate().gain_position, state[k * 3 + 0]);
      EXPECT_TRUE(qor_testing::same_f32(vad.gate().envelope, state[k * 3 + 1]));
      EXPECT_EQ(vad.gate().active, state[k * 3 + 2] != 0.0f);
      const Duration t = vad.gate().hold_timer;
      EXPECT_EQ(t.seconds * 1'000'000'000ull + t.nanoseconds, timer[k]);
    }
  }
}

}  // namespace
