// Hop processing of the model pipeline: the dry delay and the mix against the input itself,
// the whole plain path against a NumPy reference, bypass, clipping counts, SNR sums, reset and
// reconfiguration, and the real-time guarantee.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tests/support/cpp/reference_data.h"
#include "core/qor-processor/tests/model_pipeline_support.h"
#include "tests/support/cpp/alloc_counter.h"

namespace {

using namespace pipeline_testing;
using qor_processor::model_pipeline::HopCounters;
using qor_processor::model_pipeline::HopSettings;

std::vector<float> noise(std::size_t n, float amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-amplitude, amplitude);
  std::vector<float> x(n);
  for (float& v : x) v = u(rng);
  return x;
}

// Runs `x` hop by hop through the pipeline; returns the output.
std::vector<float> run(ModelPipeline& p, model_runner::ModelRunner& runner,
                       const std::vector<float>& x, const HopSettings& settings,
                       HopCounters& counters) {
  const std::size_t h = p.hop_size();
  std::vector<float> out(x.size());
  for (std::size_t at = 0; at + h <= x.size(); at += h) {
    std::vector<float> hop(x.begin() + at, x.begin() + at + h);
    p.process_hop(runner, hop, settings, counters);
    std::copy(hop.begin(), hop.end(), out.begin() + at);
  }
  return out;
}

HopSettings mixing(float mix) {
  HopSettings s;
  s.level = mix;
  s.mix = mix;
  return s;
}

// x delayed by d samples (zeros first).
float delayed(const std::vector<float>& x, std::size_t i, std::size_t d) {
  return i < d ? 0.0f : x[i - d];
}

TEST(ModelPipelineHopTest, PassthroughMixesAgainstTheDelayedInput) {
  for (std::uint32_t rate : {16000u, 22050u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    PassthroughModel model(enhancement(stft(48000, 960, 960, 480), 2));
    auto runner = model.runner();
    ModelPipeline p = make(model.description.metadata);
    ASSERT_TRUE(p.configure(rate, 0).ok());
    const std::size_t n = p.fft_size(), h = p.hop_size(), d = p.algorithmic_delay();
    const auto x = noise(40 * h, 0.9f, rate);

    // Mix 0: the input delayed by D, bit for bit.
    HopCounters counters;
    const auto dry = run(p, runner, x, mixing(0.0f), counters);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_EQ(dry[i], delayed(x, i, d)) << i;
    EXPECT_EQ(counters.processed_samples, x.size());

    // Mix 1: the wet hop, which an unchanged spectrum makes the input delayed by N - H.
    ModelPipeline q = make(model.description.metadata);
    ASSERT_TRUE(q.configure(rate, 0).ok());
    const auto wet = run(q, runner, x, mixing(1.0f), counters);
    double worst = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
      worst = std::max(worst, double(std::fabs(wet[i] - delayed(x, i, n - h))));
    EXPECT_LT(worst, 2e-6);
  }
}

TEST(ModelPipelineHopTest, HalfMixWithoutFrameDelayIsTheDelayedInput) {
  for (std::uint32_t rate : {16000u, 22050u, 44100u, 48000u}) {
    SCOPED_TRACE(rate);
    PassthroughModel model(fixed());
    auto runner = model.runner();
    ModelPipeline p = make(model.description.metadata);
    ASSERT_TRUE(p.configure(rate, 0).ok());
    const std::size_t d = p.algorithmic_delay();
    ASSERT_EQ(d, p.fft_size() - p.hop_size());
    const auto x = noise(30 * p.hop_size(), 0.9f, 3 + rate);
    HopCounters counters;
    const auto y = run(p, runner, x, mixing(0.5f), counters);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], delayed(x, i, d), 2e-6f) << i;
  }
}

TEST(ModelPipelineHopTest, PlainPathMatchesTheReference) {
  qor_testing::ReferenceCases ref("tests/support/reference/model_pipeline_reference.py");
  ASSERT_TRUE(ref.ok()) << "the reference script did not run";
  ASSERT_EQ(ref.cases().size(), 6u);
  for (const auto& c : ref.cases()) {
    SCOPED_TRACE(c.name());
    ASSERT_GT(c.number("margin"), 1e-3) << "a hop lies too close to the SNR threshold to compare";
    const auto s = stft(static_cast<std::uint32_t>(c.count("model_rate")), c.count("nr"),
                        c.count("lr"), c.count("hr"), c.count("symmetric") != 0);
    ModelPipeline p = make(enhancement(s, c.count("frames")));
    ASSERT_TRUE(p.configure(static_cast<std::uint32_t>(c.count("rate")), 0).ok());
    ASSERT_EQ(p.fft_size(), c.count("n"));
    ASSERT_EQ(p.hop_size(), c.count("h"));
    ASSERT_EQ(p.algorithmic_delay(), c.count("delay"));

    ScriptedRunner scripted;
    scripted.gain = ScriptedRunner::Gain::Ramp;
    auto runner = scripted.runner();
    HopSettings settings = mixing(static_cast<float>(c.number("mix")));
    settings.snr_enabled = true;
    settings.snr_threshold = static_cast<float>(c.number("threshold"));
    HopCounters counters;
    counters.counting_enabled = true;
    const auto x = ref.array<float>(c, "input");
    const auto expected = ref.array<float>(c, "output");
    ASSERT_EQ(x.size(), c.count("hops") * c.count("h"));
    const auto y = run(p, runner, x, settings, counters);
    for (std::size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(y[i], expected[i], 2e-5f) << i;
    EXPECT_EQ(scripted.frames, static_cast<int>(c.count("hops")));
    EXPECT_EQ(counters.input_clipped, c.count("input_clipped"));
    EXPECT_NEAR(counters.signal_energy, c.number("signal"), 1e-4 * c.number("signal"));
    EXPECT_NEAR(counters.noise_energy, c.number("noise"), 1e-4 * c.number("noise"));
  }
}

// The model's probability at every hop, above the routing threshold: after eleven hops the
// routing has switched to the smooth mixer's output.
struct SmoothFixture {
  SmoothFixture() : p(make(model(), options())) {
    scripted.constant = 0.5f;  // wet differs from dry
    scripted.probability = 0.9f;
    EXPECT_TRUE(p.configure(48000, 0).ok());
  }
  static md::ModelMetadata model() {
    return enhancement(stft(48000, 960, 960, 480), 1, std::nullopt, smoothing());
  }
  static PipelineOptions options() {
    PipelineOptions o;
    o.speech_probability = true;
    return o;
  }
  ScriptedRunner scripted;
  ModelPipeline p;
};

TEST(ModelPipelineHopTest, BypassGivesTheDelayedDrySignalOnTheSmoothPath) {
  SmoothFixture f;
  auto runner = f.scripted.runner();
  const std::size_t h = f.p.hop_size(), d = f.p.algorithmic_delay();
  const auto x = noise(40 * h, 0.8f, 21);
  HopCounters counters;
  const std::vector<float> first(x.begin(), x.begin() + 20 * h);
  run(f.p, runner, first, mixing(1.0f), counters);
  ASSERT_TRUE(f.p.routing().switched());
  ASSERT_EQ(f.p.routing().mix_position(), 1.0f);

  // Bypass: no enhancement reaches the caller, though the smooth mixer's gain is well above 0
  // and the routing would route its output.
  HopSettings bypass = mixing(0.0f);
  bypass.level = 1.0f;
  bypass.bypass = true;
  for (std::size_t at = 20 * h; at < x.size(); at += h) {
    std::vector<float> hop(x.begin() + at, x.begin() + at + h);
    f.p.process_hop(runner, hop, bypass, counters);
    for (std::size_t i = 0; i < h; ++i) ASSERT_EQ(hop[i], x[at + i - d]) << at + i;
  }
  EXPECT_GT(f.p.smooth_mixer()->gain(), 0.5f);
  EXPECT_EQ(f.p.routing().mix_position(), 1.0f);

  // Effective level 0 without the bypass flag keeps the smooth output, which is not the dry
  // signal: the flag, not the level, is what guarantees the dry path.
  SmoothFixture g;
  auto other = g.scripted.runner();
  run(g.p, other, first, mixing(1.0f), counters);
  HopSettings level_only = bypass;
  level_only.bypass = false;
  std::vector<float> hop(x.begin() + 20 * h, x.begin() + 21 * h);
  g.p.process_hop(other, hop, level_only, counters);
  std::size_t differing = 0;
  for (std::size_t i = 0; i < h; ++i) differing += hop[i] != x[20 * h + i - d] ? 1 : 0;
  EXPECT_GT(differing, h / 2);
}

TEST(ModelPipelineHopTest, BypassGivesTheDelayedDrySignalOnThePlainPath) {
  // A network answering NaN must not leak through a zero weight while bypassed.
  ScriptedRunner scripted;
  scripted.gain = ScriptedRunner::Gain::NotANumber;
  auto runner = scripted.runner();
  ModelPipeline p = make(enhancement(stft(48000, 960, 960, 480), 2));
  ASSERT_TRUE(p.configure(44100, 0).ok());
  const auto x = noise(12 * p.hop_size(), 0.8f, 5);
  HopSettings bypass = mixing(0.0f);
  bypass.level = 0.7f;
  bypass.bypass = true;
  HopCounters counters;
  const auto y = run(p, runner, x, bypass, counters);
  for (std::size_t i = 0; i < x.size(); ++i)
    ASSERT_EQ(y[i], delayed(x, i, p.algorithmic_delay())) << i;
}

TEST(ModelPipelineHopTest, ClippingAndSnrCountOnlyWhenTheSessionExportsMetrics) {
  PassthroughModel model(fixed());
  auto runner = model.runner();
  ModelPipeline p = make(model.description.metadata);
  ASSERT_TRUE(p.configure(48000, 0).ok());  // D = H = 480: a hop comes out one hop later
  std::vector<float> loud(480, 0.5f);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = 0.5f * std::sin(0.13f * float(i));
  loud[3] = 1.0f;
  loud[7] = -1.0f;
  loud[11] = 0.99999994f;  // just below full scale
  loud[17] = -3.0f;
  HopSettings settings = mixing(0.0f);  // output = dry: the loud hop comes back one hop later
  settings.snr_enabled = true;
  settings.snr_threshold = 1e-3f;
  std::vector<float> zeros(480, 0.0f);

  HopCounters on;
  on.counting_enabled = true;
  std::vector<float> hop = loud;
  p.process_hop(runner, hop, settings, on);
  EXPECT_EQ(on.input_clipped, 3u);
  EXPECT_EQ(on.output_clipped, 0u);
  hop = zeros;
  p.process_hop(runner, hop, settings, on);
  EXPECT_EQ(on.output_clipped, 3u);
  EXPECT_EQ(on.processed_samples, 960u);

  std::vector<float> nan_hop(480, 0.0f);
  nan_hop[0] = std::nanf("");
  nan_hop[1] = 1.0f;
  HopCounters nan_counts;
  nan_counts.counting_enabled = true;
  HopSettings quiet = mixing(0.0f);
  p.process_hop(runner, nan_hop, quiet, nan_counts);
  EXPECT_EQ(nan_counts.input_clipped, 1u);

  // Without an exporting session nothing is counted, while the hop is still processed and the
  // energy detector still judges it.
  p.reset();
  HopCounters off;
  HopSettings silent = mixing(0.0f);
  for (int k = 0; k < 5; ++k) {
    hop = loud;
    p.process_hop(runner, hop, silent, off);
  }
  EXPECT_EQ(off.input_clipped, 0u);
  EXPECT_EQ(off.output_clipped, 0u);
  EXPECT_EQ(off.signal_energy, 0.0);
  EXPECT_EQ(off.noise_energy, 0.0);
  EXPECT_EQ(off.processed_samples, 5u * 480);
  // After the reset the first enhanced hop is the zero history; the four after it are speech.
  EXPECT_EQ(off.speech_samples, 4u * 480);
  EXPECT_TRUE(p.energy_vad_shared()->speech_detected.load());
}

TEST(ModelPipelineHopTest, SnrSumsFollowTheThreshold) {
  // A scripted gain g makes the wet hop g times the dry one (F = 0 aligns them), so the sums
  // have a closed form over the dry samples, computed here in double precision.
  struct Case {
    const char* name;
    float gain, amplitude, threshold;
    bool counted;
  };
  const Case cases[] = {
      {"quiet_below_threshold", 1.0f, std::sqrt(2e-5f), 1e-4f, false},  // mean power 1e-5
      {"louder_than_dry", 2.0f, 0.5f, 1e-3f, true},
      {"half_removed", 0.5f, 0.5f, 1e-3f, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRunner scripted;
    scripted.constant = c.gain;
    auto runner = scripted.runner();
    ModelPipeline p = make(fixed());
    ASSERT_TRUE(p.configure(48000, 0).ok());
    const std::size_t h = p.hop_size(), hops = 12;
    std::vector<float> x(hops * h);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = c.amplitude * std::sin(0.05f * float(i));
    HopSettings settings = mixing(0.0f);
    settings.snr_enabled = true;
    settings.snr_threshold = c.threshold;
    HopCounters counters;
    counters.counting_enabled = true;
    run(p, runner, x, settings, counters);

    // The first hop's dry signal is the prefill (zeros), the wet one too; from the second on
    // both carry the previous input hop.
    double signal = 0.0, noise_sum = 0.0;
    for (std::size_t k = 1; k < hops; ++k) {
      double m = 0.0;
      for (std::size_t i = 0; i < h; ++i) m += double(x[(k - 1) * h + i]) * x[(k - 1) * h + i];
      const double s = double(c.gain) * c.gain * m;
      if (s / double(h) >= c.threshold) {
        signal += s;
        noise_sum += std::max(m - s, 0.0);
      }
    }
    EXPECT_EQ(signal > 0.0, c.counted);
    EXPECT_NEAR(counters.signal_energy, signal, 1e-4 * signal + 1e-12);
    EXPECT_NEAR(counters.noise_energy, noise_sum, 1e-4 * noise_sum + 1e-12);
    if (c.gain >= 1.0f) {
      EXPECT_EQ(counters.noise_energy, 0.0);
    }
  }
}

TEST(ModelPipelineHopTest, ConfiguringTwiceEqualsConfiguringOnce) {
  SmoothFixture once, twice;
  auto a = once.scripted.runner();
  auto b = twice.scripted.runner();
  const auto x = noise(30 * 480, 0.7f, 8);
  HopCounters ca, cb;
  // Dirty every stage of the second pipeline, then configure it again.
  run(twice.p, b, x, mixing(0.8f), cb);
  ASSERT_TRUE(twice.p.routing().switched());
  ASSERT_TRUE(twice.p.configure(48000, 0).ok());
  cb = HopCounters{};
  const auto ya = run(once.p, a, x, mixing(0.8f), ca);
  const auto yb = run(twice.p, b, x, mixing(0.8f), cb);
  ASSERT_EQ(ya, yb);
  EXPECT_EQ(ca.speech_samples, cb.speech_samples);
}

TEST(ModelPipelineHopTest, ResetEqualsAFreshlyBuiltStft) {
  // Mix 1 leaves only what the STFT, the runner (stateless here) and the mixer give; the dry
  // delay, which a reset leaves alone, does not reach the output.
  PassthroughModel model(enhancement(stft(48000, 960, 800, 480, true), 2));
  auto runner = model.runner();
  ModelPipeline used = make(model.description.metadata), fresh = make(model.description.metadata);
  ASSERT_TRUE(used.configure(22050, 0).ok());
  ASSERT_TRUE(fresh.configure(22050, 0).ok());
  HopCounters counters;
  run(used, runner, noise(17 * used.hop_size(), 0.9f, 4), mixing(1.0f), counters);
  used.reset();
  EXPECT_FALSE(used.energy_vad_shared()->speech_detected.load());
  const auto x = noise(10 * used.hop_size(), 0.9f, 6);
  ASSERT_EQ(run(used, runner, x, mixing(1.0f), counters),
            run(fresh, runner, x, mixing(1.0f), counters));
}

TEST(ModelPipelineHopTest, HopsAllocateNothingAndTakeNoLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  SmoothFixture smooth;
  auto smooth_runner = smooth.scripted.runner();
  PassthroughModel model(enhancement(stft(48000, 960, 960, 480), 2));
  auto passthrough = model.runner();
  ModelPipeline plain = make(model.description.metadata);
  ASSERT_TRUE(plain.configure(44100, 0).ok());
  std::vector<float> a(smooth.p.hop_size()), b(plain.hop_size());
  HopSettings settings = mixing(0.6f);
  settings.snr_enabled = true;
  settings.snr_threshold = 1e-4f;
  HopCounters counters;
  counters.counting_enabled = true;

  qor_testing::CountingScope scope;
  for (int k = 0; k < 40; ++k) {
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = 0.3f * std::sin(0.01f * float(k * 480 + i));
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = 0.3f * std::sin(0.01f * float(k * 441 + i));
    settings.bypass = k % 7 == 3;
    smooth.p.process_hop(smooth_runner, a, settings, counters);
    plain.process_hop(passthrough, b, settings, counters);
    plain.delay_hop(b);
    if (k == 20) {  // the routing switches again in the hops after
      smooth.p.reset();
      plain.reset();
    }
  }
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
  EXPECT_TRUE(smooth.p.routing().switched());
}

}  // namespace
