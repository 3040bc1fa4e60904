// Construction per model kind, configuration, reset, refusal of bad metadata and the two
// environment flags of the model pipeline.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/qor-processor/tests/model_pipeline_support.h"

namespace {

using namespace pipeline_testing;
using qor_processor::ProcessorError;
using qor_processor::model_pipeline::HopCounters;
using qor_processor::model_pipeline::HopSettings;
using qor_processor::model_pipeline::to_processor_error;

// One row of the size table: a model, the stream rate and block latency handed to configure, and
// the sizes expected afterwards. probability is both the option passed at creation and the
// expected answer of has_smooth_mixer once configured.
struct SizeCase {
  const char* name;
  md::ModelMetadata metadata;
  bool probability;
  std::uint32_t rate;
  std::size_t latency;
  // n and h are the FFT and hop at the stream rate, not the model's own. prefill is checked twice,
  // as the delay the dry line reports and as the number of samples its ring already holds.
  std::size_t n, h, delay, capacity, prefill;
};

// Sizes worked out by hand: N = r Nr / mr, H = r Hr / mr (truncating), D = N - H + H F,
// capacity = latency + 3 H + D, prefill D (none for a voice-activity model).
std::vector<SizeCase> size_cases() {
  // Two lookahead frames add 2 H to the delay. At 16 kHz, N = 320 and H = 160, so D = 320 - 160 +
  // 320 = 480 and the capacity is 0 + 480 + 480 = 960.
  const auto f2 = enhancement(stft(48000, 960, 960, 480), 2);
  // With one lookahead frame the H terms cancel and D equals N, which is why the smooth rows
  // repeat n as their delay.
  const auto mixer = enhancement(stft(48000, 960, 960, 480), 1, std::nullopt, smoothing());
  // The window (400) is shorter than the FFT (512), and the sizes follow the FFT. At 22.05 kHz,
  // 512 * 22050 / 16000 = 705.6 truncates to 705 and the hop of 220.5 to 220. The capacity still
  // includes D although nothing is prefilled.
  const auto vad = vad_model(stft(16000, 512, 400, 160, true), 1, md::VadConfig{0.5f, {}, {}});
  // N and H are truncated separately, so N - H need not equal H even for a model with half
  // overlap: fixed_22050 has 441 - 220 = 221. A non-zero latency enlarges the capacity only:
  // fixed_44100 needs 440 + 3 * 441 + 441 = 2204, with delay and prefill still 441.
  return {
      {"fixed_16000", fixed(), false, 16000, 0, 320, 160, 160, 640, 160},
      {"fixed_22050", fixed(), false, 22050, 0, 441, 220, 221, 881, 221},
      {"fixed_44100", fixed(), false, 44100, 440, 882, 441, 441, 2204, 441},
      {"fixed_48000", fixed(), false, 48000, 0, 960, 480, 480, 1920, 480},
      {"f2_16000", f2, false, 16000, 0, 320, 160, 480, 960, 480},
      {"f2_22050", f2, false, 22050, 0, 441, 220, 661, 1321, 661},
      {"f2_44100", f2, false, 44100, 0, 882, 441, 1323, 2646, 1323},
      {"f2_48000", f2, false, 48000, 0, 960, 480, 1440, 2880, 1440},
      {"f2_48000_latency", f2, false, 48000, 479, 960, 480, 1440, 3359, 1440},
      {"smooth_16000", mixer, true, 16000, 0, 320, 160, 320, 800, 320},
      {"smooth_22050", mixer, true, 22050, 0, 441, 220, 441, 1101, 441},
      {"smooth_44100", mixer, true, 44100, 0, 882, 441, 882, 2205, 882},
      {"smooth_48000", mixer, true, 48000, 0, 960, 480, 960, 2400, 960},
      {"vad_16000", vad, false, 16000, 0, 512, 160, 512, 992, 0},
      {"vad_22050", vad, false, 22050, 0, 705, 220, 705, 1365, 0},
      {"vad_44100", vad, false, 44100, 0, 1411, 441, 1411, 2734, 0},
      {"vad_48000", vad, false, 48000, 0, 1536, 480, 1536, 2976, 0},
  };
}

// Checks each pipeline twice, first as created and then as configured, because the stream rate is
// unknown until configure runs.
TEST(ModelPipelineTest, SizesAndDryDelayPerKindAndRate) {
  for (const SizeCase& c : size_cases()) {
    SCOPED_TRACE(c.name);
    PipelineOptions options;
    // A model with smoothing settings is refused at creation unless this option is set, so the
    // mixer rows depend on it.
    options.speech_probability = c.probability;
    ModelPipeline p = make(c.metadata, options);
    // Built at the model's own rate; nothing rate-dependent exists yet.
    const auto model = c.metadata.stft_config();
    EXPECT_EQ(p.fft_size(), model.fft_size);
    EXPECT_EQ(p.hop_size(), model.hop_size);
    EXPECT_EQ(p.spectrum_size(), model.fft_size / 2 + 1);
    // The dry line and the smooth mixer come into being in configure, so before it the capacity is
    // 0 and no mixer is present, even for the smooth rows.
    EXPECT_EQ(p.dry_delay().capacity(), 0u);
    EXPECT_FALSE(p.has_smooth_mixer());

    // ASSERT leaves the whole test, not just this row, since the expectations below mean nothing
    // for a pipeline that was not configured.
    ASSERT_TRUE(p.configure(c.rate, c.latency).ok());
    EXPECT_EQ(p.fft_size(), c.n);
    EXPECT_EQ(p.hop_size(), c.h);
    EXPECT_EQ(p.spectrum_size(), model.fft_size / 2 + 1);  // the model's bins at every rate
    EXPECT_EQ(p.algorithmic_delay(), c.delay);
    EXPECT_EQ(p.dry_delay().capacity(), c.capacity);
    EXPECT_EQ(p.dry_delay().delay(), c.prefill);
    EXPECT_EQ(p.dry_delay().ring().stored(), c.prefill);

    // The two detectors exclude each other: a voice-activity model has the decision on its own
    // scores, while the enhancement kinds have the energy detector. Each shared block exists
    // exactly when its detector does.
    const bool vad = c.metadata.kind() == md::ModelKind::Vad;
    EXPECT_EQ(p.has_energy_detector(), !vad);
    EXPECT_EQ(p.energy_vad_shared() != nullptr, !vad);
    EXPECT_EQ(p.model_decision().has_value(), vad);
    EXPECT_EQ(p.vad_shared() != nullptr, vad);
    EXPECT_EQ(p.has_smooth_mixer(), c.probability);
  }
}

TEST(ModelPipelineTest, KindSettingsReachTheirStages) {
  // The model's voice-activity settings drive the energy detector at the stream rate.
  md::VadConfig energy{3.0f, {0, 50'000'000}, {0, 500'000'000}};
  // The energy sensitivity acts as a negative power of ten, so 3.0 becomes the threshold 1e-3.
  // Configuring at 16 kHz turns the 480-sample hop into 160 samples, which is still 10 ms.
  ModelPipeline e = make(enhancement(stft(48000, 960, 960, 480), 0, energy));
  ASSERT_TRUE(e.configure(16000, 0).ok());
  EXPECT_FLOAT_EQ(e.energy_detector()->decision().threshold(), 1e-3f);
  EXPECT_EQ(e.energy_detector()->decision().window(), 100u);  // 0.5 s = 50 hops, doubled
  // 50 ms of minimum speech at 10 ms per hop gives 5 hops; unlike the window, the run is not
  // doubled.
  EXPECT_EQ(e.energy_detector()->decision().minimum_run(), 5u);
  EXPECT_FLOAT_EQ(e.energy_vad_shared()->max_speech_hold_duration.load(), 3.0f);

  md::VadConfig model{0.4f, {0, 20'000'000}, {0, 100'000'000}};
  // Here the sensitivity is the threshold itself, with no power of ten. The shared settings are
  // already filled in at creation, before any configure.
  ModelPipeline v = make(vad_model(stft(16000, 320, 320, 160), 2, model));
  EXPECT_FLOAT_EQ(v.vad_shared()->sensitivity.load(), 0.4f);
  EXPECT_FLOAT_EQ(v.vad_shared()->max_speech_hold_duration.load(), 3.0f);  // 300 hops of 10 ms
  // The hop grows from 160 to 480 samples but stays 10 ms, so 100 ms of hold is 10 hops, doubled
  // to a window of 20, and 20 ms of speech is a run of 2.
  ASSERT_TRUE(v.configure(48000, 0).ok());
  EXPECT_FLOAT_EQ(v.model_decision()->threshold(), 0.4f);
  EXPECT_EQ(v.model_decision()->window(), 20u);
  EXPECT_EQ(v.model_decision()->minimum_run(), 2u);
  // A reset clears the published decision and probability; the settings stay.
  v.vad_shared()->speech_detected.store(true);
  // Both published values are set by hand, since no frame has run that could have produced them,
  // and reset needs something to clear.
  v.vad_shared()->raw_probability.store(0.7f);
  v.reset();
  EXPECT_FALSE(v.vad_shared()->speech_detected.load());
  EXPECT_EQ(v.vad_shared()->raw_probability.load(), 0.0f);
  EXPECT_FLOAT_EQ(v.model_decision()->threshold(), 0.4f);

  // Routing from the model's smoothing settings: 0.1 s at 480-sample hops of 48 kHz.
  PipelineOptions with_probability;
  with_probability.speech_probability = true;
  auto mixer = smoothing();
  // Differs from the 0.65 that smoothing() sets, so a threshold that was not taken from this model
  // would show.
  mixer.routing_probability_threshold = 0.8f;
  ModelPipeline s =
      make(enhancement(stft(48000, 960, 960, 480), 0, std::nullopt, mixer), with_probability);
  EXPECT_EQ(s.routing().hop_count(), 10u);
  EXPECT_FLOAT_EQ(s.routing().probability_threshold(), 0.8f);
  ASSERT_TRUE(s.configure(44100, 0).ok());
  // The routing cross-fade lasts 0.03 s, 0.03 * 44100 = 1323 samples, whereas the mixer ramp below
  // follows the model's smoothing time, 0.1 * 44100 = 4410 samples.
  EXPECT_EQ(s.routing().ramp(), 1323);
  EXPECT_EQ(s.smooth_mixer()->ramp(), 4410);
  EXPECT_FLOAT_EQ(s.smooth_mixer()->max_dry_wet(), 0.8f);
}

// One refusal: metadata, the error creation must report, and options. options comes last with a
// default so that only rows depending on it have to name it.
struct RefusalCase {
  const char* name;
  md::ModelMetadata metadata;
  PipelineError error;
  PipelineOptions options = {};
};

// An otherwise acceptable enhancement model, so that a refusal can only come from the
// voice-activity settings passed in.
md::ModelMetadata with_vad(md::VadConfig vad) {
  return enhancement(stft(48000, 960, 960, 480), 0, vad);
}
// Starts from the valid smoothing() settings and changes them through a plain function pointer.
// Lambdas passed here therefore cannot capture, which is why they spell out infinity and NaN
// instead of using the test's locals. Create the result with speech_probability set, or it is
// refused for the missing probability before the change matters.
md::ModelMetadata with_oa(void (*change)(md::DynamicOaConfig&)) {
  auto mixer = smoothing();
  change(mixer);
  return enhancement(stft(48000, 960, 960, 480), 0, std::nullopt, mixer);
}
md::ModelMetadata analysis(std::uint64_t frames) {
  md::Analysis a;
  a.stft = stft(16000, 512, 512, 256);
  a.max_frames = frames;
  return md::ModelMetadata(a);
}

// Each row breaks one rule and expects its specific error; a second list then checks values at or
// near the limits that must still be accepted.
TEST(ModelPipelineTest, BadMetadataIsRefusedAtCreation) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  PipelineOptions probability;
  probability.speech_probability = true;
  PipelineOptions zero_frames;
  // Overrides the model's own frame count: analysis(10) is fine by itself and is refused only
  // because of this 0.
  zero_frames.frame_count = 0;
  const float inf = std::numeric_limits<float>::infinity();
  // 2^62 fits in 64 bits, but its product with a hop of 256 or 480 does not, so the sizes derived
  // from it must be checked for overflow.
  const std::uint64_t huge = std::uint64_t{1} << 62;
  // As f32 seconds this rounds up to 2^64, one more than the integer type can hold, so the value
  // cannot be converted back.
  const std::uint64_t longest = std::numeric_limits<std::uint64_t>::max();
  // Several rows sit just past a limit: a hop of 961 or a window of 961 against an FFT of 960, an
  // FFT of 131073 against the accepted 131072, and 1'000'000'000 ns against a largest normalised
  // 999'999'999. For the delay, 6000 frames give 480 + 480 * 6000 = 2880480 samples, or 60.01 s at
  // 48 kHz.
  std::vector<RefusalCase> cases = {
      {"smoothing_without_probability",
       enhancement(stft(48000, 960, 960, 480), 0, std::nullopt, smoothing()),
       PipelineError::SpeechProbabilityMissing},
      {"analysis_zero_frames", analysis(0), PipelineError::FrameWindowUnusable},
      {"analysis_override_zero", analysis(10), PipelineError::FrameWindowUnusable, zero_frames},
      {"analysis_frames_overflow", analysis(huge), PipelineError::FrameWindowUnusable},
      {"rate_zero", enhancement(stft(0, 960, 960, 480), 0), PipelineError::ZeroModelRate},
      {"hop_zero", enhancement(stft(48000, 960, 960, 0), 0), PipelineError::HopOutOfRange},
      {"hop_above_fft", enhancement(stft(48000, 960, 960, 961), 0), PipelineError::HopOutOfRange},
      {"fft_zero", enhancement(stft(48000, 0, 0, 1), 0), PipelineError::HopOutOfRange},
      {"window_above_fft", enhancement(stft(48000, 960, 961, 480), 0),
       PipelineError::WindowLongerThanFft},
      {"fft_beyond_allocation_free", enhancement(stft(48000, 131073, 131073, 480), 0),
       PipelineError::FftTooLarge},
      {"fft_huge", vad_model(stft(16000, huge, huge, 256), 0, {}), PipelineError::FftTooLarge},
      {"delay_overflow", enhancement(stft(48000, 960, 960, 480), huge),
       PipelineError::DelayTooLarge},
      {"delay_beyond_a_minute", enhancement(stft(48000, 960, 960, 480), 6000),
       PipelineError::DelayTooLarge},
      {"vad_sensitivity_nan", vad_model(stft(16000, 512, 512, 256), 0, {nan, {}, {}}),
       PipelineError::BadVadConfig},
      {"energy_sensitivity_nan", with_vad({nan, {}, {}}), PipelineError::BadVadConfig},
      {"energy_nanoseconds_unnormalised", with_vad({6.0f, {0, 1'000'000'000}, {}}),
       PipelineError::BadVadConfig},
      {"vad_sensitivity_infinite", vad_model(stft(16000, 512, 512, 256), 0, {inf, {}, {}}),
       PipelineError::BadVadConfig},
      {"energy_sensitivity_minus_infinity", with_vad({-inf, {}, {}}), PipelineError::BadVadConfig},
      // Seconds that no duration carried as f32 seconds can hold again.
      {"vad_hold_unreachable", vad_model(stft(16000, 512, 512, 256), 0, {0.5f, {}, {longest, 0}}),
       PipelineError::BadVadConfig},
      {"energy_minimum_speech_unreachable", with_vad({6.0f, {longest, 999'999'999}, {}}),
       PipelineError::BadVadConfig},
      {"oa_dry_wet_infinite", with_oa([](md::DynamicOaConfig& o) {
         o.max_dry_wet = std::numeric_limits<float>::infinity();
       }),
       PipelineError::BadSmoothingConfig, probability},
      // Finite, but beyond the mix bound of 1e6 (3e38 made NaN of full-scale audio).
      {"oa_dry_wet_3e38", with_oa([](md::DynamicOaConfig& o) { o.max_dry_wet = 3e38f; }),
       PipelineError::BadSmoothingConfig, probability},
      {"oa_dry_wet_below_minus_1e6",
       with_oa([](md::DynamicOaConfig& o) { o.max_dry_wet = -1.5e6f; }),
       PipelineError::BadSmoothingConfig, probability},
      {"oa_hold_unreachable", with_oa([](md::DynamicOaConfig& o) {
         o.speech_hold_duration = {std::numeric_limits<std::uint64_t>::max(), 0};
       }),
       PipelineError::BadSmoothingConfig, probability},
      {"oa_low_clip_nan",
       with_oa([](md::DynamicOaConfig& o) { o.vad_threshold_low_clip = std::nanf(""); }),
       PipelineError::BadSmoothingConfig, probability},
      {"oa_routing_threshold_nan",
       with_oa([](md::DynamicOaConfig& o) { o.routing_probability_threshold = std::nanf(""); }),
       PipelineError::BadSmoothingConfig, probability},
      {"oa_smoothing_two_hours", with_oa([](md::DynamicOaConfig& o) {
         // Finite and exact as f32, so this is refused for its length alone.
         o.smoothing_time = {7200, 0};
       }),
       PipelineError::BadSmoothingConfig, probability},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls create directly because make() aborts the process on a refusal.
    auto result = ModelPipeline::create(c.metadata, c.options);
    // Must stop here on a mismatch, since std::get on the next line would throw if creation had
    // succeeded.
    ASSERT_TRUE(std::holds_alternative<PipelineError>(result));
    EXPECT_EQ(std::get<PipelineError>(result), c.error);
    EXPECT_EQ(to_processor_error(c.error), ProcessorError::ModelTypeUnsupported);
  }
  // The edges of the ranges are accepted, and finite settings beyond what a context setter
  // takes are used as they are: a probability threshold above 1, an energy exponent below 1,
  // a minimum speech run beyond a second, holds beyond the 600-vote window (which is capped)
  // and mixer values outside 0 to 1, up to the mix bound for the dry/wet share.
  const std::uint64_t reachable = std::uint64_t{1} << 63;
  // 5997 lookahead frames give 480 + 480 * 5997 = 2879040 samples, 59.98 s and so under a minute.
  // The list also accepts a hop equal to the FFT size (1 and 1) and a window length of 0.
  for (const md::ModelMetadata& ok :
       {with_vad({1.0f, {1, 0}, {0, 0}}),
        with_vad({15.0f, {}, {3, 0}}),
        vad_model(stft(16000, 512, 512, 256), 0, {0.0f, {}, {4, 800'000'000}}),
        enhancement(stft(48000, 960, 960, 480), 5997),
        enhancement(stft(8000, 1, 1, 1), 0),
        enhancement(stft(48000, 131072, 0, 65536), 0),
        analysis(1),
        vad_model(stft(16000, 512, 512, 256), 0, {1.5f, {}, {5, 0}}),
        vad_model(stft(16000, 512, 512, 256), 0, {-0.5f, {reachable, 0}, {reachable, 0}}),
        with_vad({0.5f, {}, {}}),
        with_vad({-3.0f, {2, 0}, {60, 0}}),
        with_vad({40.0f, {}, {}}),
        with_oa([](md::DynamicOaConfig& o) { o.vad_threshold_max = -0.1f; }),
        with_oa([](md::DynamicOaConfig& o) { o.max_dry_wet = 1.5f; }),
        with_oa([](md::DynamicOaConfig& o) { o.max_dry_wet = 1e6f; }),
        with_oa([](md::DynamicOaConfig& o) { o.max_dry_wet = -1e6f; }),
        with_oa([](md::DynamicOaConfig& o) { o.vad_threshold_low_clip = 2.0f; }),
        with_oa([](md::DynamicOaConfig& o) { o.routing_probability_threshold = -1.0f; }),
        with_oa([](md::DynamicOaConfig& o) {
          o.speech_hold_duration = {4, 0};
        }),
        with_oa([](md::DynamicOaConfig& o) {
          o.minimum_speech_duration = {3, 0};
        })}) {
    // The probability option is passed for every entry because the with_oa models need it; the
    // other kinds accept it too.
    EXPECT_TRUE(std::holds_alternative<ModelPipeline>(ModelPipeline::create(ok, probability)));
  }
}

TEST(ModelPipelineTest, RatesTheModelCannotServeAreRefusedByConfigure) {
  // At 192 kHz a 8 kHz model with 8192-point frames would need N = 196608, beyond the lengths
  // whose transform runs without allocating; a hop of one sample at 48 kHz is none at 16 kHz.
  ModelPipeline wide = make(enhancement(stft(8000, 8192, 8192, 4096), 0));
  // 8192 * 96000 / 8000 = 98304 points, still below the limit of 131072.
  ASSERT_TRUE(wide.configure(96000, 0).ok());
  EXPECT_EQ(wide.configure(192000, 0).error(), ProcessorError::AudioConfigUnsupported);
  EXPECT_EQ(wide.fft_size(), 98304u);  // unchanged by the refusal
  // The capacity is 3 H + D with H = 49152 and D = N - H = 49152, so the dry line also keeps its
  // 96 kHz size after the refused call.
  EXPECT_EQ(wide.dry_delay().capacity(), 3u * 49152 + 49152);

  ModelPipeline tiny = make(enhancement(stft(48000, 2, 2, 1), 0));
  // 1 * 16000 / 48000 truncates to a hop of 0. The refusal is not final: the same pipeline then
  // accepts 48 kHz.
  EXPECT_EQ(tiny.configure(16000, 0).error(), ProcessorError::AudioConfigUnsupported);
  EXPECT_TRUE(tiny.configure(48000, 0).ok());
}

// The answer comes from running a frame, not from metadata: the scripted runner reports a value
// only while probability is set. 481 is the bin count of a 960-point FFT, 960 / 2 + 1.
TEST(ModelPipelineTest, RunnersAreAskedWhetherTheyReportAProbability) {
  PassthroughModel model(fixed());
  auto passthrough = model.runner();
  EXPECT_FALSE(qor_processor::model_pipeline::reports_speech_probability(passthrough, 481));
  ScriptedRunner scripted;
  scripted.probability = 0.3f;
  auto with_head = scripted.runner();
  EXPECT_TRUE(qor_processor::model_pipeline::reports_speech_probability(with_head, 481));
  EXPECT_EQ(scripted.resets, 1);  // the probe leaves no history behind
}

// The two flags, in a child process so the variables never leak into other tests.
TEST(ModelPipelineEnvironmentDeathTest, FlagsAreReadOnceAtCreation) {
  // All checks are folded into ok and returned as the exit code, because expectations failing in
  // the child would not be recorded in the parent. A refused pipeline aborts in make(), which also
  // fails the expected exit with 0. The variables are removed before the first checks, so a flag
  // read later than creation would be noticed. A mix position of 1 belongs to disabled routing, 0
  // to enabled routing at its start.
  EXPECT_EXIT(
      {
        PipelineOptions options;
        options.speech_probability = true;
        const auto m = enhancement(stft(48000, 960, 960, 480), 0, std::nullopt, smoothing());
        setenv("QOR_DISABLE_SMART_MIXER_ROUTING", "", 1);
        setenv("QOR_SKIP_MODEL_POSTPROCESSING", "", 1);
        ModelPipeline set = make(m, options);
        unsetenv("QOR_DISABLE_SMART_MIXER_ROUTING");
        unsetenv("QOR_SKIP_MODEL_POSTPROCESSING");
        bool ok = !set.routing().enabled() && set.skip_postprocessing();
        // Configuration and reset keep what creation read.
        ok = ok && set.configure(48000, 0).ok() && !set.routing().enabled() &&
             set.routing().mix_position() == 1.0f && set.skip_postprocessing();
        set.reset();
        ok = ok && set.routing().mix_position() == 1.0f;

        ModelPipeline unset = make(m, options);
        ok = ok && unset.routing().enabled() && !unset.skip_postprocessing();
        setenv("QOR_DISABLE_SMART_MIXER_ROUTING", "\xff", 1);  // not valid text: not set
        setenv("QOR_SKIP_MODEL_POSTPROCESSING", "yes", 1);
        ModelPipeline mixed = make(m, options);
        ok = ok && mixed.routing().enabled() && mixed.skip_postprocessing();
        ok = ok && mixed.configure(48000, 0).ok() && mixed.routing().mix_position() == 0.0f;
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
