/*
 * Holds the streaming STFT to reference data and to properties that can be worked out by hand. One
 * case table drives both the generator's arguments and the lookups: case i owns the arrays whose
 * names start with its index, so the two must stay in step. The fixture tests send each input hop
 * by hop through analysis and straight back into synthesis, then compare spectra, output and
 * delay. The other tests build their own instances for sizes, window weights, reset and the fatal
 * argument checks.
 */
#include "core/qor-dsp/src/virtual_rate_stft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <string>
#include <vector>

#include "tests/support/cpp/reference_data.h"
#include "tests/support/cpp/expect_fatal.h"

namespace {

using qor_dsp::stft::WindowKind;
using qor_dsp::stft::virtual_rate::VirtualRateStft;

// nr, lr and hr are the FFT size, window length and hop at the model rate, which the STFT scales
// to the stream rate. output_tolerance applies only to the comparison with the reference output,
// not to the spectra or the round trip.
struct Case {
  std::uint32_t model_rate;
  std::size_t nr, lr, hr;
  bool symmetric;
  std::uint32_t rate;
  std::size_t hops;
  double output_tolerance = 1e-6;
};

// The 48 kHz model of the fixed-parameter kind at every tested stream rate, a 16 kHz model
// with a shorter symmetric window, and a window shorter than the hop (uncovered positions).
const std::vector<Case> kCases = {
    {48000, 960, 960, 480, false, 8000, 30},
    {48000, 960, 960, 480, false, 16000, 30},
    {48000, 960, 960, 480, false, 22050, 30},
    {48000, 960, 960, 480, false, 44100, 30},
    {48000, 960, 960, 480, false, 48000, 30},
    {48000, 960, 960, 480, false, 96000, 20},
    {48000, 960, 960, 480, false, 191650, 8},
    {16000, 512, 400, 160, true, 8000, 30},
    {16000, 512, 400, 160, true, 11025, 30},
    {16000, 512, 400, 160, true, 48000, 20},
    // Where the window barely covers a residue the synthesis weight w / S is large and
    // magnifies the float round-off of the window itself.
    {16000, 64, 16, 32, false, 16000, 30, 1e-5},
};

// Seven decimal numbers per case in field order, 77 for the eleven cases, with symmetric as 0 or
// 1. The tolerance stays out because it concerns only the comparison.
std::vector<std::string> case_args() {
  std::vector<std::string> args;
  for (const Case& c : kCases) {
    for (std::uint64_t v : {std::uint64_t{c.model_rate}, std::uint64_t{c.nr}, std::uint64_t{c.lr},
                            std::uint64_t{c.hr}, std::uint64_t{c.symmetric}, std::uint64_t{c.rate},
                            std::uint64_t{c.hops}}) {
      args.push_back(std::to_string(v));
    }
  }
  return args;
}

class StftReference : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ref_ =
        new qor_testing::ReferenceData(qor_testing::ReferenceData::generate("stft", case_args()));
  }
  static void TearDownTestSuite() { delete ref_; }
  static qor_testing::ReferenceData* ref_;
};
qor_testing::ReferenceData* StftReference::ref_ = nullptr;

struct StftRun {
  std::vector<float> x;
  std::vector<std::complex<float>> spectra;  // hops x Br
  std::vector<float> output;                 // hops x H
};

// Analysis of every hop, each spectrum handed back unchanged to the synthesis.
StftRun run(VirtualRateStft& stft, const std::vector<float>& x) {
  StftRun r;
  r.x = x;
  const std::size_t h = stft.hop_size(), br = stft.spectrum_size();
  // Integer division: samples after the last whole hop are neither analysed nor given an output.
  const std::size_t hops = x.size() / h;
  r.spectra.resize(hops * br);
  r.output.resize(hops * h);
  for (std::size_t t = 0; t < hops; ++t) {
    std::span<std::complex<float>> spectrum(r.spectra.data() + t * br, br);
    stft.analyze(std::span(x).subspan(t * h, h), spectrum);
    // Both directions carry history from hop to hop, so the hops must run in order on one
    // instance. The stored spectra are compared only after this call, so it has to leave them
    // unchanged.
    stft.synthesize(spectrum, std::span(r.output).subspan(t * h, h));
  }
  return r;
}

TEST_F(StftReference, AnalysisMatchesNumpyAndPassThroughMatchesTheReference) {
  ASSERT_TRUE(ref_->ok());
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    const std::string p = std::to_string(i) + ":";
    SCOPED_TRACE("stream rate " + std::to_string(c.rate) + ", model Nr " + std::to_string(c.nr));
    VirtualRateStft stft(c.rate, c.model_rate, c.nr, c.lr, c.hr, WindowKind::Hann, c.symmetric);
    const std::vector<std::uint32_t> sizes = ref_->u32(p + "sizes");
    ASSERT_EQ(stft.fft_size(), sizes[0]);
    ASSERT_EQ(stft.hop_size(), sizes[1]);
    ASSERT_EQ(stft.window_size(), sizes[2]);
    ASSERT_EQ(stft.stream_bins(), sizes[3]);
    ASSERT_EQ(stft.spectrum_size(), sizes[4]);

    const StftRun r = run(stft, ref_->f32(p + "x"));
    const std::vector<double> spectra = ref_->f64(p + "spectra");
    ASSERT_EQ(spectra.size(), 2 * r.spectra.size());
    // The tolerance follows the RMS over all real and imaginary parts of the case: an RMS of 5
    // allows 1e-5 + 1e-9. The constant keeps it above zero for an all-zero reference.
    double energy = 0.0;
    for (double v : spectra) energy += v * v;
    const double rms = std::sqrt(energy / static_cast<double>(spectra.size()));
    for (std::size_t k = 0; k < r.spectra.size(); ++k) {
      ASSERT_NEAR(r.spectra[k].real(), spectra[2 * k], 2e-6 * rms + 1e-9) << "value " << k;
      ASSERT_NEAR(r.spectra[k].imag(), spectra[2 * k + 1], 2e-6 * rms + 1e-9) << "value " << k;
      // A stream slower than the model fills only the low bins. At 8000 Hz against 48000 Hz, N is
      // 160, which gives 81 stream bins out of 481, so bins 81 to 480 must be exactly zero, not
      // merely small.
      if (spectra[2 * k] == 0.0 && spectra[2 * k + 1] == 0.0) {
        ASSERT_EQ(r.spectra[k], std::complex<float>{}) << "bins beyond the stream are zero";
      }
    }
    const std::vector<double> output = ref_->f64(p + "output");
    ASSERT_EQ(output.size(), r.output.size());
    for (std::size_t t = 0; t < output.size(); ++t) {
      ASSERT_NEAR(r.output[t], output[t], c.output_tolerance) << "sample " << t;
    }
  }
}

TEST_F(StftReference, RoundTripIsTheDelayedInputUpToTheModelRate) {
  // Every stream bin reaches the model up to its rate, so an unchanged spectrum comes back as
  // the input delayed by N - H. At 22050 Hz N = 441 is odd and its last bin is an ordinary
  // bin: clearing its imaginary part (as for a Nyquist bin) would leave an error near -25 dB.
  ASSERT_TRUE(ref_->ok());
  int tested = 0;
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    const Case& c = kCases[i];
    // A stream faster than the model loses the bins above the model's range, and a window shorter
    // than the hop leaves samples with no weight, so neither can reproduce its input.
    if (c.rate > c.model_rate || c.lr < c.hr) continue;
    SCOPED_TRACE("stream rate " + std::to_string(c.rate) + ", model Nr " + std::to_string(c.nr));
    VirtualRateStft stft(c.rate, c.model_rate, c.nr, c.lr, c.hr, WindowKind::Hann, c.symmetric);
    const StftRun r = run(stft, ref_->f32(std::to_string(i) + ":x"));
    // For a 16000 Hz stream on the 48000 Hz model this is 320 - 160 = 160 samples; output before
    // that comes from the empty history and must be zero.
    const std::size_t delay = stft.fft_size() - stft.hop_size();
    for (std::size_t t = 0; t < r.output.size(); ++t) {
      const float expected = t < delay ? 0.0f : r.x[t - delay];
      ASSERT_NEAR(r.output[t], expected, 1e-6) << "sample " << t;
    }
    ++tested;
  }
  // Five rates of the 48 kHz model and two of the 512-point one pass the filter. The count exposes
  // a filter that skips too much and has to change with the table.
  EXPECT_EQ(tested, 7);
}

TEST(VirtualRateStft, SizesAndScalesFollowTheStreamRate) {
  const VirtualRateStft same(48000, 48000, 960, 960, 480, WindowKind::Hann, false);
  EXPECT_EQ(same.fft_size(), 960u);
  EXPECT_EQ(same.hop_size(), 480u);
  EXPECT_EQ(same.stream_bins(), 481u);
  EXPECT_EQ(same.forward_scale(), 1.0f);
  EXPECT_EQ(same.inverse_scale(), 1.0f);

  // Sizes scale by 16000 / 48000, so 960 becomes 320 and 480 becomes 160. The forward scale is the
  // ratio 960 / 320 = 3, the inverse scale its reciprocal.
  const VirtualRateStft low(16000, 48000, 960, 960, 480, WindowKind::Hann, false);
  EXPECT_EQ(low.fft_size(), 320u);
  EXPECT_EQ(low.hop_size(), 160u);
  EXPECT_EQ(low.window_size(), 320u);
  EXPECT_EQ(low.stream_bins(), 161u);
  EXPECT_EQ(low.spectrum_size(), 481u);
  EXPECT_EQ(low.shared_bins(), 161u);
  EXPECT_EQ(low.forward_scale(), 3.0f);
  EXPECT_EQ(low.inverse_scale(), 320.0f / 960.0f);

  const VirtualRateStft high(96000, 48000, 960, 960, 480, WindowKind::Hann, false);
  EXPECT_EQ(high.fft_size(), 1920u);
  EXPECT_EQ(high.stream_bins(), 961u);
  EXPECT_EQ(high.shared_bins(), 481u);
  EXPECT_EQ(high.forward_scale(), 0.5f);

  // 960 * 22050 / 48000 is exactly 441, but the hop of 220.5 is cut to 220, and the bin count is
  // 441 / 2 + 1 = 221 in integers.
  const VirtualRateStft odd(22050, 48000, 960, 960, 480, WindowKind::Hann, false);
  EXPECT_EQ(odd.fft_size(), 441u);
  EXPECT_EQ(odd.hop_size(), 220u);
  EXPECT_EQ(odd.stream_bins(), 221u);
}

TEST(VirtualRateStft, UncoveredPositionsGetZeroSynthesisWeight) {
  // Window of 16 centred in 64 (positions 24 ... 39, the first of them 0) with a hop of 32:
  // residues 8 ... 24 get no window energy and must not be divided by it.
  const VirtualRateStft stft(16000, 16000, 64, 16, 32, WindowKind::Hann, false);
  const auto s = stft.synthesis_window();
  for (std::size_t i = 0; i < 64; ++i) {
    const std::size_t r = i % 32;
    if (r >= 8 && r <= 24) {
      EXPECT_EQ(s[i], 0.0f) << i;
    }
    EXPECT_TRUE(std::isfinite(s[i])) << i;
  }
  // Position 32 is point 8 of the 16-point window, its peak, so an all-zero synthesis window
  // cannot pass.
  EXPECT_GT(s[32], 0.0f);
}

TEST(VirtualRateStft, ResetForgetsTheHistory) {
  VirtualRateStft used(22050, 48000, 960, 960, 480, WindowKind::Hann, false);
  VirtualRateStft fresh(22050, 48000, 960, 960, 480, WindowKind::Hann, false);
  const std::size_t h = used.hop_size(), br = used.spectrum_size();
  std::vector<float> hop(h), out(h), out_fresh(h);
  std::vector<std::complex<float>> spectrum(br), spectrum_fresh(br);
  for (std::size_t i = 0; i < h; ++i) hop[i] = std::sin(0.1f * static_cast<float>(i));
  for (int t = 0; t < 5; ++t) {
    used.analyze(hop, spectrum);
    used.synthesize(spectrum, out);
  }
  used.reset();
  used.analyze(hop, spectrum);
  used.synthesize(spectrum, out);
  fresh.analyze(hop, spectrum_fresh);
  fresh.synthesize(spectrum_fresh, out_fresh);
  // Exact equality is fair because both instances do the same arithmetic on the same input. The
  // spectrum shows leftover analysis history, the output also leftover synthesis overlap.
  EXPECT_EQ(spectrum, spectrum_fresh);
  EXPECT_EQ(out, out_fresh);
}

// The hop is tried at 0 and at 961, one past the FFT size. At 49 Hz window and hop both scale to 0
// and the expected message names the window, so its check has to come before the hop's.
TEST(VirtualRateStftDeath, ConstructionChecks) {
  EXPECT_FATAL(VirtualRateStft(0, 48000, 960, 960, 480, WindowKind::Hann, false),
               "sample rates must be > 0");
  EXPECT_FATAL(VirtualRateStft(48000, 0, 960, 960, 480, WindowKind::Hann, false),
               "sample rates must be > 0");
  EXPECT_FATAL(VirtualRateStft(48000, 48000, 960, 960, 0, WindowKind::Hann, false),
               "hop_size must be in [1, fft_size]");
  EXPECT_FATAL(VirtualRateStft(48000, 48000, 960, 960, 961, WindowKind::Hann, false),
               "hop_size must be in [1, fft_size]");
  // 50 Hz against a 48 kHz model: N = 1 but the hop scales to 0; at 49 Hz N is 0 already.
  EXPECT_FATAL(VirtualRateStft(49, 48000, 960, 960, 480, WindowKind::Hann, false),
               "window_size must be in [1, fft_size]");
  EXPECT_FATAL(VirtualRateStft(50, 48000, 960, 960, 480, WindowKind::Hann, false),
               "hop_size must be in [1, fft_size]");
}

// Equal rates keep the model's sizes, hop 480 and 481 bins. Each call gets one slice a single
// element short and one correct slice, so the message must come from the short one.
TEST(VirtualRateStftDeath, SliceSizesAreChecked) {
  VirtualRateStft stft(48000, 48000, 960, 960, 480, WindowKind::Hann, false);
  std::vector<float> hop(480), short_hop(479);
  std::vector<std::complex<float>> spectrum(481), short_spectrum(480);
  EXPECT_FATAL(stft.analyze(short_hop, spectrum), "input must be exactly hop_size (480)");
  EXPECT_FATAL(stft.analyze(hop, short_spectrum), "spectrum must be exactly spectrum_size (481)");
  EXPECT_FATAL(stft.synthesize(short_spectrum, hop),
               "spectrum must be exactly spectrum_size (481)");
  EXPECT_FATAL(stft.synthesize(spectrum, short_hop), "output must be exactly hop_size (480)");
}

}  // namespace
