/*
 * Compares window() with SciPy over many sizes, kinds and both symmetries, then pins values that
 * follow from the formulas: end points, peaks, the one-point window and the place of the padding.
 * The result has n values with the shorter window centred in zeros, an odd spare zero going to the
 * right. The last test checks that lengths outside 1 to n are fatal.
 */
#include "core/qor-dsp/src/window.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/cpp/reference_data.h"
#include "tests/support/cpp/expect_fatal.h"

namespace {

using qor_dsp::stft::window;
using qor_dsp::stft::WindowKind;

TEST(Window, MatchesScipyPeriodicAndSymmetric) {
  const auto ref = qor_testing::ReferenceData::generate("windows");
  ASSERT_TRUE(ref.ok());
  const std::vector<std::uint32_t> cases = ref.u32("cases");
  // Each case is four numbers: n, length, kind and symmetry. The kind is cast straight to the
  // enum, so the generator's numbering must match WindowKind.
  ASSERT_EQ(cases.size() % 4, 0u);
  ASSERT_GE(cases.size() / 4, 60u);
  for (std::size_t i = 0; i < cases.size() / 4; ++i) {
    const std::size_t n = cases[4 * i], length = cases[4 * i + 1];
    const auto kind = static_cast<WindowKind>(cases[4 * i + 2]);
    const bool symmetric = cases[4 * i + 3] != 0;
    const std::vector<double> expected = ref.f64("w" + std::to_string(i));
    const std::vector<float> got = window(n, length, kind, symmetric);
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t k = 0; k < n; ++k) {
      // float arithmetic and cosf against SciPy's double-precision windows.
      ASSERT_NEAR(got[k], expected[k], 5e-7)
          << "N=" << n << " L=" << length << " kind=" << cases[4 * i + 2]
          << " symmetric=" << symmetric << " k=" << k;
      // With n = 10 and length 7 the window fills 1 to 7, so 0, 8 and 9 are padding. Zeros inside
      // the window may be off by round-off.
      if (expected[k] == 0.0 && (k < (n - length) / 2 || k >= (n - length) / 2 + length)) {
        ASSERT_EQ(got[k], 0.0f) << "padding must be exact zeros";
      }
    }
  }
}

// For length 1 the symmetric formula would divide by length - 1 = 0 and the periodic Hann would
// give 0, so the value 1 is a case of its own. Its place is (8 - 1) / 2 = 3.
TEST(Window, SinglePointIsOneAtTheCentreForEveryKind) {
  for (auto kind : {WindowKind::Hann, WindowKind::Hamming, WindowKind::Blackman}) {
    for (bool symmetric : {false, true}) {
      std::vector<float> expected(8, 0.0f);
      expected[3] = 1.0f;
      EXPECT_EQ(window(8, 1, kind, symmetric), expected);
    }
  }
}

TEST(Window, ExactCases) {
  const std::vector<float> periodic = window(4, 4, WindowKind::Hann, false);
  EXPECT_EQ(periodic[0], 0.0f);
  EXPECT_NEAR(periodic[1], 0.5f, 1e-7f);
  EXPECT_EQ(periodic[2], 1.0f);
  EXPECT_NEAR(periodic[3], 0.5f, 1e-7f);

  // The symmetric form divides by length - 1, so five points repeat the four periodic ones and add
  // the closing zero.
  const std::vector<float> symmetric = window(5, 5, WindowKind::Hann, true);
  EXPECT_EQ(symmetric[0], 0.0f);
  EXPECT_NEAR(symmetric[1], 0.5f, 1e-7f);
  EXPECT_EQ(symmetric[2], 1.0f);
  EXPECT_NEAR(symmetric[3], 0.5f, 1e-7f);
  EXPECT_EQ(symmetric[4], 0.0f);  // cosf of 2*pi as float rounds to 1

  const std::vector<float> hamming_sym = window(9, 9, WindowKind::Hamming, true);
  EXPECT_FLOAT_EQ(hamming_sym.front(), 0.08f);
  EXPECT_FLOAT_EQ(hamming_sym.back(), 0.08f);
  // The last periodic point is one step short of the end: 0.54 - 0.46 cos(320 degrees) is about
  // 0.19, not 0.08.
  const std::vector<float> hamming_per = window(9, 9, WindowKind::Hamming, false);
  EXPECT_FLOAT_EQ(hamming_per.front(), 0.08f);
  EXPECT_GT(hamming_per.back(), 0.1f);

  // No clamping: the Blackman end points stay a tiny negative value.
  const std::vector<float> blackman = window(9, 9, WindowKind::Blackman, true);
  EXPECT_LT(blackman.front(), 0.0f);
  EXPECT_GT(blackman.front(), -1e-7f);
  EXPECT_LT(blackman.back(), 0.0f);

  // Padding of three: one zero before the window, two after it.
  const std::vector<float> padded = window(10, 7, WindowKind::Hann, true);
  const std::vector<float> inner = window(7, 7, WindowKind::Hann, true);
  EXPECT_EQ(padded[0], 0.0f);
  EXPECT_EQ(padded[8], 0.0f);
  EXPECT_EQ(padded[9], 0.0f);
  for (std::size_t k = 0; k < 7; ++k) EXPECT_EQ(padded[1 + k], inner[k]);
  EXPECT_EQ(padded[4], 1.0f);
}

TEST(WindowDeath, LengthMustLieInOneToFftSize) {
  EXPECT_FATAL(window(8, 0, WindowKind::Hann, false), "window_size must be in [1, fft_size]");
  EXPECT_FATAL(window(8, 9, WindowKind::Hann, true), "window_size must be in [1, fft_size]");
}

}  // namespace
