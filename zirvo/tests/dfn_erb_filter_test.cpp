// ERB features, ERB gains and the deep filter against the NumPy references, with the edge
// values their description fixes (an all-zero window, the gain floor, unit coefficients, the
// newest tap) and the broadcast rule of the gains.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/custom_layers/common/deep_filter.h"
#include "zirvo/src/custom_layers/dfn/erb_features.h"
#include "zirvo/src/custom_layers/dfn/erb_mask.h"
#include "zirvo/src/tensor/ops/view.h"
#include "zirvo/tests/dfn_blocks_util.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

using dfn_test::CaseArrays;
using dfn_test::cases_of;
using zirvo::custom_layers::common::complex_spectrogram_filter::complex_spectrogram_filter;
using zirvo::custom_layers::dfn::erb_features::check_erb_feature_matrix;
using zirvo::custom_layers::dfn::erb_features::erb_features;
using zirvo::custom_layers::dfn::erb_mask::apply_erb_mask;
using zirvo::custom_layers::dfn::erb_mask::broadcast_product;
using zirvo::custom_layers::dfn::erb_mask::check_erb_mask_matrix;
using zirvo::tensor::Tensor;
using zirvo::tensor::ops::view::kEnd;
using zirvo::tensor::ops::view::Range;
using zirvo::tensor::ops::view::slice_view;

TEST(ErbFeatures, EveryCaseMatchesTheDoubleReference) {
  const auto cases = cases_of("erb");
  ASSERT_GE(cases.size(), 6u);
  for (const auto* rc : cases) {
    SCOPED_TRACE(rc->name());
    CaseArrays a(*rc);
    const uint64_t b = rc->count("batch"), f = rc->count("bins"), w = rc->count("frames");
    const uint64_t e = rc->count("bands"), history = rc->count("history");
    const auto start = static_cast<int64_t>(rc->count("start"));
    const Tensor matrix = a.tensor("m", {f, e});
    ASSERT_EQ(check_erb_feature_matrix(matrix, f), std::nullopt);
    auto set = zirvo_test::layer_arenas();
    // The window is a strided view of the frames [start, start + w) of a longer history.
    const Tensor whole = a.tensor("x", {b, 2, f, history});
    Tensor window = slice_view(whole, {Range{0, kEnd}, Range{0, kEnd}, Range{0, kEnd},
                                       Range{start, start + static_cast<int64_t>(w)}});
    Tensor y = erb_features(matrix, rc->count("log") == 1, *set, std::move(window));
    EXPECT_EQ(dfn_test::dims_of(y), (std::vector<uint64_t>{1, 1, w, e}));
    dfn_test::expect_matches(dfn_test::values_of(y), a.want(), rc->name());
    if (rc->name() == "erb_zero_window") {
      for (float v : dfn_test::values_of(y)) EXPECT_NEAR(v, -2.5f, 1e-6f);
    }
    if (rc->name() == "erb_unit_bins") {
      for (float v : dfn_test::values_of(y)) EXPECT_NEAR(v, static_cast<float>(f), 1e-5f);
    }
    zirvo_test::expect_arenas_hold_only(*set, {&y});
    y.release();
  }
}

TEST(ErbFeatures, MatrixCheckRefusesOtherShapes) {
  std::vector<float> v(12, 1.0f);
  EXPECT_EQ(check_erb_feature_matrix(Tensor::borrowed_contiguous(v.data(), {4, 3}), 4),
            std::nullopt);
  EXPECT_TRUE(check_erb_feature_matrix(Tensor::borrowed_contiguous(v.data(), {3, 4}), 4));
  EXPECT_TRUE(check_erb_feature_matrix(Tensor::borrowed_contiguous(v.data(), {12}), 12));
  EXPECT_TRUE(check_erb_feature_matrix(Tensor::borrowed_contiguous(v.data(), {1, 4, 3}), 4));
  Tensor short_data = Tensor::borrowed_contiguous(v.data(), {4, 3});
  short_data.len = 11;
  EXPECT_TRUE(check_erb_feature_matrix(short_data, 4));
  EXPECT_EQ(check_erb_mask_matrix(Tensor::borrowed_contiguous(v.data(), {3, 4}), 3, 4),
            std::nullopt);
  EXPECT_TRUE(check_erb_mask_matrix(Tensor::borrowed_contiguous(v.data(), {4, 3}), 3, 4));
  EXPECT_TRUE(check_erb_mask_matrix(Tensor::borrowed_contiguous(v.data(), {0, 4}), 0, 4));
}

TEST(ErbMask, EveryCaseMatchesTheDoubleReferenceAndFloorsTheGains) {
  const auto cases = cases_of("mask");
  ASSERT_GE(cases.size(), 3u);
  for (const auto* rc : cases) {
    SCOPED_TRACE(rc->name());
    CaseArrays a(*rc);
    const uint64_t e = rc->count("bands"), f = rc->count("bins");
    const Tensor mask = a.tensor("mask", {e, f});
    ASSERT_EQ(check_erb_mask_matrix(mask, e, f), std::nullopt);
    auto set = zirvo_test::layer_arenas();
    Tensor gains = zirvo_test::heap_tensor(*set, a.values("g"), {1, 1, 1, e});
    const Tensor frame = a.tensor("s", {1, 2, 1, f});
    Tensor y = apply_erb_mask(gains, mask, frame, *set);
    EXPECT_EQ(dfn_test::dims_of(y), (std::vector<uint64_t>{1, 2, 1, f}));
    dfn_test::expect_matches(dfn_test::values_of(y), a.want(), rc->name());
    // The caller's gains are left re-described and floored.
    EXPECT_EQ(dfn_test::dims_of(gains), (std::vector<uint64_t>{1, e}));
    const auto floored = a.want("want_gains");
    for (uint64_t i = 0; i < e; ++i) EXPECT_EQ(gains.data[i], static_cast<float>(floored[i]));
    if (rc->name() == "mask_zero_gains") {
      for (uint64_t i = 0; i < e; ++i) EXPECT_EQ(gains.data[i], 1e-4f);
    }
    if (rc->name() == "mask_large_gains") {
      for (uint64_t i = 0; i < e; ++i) EXPECT_EQ(gains.data[i], 1.5f);
    }
    zirvo_test::expect_arenas_hold_only(*set, {&gains, &y});
    y.release();
    gains.release();
  }
}

TEST(ErbMask, NanGainsStayNan) {
  auto set = zirvo_test::layer_arenas();
  std::vector<float> mask{1, 0, 0, 1};
  std::vector<float> frame{1, 2, 3, 4};
  Tensor gains =
      zirvo_test::heap_tensor(*set, {std::numeric_limits<float>::quiet_NaN(), -3.0f}, {1, 1, 1, 2});
  Tensor y = apply_erb_mask(gains, Tensor::borrowed_contiguous(mask.data(), {2, 2}),
                            Tensor::borrowed_contiguous(frame.data(), {1, 2, 1, 2}), *set);
  EXPECT_TRUE(std::isnan(gains.data[0]));
  EXPECT_EQ(gains.data[1], 1e-4f);
  // A NaN band reaches every bin of the product, even through a zero share (NaN x 0 is NaN).
  for (float v : dfn_test::values_of(y)) EXPECT_TRUE(std::isnan(v));
  y.release();
  gains.release();
}

TEST(BroadcastProduct, ExtentOneRepeatsAndOtherExtentsStop) {
  auto set = zirvo_test::layer_arenas();
  std::vector<float> frame{1, 2, 3, 4, 5, 6};  // [1, 2, 1, 3]
  std::vector<float> gain{10};                 // [1, 1, 1, 1]: one gain for every bin
  Tensor y = broadcast_product(Tensor::borrowed_contiguous(frame.data(), {1, 2, 1, 3}),
                               Tensor::borrowed_contiguous(gain.data(), {1, 1, 1, 1}), *set);
  EXPECT_EQ(dfn_test::dims_of(y), (std::vector<uint64_t>{1, 2, 1, 3}));
  EXPECT_EQ(dfn_test::values_of(y), (std::vector<float>{10, 20, 30, 40, 50, 60}));
  y.release();
  std::vector<float> per_bin{1, 2, 3};  // [1, 1, 1, 3] over both planes
  y = broadcast_product(Tensor::borrowed_contiguous(frame.data(), {1, 2, 1, 3}),
                        Tensor::borrowed_contiguous(per_bin.data(), {1, 1, 1, 3}), *set);
  EXPECT_EQ(dfn_test::values_of(y), (std::vector<float>{1, 4, 9, 4, 10, 18}));
  y.release();
  EXPECT_FATAL(
      {
        auto s = zirvo_test::layer_arenas();
        std::vector<float> four(8, 1.0f);
        std::vector<float> three(3, 1.0f);
        broadcast_product(Tensor::borrowed_contiguous(four.data(), {1, 2, 1, 4}),
                          Tensor::borrowed_contiguous(three.data(), {1, 1, 1, 3}), *s)
            .release();
      },
      "Cannot broadcast dimension 3: original=3 target=4");
}

TEST(ComplexSpectrogramFilter, EveryCaseMatchesTheDoubleReference) {
  const auto cases = cases_of("filter");
  ASSERT_GE(cases.size(), 6u);
  for (const auto* rc : cases) {
    SCOPED_TRACE(rc->name());
    CaseArrays a(*rc);
    const uint64_t b = rc->count("batch"), f = rc->count("bins"), t = rc->count("frames");
    const uint64_t taps = rc->count("taps"), history = rc->count("history");
    auto set = zirvo_test::layer_arenas();
    // The spectrum is the newest t frames of the history, a strided view.
    const Tensor whole = a.tensor("s", {b, 2, f, history});
    Tensor s = slice_view(whole, {Range{0, kEnd}, Range{0, kEnd}, Range{0, kEnd},
                                  Range{static_cast<int64_t>(history - t), kEnd}});
    Tensor c = zirvo_test::heap_tensor(*set, a.values("c"), {b, 2, f, taps});
    Tensor y = complex_spectrogram_filter(*set, std::move(s), std::move(c));
    EXPECT_EQ(dfn_test::dims_of(y), (std::vector<uint64_t>{b, 2, f, 1}));
    EXPECT_EQ(y.strides[0], static_cast<int64_t>(2 * f));
    EXPECT_EQ(y.strides[1], static_cast<int64_t>(f));
    dfn_test::expect_matches(dfn_test::values_of(y), a.want(), rc->name());
    const auto& sv = a.values("s");
    const auto frame = [&](uint64_t plane, uint64_t bin, uint64_t tt) {
      return sv[(plane * f + bin) * history + tt];
    };
    for (uint64_t k = 0; k < f; ++k) {
      const float re = y.data[k], im = y.data[f + k];
      if (rc->name() == "filter_one") {
        EXPECT_EQ(re, frame(0, k, 0));
        EXPECT_EQ(im, frame(1, k, 0));
      } else if (rc->name() == "filter_i") {
        EXPECT_EQ(re, -frame(1, k, 0));
        EXPECT_EQ(im, frame(0, k, 0));
      } else if (rc->name() == "filter_newest") {
        EXPECT_EQ(re, frame(0, k, history - 1));
        EXPECT_EQ(im, frame(1, k, history - 1));
      }
    }
    zirvo_test::expect_arenas_hold_only(*set, {&y});
    y.release();
  }
}

TEST(ComplexSpectrogramFilterDeath, FewerTapsThanFramesStop) {
  EXPECT_FATAL(
      {
        auto set = zirvo_test::layer_arenas();
        std::vector<float> s(2 * 3 * 4, 1.0f);
        std::vector<float> c(2 * 3 * 3, 1.0f);
        complex_spectrogram_filter(*set, Tensor::borrowed_contiguous(s.data(), {1, 2, 3, 4}),
                                   Tensor::borrowed_contiguous(c.data(), {1, 2, 3, 3}))
            .release();
      },
      "deep filter coefficients [1, 2, 3, 3] do not cover the spectrum [1, 2, 3, 4]");
}

// Coefficients one element short: the imaginary row of the last bin leaves the storage at its
// last tap, which stops with the index error there (the rows before are filtered unchecked).
TEST(ComplexSpectrogramFilterDeath, ARowLeavingTheCoefficientsStopsAtItsFirstOffsetOutside) {
  EXPECT_FATAL(
      {
        auto set = zirvo_test::layer_arenas();
        std::vector<float> s(2 * 2 * 3, 1.0f);
        std::vector<float> c(2 * 2 * 3, 1.0f);
        const auto shape = zirvo::tensor::shape::Shape::place({1, 2, 2, 3});
        Tensor short_c = Tensor::borrowed(c.data(), 11, 4, shape,
                                          zirvo::tensor::strides::Strides::contiguous(shape));
        complex_spectrogram_filter(*set, Tensor::borrowed_contiguous(s.data(), {1, 2, 2, 3}),
                                   std::move(short_c))
            .release();
      },
      "index 11 is past the end of 11 elements");
}

}  // namespace
