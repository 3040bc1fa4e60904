// The convolution block and the pixel-shuffle block against the NumPy references, their
// layout rules (groups, mode, pointwise, padding), the checks that refuse unbuildable records,
// and the stops that remain for invariants.

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act.h"
#include "zirvo/src/custom_layers/common/conv2d_norm_act_pixelshuffle.h"
#include "zirvo/tests/dfn_blocks_util.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

using dfn_test::CaseArrays;
using dfn_test::cases_of;
using zirvo::custom_layers::common::conv2d_norm_act::Activation;
using zirvo::custom_layers::common::conv2d_norm_act::BlockPadding;
using zirvo::custom_layers::common::conv2d_norm_act::Conv2dNormAct;
using zirvo::custom_layers::common::conv2d_norm_act::Conv2dNormActConfig;
using zirvo::custom_layers::common::conv2d_norm_act::Conv2dNormActParams;
using zirvo::custom_layers::common::conv2d_norm_act_pixelshuffle::Conv2dNormActPixelShuffle;
using zirvo::layers::batch_norm_2d::BatchNorm2d;
using zirvo::layers::batch_norm_2d::BatchNorm2dParams;
using zirvo::layers::conv2d::Conv2d;
using zirvo::layers::conv2d::Conv2dMode;
using zirvo::layers::linear::LinearParams;
using zirvo::tensor::Tensor;

std::optional<Activation> activation_of(int64_t index) {
  if (index < 0) return std::nullopt;
  return static_cast<Activation>(index);
}

// A block's configuration and stored record over one reference case's arrays.
struct ConvCase {
  const qor_testing::ReferenceCase& c;
  CaseArrays arrays;
  Conv2dNormActConfig config;
  Conv2dNormActParams params;

  explicit ConvCase(const qor_testing::ReferenceCase& rc) : c(rc), arrays(rc) {
    const uint64_t cout = c.count("cout");
    config = Conv2dNormActConfig{{c.count("kt"), c.count("kf")},
                                 c.count("cin"),
                                 cout,
                                 c.count("look"),
                                 c.count("fstride"),
                                 c.count("fdil"),
                                 activation_of(std::stoll(c.text("act"))),
                                 c.count("fpad") == 1,
                                 c.count("tpad") == 1,
                                 c.count("sep") == 1,
                                 c.count("bn") == 1};
    params.conv = LinearParams{arrays.tensor("w", {c.count("w_rows"), c.count("w_cols")}),
                               arrays.optional_tensor("b", {cout})};
    if (arrays.has("pw")) {
      params.pointwise =
          LinearParams{arrays.tensor("pw", {cout, cout}), arrays.optional_tensor("pwb", {cout})};
    }
    if (arrays.has("bnw")) {
      params.norm = BatchNorm2dParams{arrays.tensor("bnw", {cout}), arrays.tensor("bnb", {cout}),
                                      arrays.tensor("bnm", {cout}), arrays.tensor("bnv", {cout})};
    }
  }
};

std::string padding_text(const std::optional<BlockPadding>& p) {
  if (!p) return "none";
  return std::to_string(p->freq_left) + "," + std::to_string(p->freq_right) + "," +
         std::to_string(p->time_before) + "," + std::to_string(p->time_after);
}

TEST(Conv2dNormActReference, EveryCaseMatchesTheDoubleReference) {
  const auto cases = cases_of("conv");
  ASSERT_GE(cases.size(), 9u);
  for (const auto* rc : cases) {
    SCOPED_TRACE(rc->name());
    ConvCase cc(*rc);
    ASSERT_EQ(Conv2dNormAct::check(cc.config, cc.params), std::nullopt);
    const Conv2dNormAct block(cc.config, cc.params);

    // The layout the rules give: groups, mode, pointwise, explicit and built-in padding.
    EXPECT_EQ(block.conv.groups, rc->count("exp_groups"));
    EXPECT_EQ(static_cast<uint64_t>(block.conv.mode), rc->count("exp_mode"));
    EXPECT_EQ(block.pointwise.has_value(), rc->count("exp_pw") == 1);
    EXPECT_EQ(padding_text(block.padding), rc->text("exp_padding"));
    EXPECT_EQ(block.conv.padding[1], rc->count("exp_conv_fpad"));
    EXPECT_EQ(block.conv.padding[0], 0u);
    EXPECT_EQ(block.norm.has_value(), rc->count("bn") == 1);

    auto set = zirvo_test::layer_arenas();
    const uint64_t b = rc->count("batch"), cin = rc->count("cin");
    const uint64_t t = rc->count("frames"), f = rc->count("bins");
    Tensor x = zirvo_test::heap_tensor(*set, cc.arrays.values("x"), {b, cin, t, f});
    Tensor y = block.forward(*set, std::move(x));
    const auto shape = cc.arrays.shape();
    EXPECT_EQ(dfn_test::dims_of(y), shape);
    const auto size = block.output_size(t, f);
    ASSERT_TRUE(size.has_value());
    EXPECT_EQ((*size)[0], shape[2]);
    EXPECT_EQ((*size)[1], shape[3]);
    dfn_test::expect_matches(dfn_test::values_of(y), cc.arrays.want(), rc->name());
    zirvo_test::expect_arenas_hold_only(*set, {&y});
    y.release();
  }
}

TEST(Conv2dNormActReference, TimeAxisWithoutPaddingLosesKernelMinusOneFrames) {
  for (const auto* rc : cases_of("conv")) {
    if (rc->name() != "kt3") continue;
    ConvCase cc(*rc);
    const Conv2dNormAct block(cc.config, cc.params);
    EXPECT_EQ(block.output_size(5, 6)->at(0), 3u);
    return;
  }
  FAIL() << "case kt3 missing";
}

// A valid separable 4 -> 6 block (grouped, 2 groups, pointwise, norm) to break one part at a time.
struct GoodBlock {
  std::vector<float> w = std::vector<float>(6 * 2 * 3, 0.5f);
  std::vector<float> pw = std::vector<float>(36, 0.25f);
  std::vector<float> stat = std::vector<float>(6, 1.0f);
  Conv2dNormActConfig config{{1, 3}, 4, 6, 0, 1, 1, Activation::ReLU, true, true, true, true};
  Conv2dNormActParams params() const {
    Conv2dNormActParams p;
    p.conv = LinearParams{Tensor::borrowed_contiguous(w.data(), {6, 6}), std::nullopt};
    p.pointwise = LinearParams{Tensor::borrowed_contiguous(pw.data(), {6, 6}), std::nullopt};
    p.norm = BatchNorm2dParams{Tensor::borrowed_contiguous(stat.data(), {6}),
                               Tensor::borrowed_contiguous(stat.data(), {6}),
                               Tensor::borrowed_contiguous(stat.data(), {6}),
                               Tensor::borrowed_contiguous(stat.data(), {6})};
    return p;
  }
};

TEST(Conv2dNormActCheck, RefusesWhatConstructionOrForwardWouldStopOn) {
  GoodBlock good;
  ASSERT_EQ(Conv2dNormAct::check(good.config, good.params()), std::nullopt);
  struct Row {
    const char* label;
    void (*breaks)(Conv2dNormActConfig&, Conv2dNormActParams&);
    std::string expected;  // the problem, or a prefix of it
    bool exact;
  };
  const Row rows[] = {
      {"no separable weights", [](auto&, auto& p) { p.pointwise.reset(); },
       "Conv2dNormAct is configured with a separable layer but no weights were provided", true},
      {"no norm record", [](auto&, auto& p) { p.norm.reset(); },
       "Conv2dNormAct is configured with a norm layer but no weights were provided", true},
      {"LeakyReLU", [](auto& c, auto&) { c.activation = Activation::LeakyReLU; },
       "LeakyReLU activation is not supported in Conv2dNormAct", true},
      {"lookahead beyond the kernel",
       [](auto& c, auto&) {
         c.kernel_size = {2, 3};
         c.lookahead = 2;
       },
       "Conv2dNormAct: lookahead", false},
      {"zero channels", [](auto& c, auto&) { c.in_channels = 0; }, "Conv2dNormAct: zero", false},
      {"zero kernel",
       [](auto& c, auto&) {
         c.kernel_size = {0, 3};
       },
       "Conv2dNormAct: zero kernel", false},
      {"zero stride", [](auto& c, auto&) { c.freq_stride = 0; }, "Conv2D: zero stride", true},
      {"main weight of another shape",
       [](auto&, auto& p) {
         p.conv.weight.shape = zirvo::tensor::shape::Shape::place({6, 5});
       },
       "Conv2D weight: expected [6, 6], found [6, 5]", true},
      {"pointwise weight of another shape",
       [](auto&, auto& p) {
         p.pointwise->weight.shape = zirvo::tensor::shape::Shape::place({6, 3});
       },
       "Conv2D weight: expected [6, 6], found [6, 3]", true},
      {"short statistics", [](auto&, auto& p) { p.norm->running_var.len = 5; },
       "batch norm running variance: needs 6 values, holds 5", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    auto config = good.config;
    auto params = good.params();
    row.breaks(config, params);
    const auto problem = Conv2dNormAct::check(config, params);
    ASSERT_TRUE(problem.has_value());
    if (row.exact) {
      EXPECT_EQ(*problem, row.expected);
    } else {
      EXPECT_EQ(problem->rfind(row.expected, 0), 0u) << *problem;
    }
  }
}

TEST(Conv2dNormActCheck, SeparableWeightsAreOptionalWhereNoPointwiseIsBuilt) {
  GoodBlock good;
  auto params = good.params();
  params.pointwise.reset();
  params.norm.reset();
  auto config = good.config;
  config.batch_norm = false;
  config.in_channels = 2;
  config.out_channels = 15;  // gcd 1: a standard convolution
  const std::vector<float> w(15 * 2 * 3, 0.1f);
  params.conv.weight = Tensor::borrowed_contiguous(w.data(), {15, 6});
  EXPECT_EQ(Conv2dNormAct::check(config, params), std::nullopt);
  const Conv2dNormAct block(config, params);
  EXPECT_FALSE(block.pointwise.has_value());
  EXPECT_EQ(block.conv.mode, Conv2dMode::Standard);
}

TEST(Conv2dNormActDeath, ConstructionAndForwardStopsKeepTheirMessages) {
  GoodBlock good;
  EXPECT_FATAL(
      {
        auto p = good.params();
        p.pointwise.reset();
        p.norm.reset();
        Conv2dNormAct block(good.config, p);
      },
      "Conv2dNormAct is configured with a separable layer but no weights were provided");
  EXPECT_FATAL(
      {
        auto p = good.params();
        p.norm.reset();
        Conv2dNormAct block(good.config, p);
      },
      "Conv2dNormAct is configured with a norm layer but no weights were provided");
  EXPECT_FATAL(
      {
        auto config = good.config;
        config.activation = Activation::LeakyReLU;
        const auto p = good.params();
        const Conv2dNormAct block(config, p);
        auto set = zirvo_test::layer_arenas();
        std::vector<float> x(4 * 2 * 5, 1.0f);
        block.forward(*set, Tensor::borrowed_contiguous(x.data(), {1, 4, 2, 5})).release();
      },
      "LeakyReLU activation is not supported in Conv2dNormAct");
}

// --- Pixel shuffle -------------------------------------------------------------------------

TEST(PixelShuffle, ChannelBlocksAreLaidSideBySideAlongFrequency) {
  // Identity 1x1 convolution over 4 channels of one bin: out_channels 2, upscale 2.
  std::vector<float> identity(16, 0.0f);
  for (int i = 0; i < 4; ++i) identity[i * 4 + i] = 1.0f;
  const Tensor w = Tensor::borrowed_contiguous(identity.data(), {4, 4});
  const Conv2dNormActPixelShuffle layer{
      BlockPadding{},
      std::nullopt,
      std::nullopt,
      2,
      2,
      Conv2d{w, 4, 4, 1, {0, 0}, {1, 1}, {1, 1}, {1, 1}, nullptr, Conv2dMode::Standard},
      std::nullopt};
  ASSERT_EQ(layer.check_shapes(), std::nullopt);
  auto set = zirvo_test::layer_arenas();
  Tensor y = layer.forward(*set, zirvo_test::heap_tensor(*set, {10, 11, 12, 13}, {1, 4, 1, 1}));
  EXPECT_EQ(dfn_test::dims_of(y), (std::vector<uint64_t>{1, 2, 1, 2}));
  // Channel 0: input channels 0 and 2; channel 1: input channels 1 and 3.
  EXPECT_EQ(dfn_test::values_of(y), (std::vector<float>{10, 12, 11, 13}));
  zirvo_test::expect_arenas_hold_only(*set, {&y});
  y.release();
}

TEST(PixelShuffle, EveryCaseMatchesTheDoubleReference) {
  const auto cases = cases_of("shuffle");
  ASSERT_GE(cases.size(), 3u);
  for (const auto* rc : cases) {
    SCOPED_TRACE(rc->name());
    CaseArrays a(*rc);
    const uint64_t cin = rc->count("cin"), conv_out = rc->count("conv_out");
    const uint64_t groups = rc->count("groups"), kt = rc->count("kt"), kf = rc->count("kf");
    const Tensor w = a.tensor("w", {conv_out, (cin / groups) * kt * kf});
    const Tensor b = a.tensor("b", {conv_out});
    uint64_t channels = conv_out;
    std::optional<Tensor> pw, pwb;
    std::optional<Conv2d> pointwise;
    if (rc->count("pw") == 1) {
      channels = rc->count("pw_out");
      pw = a.tensor("pw", {channels, conv_out});
      pwb = a.tensor("pwb", {channels});
      pointwise.emplace(Conv2d{
          *pw, conv_out, channels, 1, {0, 0}, {1, 1}, {1, 1}, {1, 1}, &*pwb, Conv2dMode::Standard});
    }
    std::optional<BatchNorm2dParams> stats;
    std::optional<BatchNorm2d> norm;
    if (rc->count("bn") == 1) {
      stats = BatchNorm2dParams{a.tensor("bnw", {channels}), a.tensor("bnb", {channels}),
                                a.tensor("bnm", {channels}), a.tensor("bnv", {channels})};
      norm.emplace(BatchNorm2d::from_params(*stats, channels, 1e-5f));
    }
    const Conv2dNormActPixelShuffle layer{
        BlockPadding{rc->count("fl"), rc->count("fr"), rc->count("tb"), rc->count("ta")},
        norm,
        pointwise,
        rc->count("u"),
        rc->count("oc"),
        Conv2d{w,
               cin,
               conv_out,
               groups,
               {0, 0},
               {1, 1},
               {1, 1},
               {kt, kf},
               &b,
               static_cast<Conv2dMode>(rc->count("mode"))},
        activation_of(std::stoll(rc->text("act")))};
    ASSERT_EQ(layer.check_shapes(), std::nullopt);
    auto set = zirvo_test::layer_arenas();
    const uint64_t t = rc->count("frames"), f = rc->count("bins");
    Tensor y = layer.forward(
        *set, zirvo_test::heap_tensor(*set, a.values("x"), {rc->count("batch"), cin, t, f}));
    const auto shape = a.shape();
    EXPECT_EQ(dfn_test::dims_of(y), shape);
    EXPECT_EQ(layer.output_size(t, f), (std::array<uint64_t, 2>{shape[2], shape[3]}));
    dfn_test::expect_matches(dfn_test::values_of(y), a.want(), rc->name());
    zirvo_test::expect_arenas_hold_only(*set, {&y});
    y.release();
  }
}

struct ShuffleFixture {
  std::vector<float> wv = std::vector<float>(4 * 2, 1.0f);
  Tensor w = Tensor::borrowed_contiguous(wv.data(), {4, 2});
  Conv2dNormActPixelShuffle layer() const {
    return Conv2dNormActPixelShuffle{
        BlockPadding{},
        std::nullopt,
        std::nullopt,
        2,
        2,
        Conv2d{w, 2, 4, 1, {0, 0}, {1, 1}, {1, 1}, {1, 1}, nullptr, Conv2dMode::Standard},
        Activation::ReLU};
  }
};

TEST(PixelShuffle, CheckRefusesChannelsTheShuffleCannotSplitAndOtherActivations) {
  ShuffleFixture fx;
  ASSERT_EQ(fx.layer().check_shapes(), std::nullopt);
  auto wrong_split = fx.layer();
  wrong_split.out_channels = 3;
  EXPECT_EQ(
      wrong_split.check_shapes().value_or("").rfind("Conv2dNormActPixelShuffle: 4 channels", 0),
      0u);
  auto zero_upscale = fx.layer();
  zero_upscale.upscale = 0;
  EXPECT_TRUE(zero_upscale.check_shapes().has_value());
  auto tanh = fx.layer();
  tanh.activation = Activation::Tanh;
  EXPECT_EQ(tanh.check_shapes(), std::string("Unsupported activation"));
}

TEST(PixelShuffleDeath, OtherActivationsStop) {
  ShuffleFixture fx;
  EXPECT_FATAL(
      {
        auto layer = fx.layer();
        layer.activation = Activation::Sigmoid;
        auto set = zirvo_test::layer_arenas();
        std::vector<float> x(2 * 3, 1.0f);
        layer.forward(*set, Tensor::borrowed_contiguous(x.data(), {1, 2, 1, 3})).release();
      },
      "Unsupported activation");
}

}  // namespace
