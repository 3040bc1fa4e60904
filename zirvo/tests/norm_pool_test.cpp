/*
 * Checks batch normalisation and max pooling layers against results worked out independently of
 * them: a double-precision formula for the former, hand-computed windows for the latter. Stats
 * owns the statistics and lends them to a layer as borrowed tensors, so it has to outlive that
 * layer. The output tests place an input in an arena set, run the layer, compare the values and
 * release the result, whose memory belongs to that set. The death tests pin the exact message
 * given for a rank, channel count or window the layer cannot handle.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/layers/adaptive_max_pool_2d.h"
#include "zirvo/src/layers/batch_norm_1d.h"
#include "zirvo/src/layers/batch_norm_2d.h"
#include "zirvo/src/layers/max_pool_2d.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

using zirvo::layers::adaptive_max_pool_2d::AdaptiveMaxPool2d;
using zirvo::layers::batch_norm_1d::BatchNorm1d;
using zirvo::layers::batch_norm_2d::BatchNorm2d;
using zirvo::layers::batch_norm_2d::BatchNorm2dParams;
using zirvo::layers::max_pool_2d::MaxPool2d;
using zirvo::layers::max_pool_2d::output_len;
using zirvo::tensor::Tensor;
using zirvo_test::heap_tensor;
using zirvo_test::layer_arenas;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Owns the four per-channel vectors. The tensors from params() point into them, so the vectors
// must neither be resized nor destroyed while a layer built on those params is in use.
struct Stats {
  std::vector<float> weight, bias, mean, var;
  BatchNorm2dParams params() const {
    return BatchNorm2dParams{Tensor::borrowed_contiguous(weight.data(), {weight.size()}),
                             Tensor::borrowed_contiguous(bias.data(), {bias.size()}),
                             Tensor::borrowed_contiguous(mean.data(), {mean.size()}),
                             Tensor::borrowed_contiguous(var.data(), {var.size()})};
  }
};

Stats random_stats(uint64_t c, uint32_t seed) {
  // Consecutive seeds give the four vectors different sequences. The variance is drawn from 0.1 to
  // 3.0, which keeps the square root real and the scale below about 3.2 even with a tiny epsilon.
  Stats s{zirvo_test::random_values(c, seed), zirvo_test::random_values(c, seed + 1),
          zirvo_test::random_values(c, seed + 2),
          zirvo_test::random_values(c, seed + 3, 0.1f, 3.0f)};
  return s;
}

// (x - mean) / sqrt(var + eps) * weight + bias per channel, in double; `inner` values per
// (sample, channel).
std::vector<double> batch_norm_reference(const std::vector<float>& x, const Stats& s, uint64_t c,
                                         uint64_t inner, double eps) {
  std::vector<double> y(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    // Dividing by inner numbers the (sample, channel) pairs, and the remainder drops the sample.
    // With c = 3 and inner = 20, i = 65 is pair 3, so channel 0 of the second sample.
    const uint64_t ch = (i / inner) % c;
    const double scale = 1.0 / std::sqrt(double(s.var[ch]) + eps);
    y[i] = (x[i] - double(s.mean[ch])) * scale * s.weight[ch] + s.bias[ch];
  }
  return y;
}

void expect_close(const std::vector<float>& got, const std::vector<double>& want) {
  // Sizes must agree before the loop indexes both vectors. A failed ASSERT leaves only this
  // helper; the calling test runs on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // The tolerance is absolute near zero and relative for large values: 1e-5 when want is 0, 1e-3
    // when it is 99.
    ASSERT_NEAR(got[i], want[i], 1e-5 * (1 + std::fabs(want[i]))) << i;
  }
}

TEST(BatchNorm2d, MatchesTheDefinitionForEveryBatchSize) {
  const uint64_t c = 3, h = 4, w = 5;
  const Stats s = random_stats(c, 10);
  const BatchNorm2dParams p = s.params();
  const BatchNorm2d bn = BatchNorm2d::from_params(p, c, 1e-5f);
  ASSERT_EQ(bn.check_shapes(), std::nullopt);
  // A batch of 0 gives an empty input and an empty reference, yet the output must still carry the
  // shape [0, 3, 4, 5].
  for (uint64_t n : {0, 1, 3}) {
    const auto x = zirvo_test::random_values(n * c * h * w, 20 + n);
    auto set = layer_arenas();
    Tensor out = bn.forward(*set, heap_tensor(*set, x, {n, c, h, w}));
    EXPECT_EQ(out.shape, zirvo::tensor::shape::Shape::place({n, c, h, w}));
    expect_close(zirvo_test::values_of(out), batch_norm_reference(x, s, c, h * w, 1e-5));
    // The input was passed as a temporary that the test never releases, so the layer has to give
    // its memory back. This must run before out is released.
    zirvo_test::expect_arenas_hold_only(*set, {&out});
    out.release();
  }
}

TEST(BatchNorm2d, IdentityStatisticsChangeNothing) {
  const Stats s{{1, 1}, {0, 0}, {0, 0}, {1, 1}};
  const BatchNorm2dParams p = s.params();
  // Epsilon has to be 0 here: 1 / sqrt(1 + 0) is exactly 1. With 1e-5 the scale would be about
  // 0.999995 and the exact comparison below would fail.
  const BatchNorm2d bn = BatchNorm2d::from_params(p, 2, 0.0f);
  const auto x = zirvo_test::random_values(2 * 3 * 3, 5, -1e6f, 1e6f);
  auto set = layer_arenas();
  Tensor out = bn.forward(*set, heap_tensor(*set, x, {1, 2, 3, 3}));
  EXPECT_EQ(zirvo_test::values_of(out), x);
  out.release();
}

// In place, with an activation fused into each channel's loop: the definition in double, then
// the activation, rounded to float; NaN and infinities in the maps stay what the separate
// passes make of them (ReLU turns NaN into 0, the others keep it).
TEST(BatchNorm2d, InPlaceWithAFusedActivationMatchesTheDefinitionThenTheActivation) {
  using zirvo::tensor::ops::activations::Activation;
  const uint64_t n = 2, c = 3, h = 2, w = 7;
  const Stats s = random_stats(c, 60);
  const BatchNorm2dParams p = s.params();
  const BatchNorm2d bn = BatchNorm2d::from_params(p, c, 1e-5f);
  auto x = zirvo_test::random_values(n * c * h * w, 61, -4.0f, 4.0f);
  // A map holds 2 * 7 = 14 values, so indices 3, 20 and 41 put one special value into each of
  // channels 0, 1 and 2 of the first sample.
  x[3] = kNaN;
  x[20] = kInf;
  x[41] = -kInf;
  // Computed once and shared by the cases. An infinity changes sign when its channel's weight is
  // negative, and the reference follows that too.
  const auto normalised = batch_norm_reference(x, s, c, h * w, 1e-5);
  struct Case {
    Activation kind;
    double (*f)(double);
  };
  // At negative infinity Sigmoid gives 1 / inf = 0, but SiLU gives -inf / inf, which is NaN, so
  // the fused SiLU loop must yield NaN there as well.
  const Case cases[] = {
      {Activation::Linear, [](double v) { return v; }},
      {Activation::ReLU, [](double v) { return v > 0 ? v : 0.0; }},
      {Activation::Sigmoid, [](double v) { return 1 / (1 + std::exp(-v)); }},
      {Activation::SiLU, [](double v) { return v / (1 + std::exp(-v)); }},
      {Activation::Tanh, [](double v) { return std::tanh(v); }},
  };
  for (const Case& k : cases) {
    auto set = layer_arenas();
    // forward_in_place overwrites its tensor, so each activation starts from a new one filled with
    // x.
    Tensor t = heap_tensor(*set, x, {n, c, h, w});
    bn.forward_in_place(t, k.kind);
    const auto got = zirvo_test::values_of(t);
    for (size_t i = 0; i < got.size(); ++i) {
      const double want = k.f(normalised[i]);
      // NaN and infinity are sorted out first because EXPECT_NEAR cannot judge them: the
      // difference of two equal infinities is NaN, which lies within no tolerance.
      if (std::isnan(want)) {
        EXPECT_TRUE(std::isnan(got[i])) << i;
      } else if (std::isinf(want)) {
        EXPECT_EQ(got[i], want) << i;
      } else {
        EXPECT_NEAR(got[i], want, 1e-5 * (1 + std::fabs(want))) << i;
      }
    }
    t.release();
  }
}

TEST(BatchNorm1d, MatchesTheDefinitionForBothRanks) {
  const uint64_t c = 4, l = 6;
  const Stats s = random_stats(c, 30);
  const BatchNorm2dParams p = s.params();
  // The one-dimensional layer takes the same parameter type as the two-dimensional one, so Stats
  // serves both.
  const BatchNorm1d bn = BatchNorm1d::from_params(p, c, 1e-3f);
  auto set = layer_arenas();
  const auto x2 = zirvo_test::random_values(3 * c, 31);
  Tensor out2 = bn.forward(*set, heap_tensor(*set, x2, {3, c}));
  // With rank 2 there is one value per (sample, channel), so inner is 1 and value 5 of [3, 4]
  // belongs to sample 1, channel 1. The rank 3 input below has inner = l = 6.
  expect_close(zirvo_test::values_of(out2), batch_norm_reference(x2, s, c, 1, 1e-3));
  zirvo_test::expect_arenas_hold_only(*set, {&out2});
  out2.release();
  const auto x3 = zirvo_test::random_values(2 * c * l, 32);
  Tensor out3 = bn.forward(*set, heap_tensor(*set, x3, {2, c, l}));
  expect_close(zirvo_test::values_of(out3), batch_norm_reference(x3, s, c, l, 1e-3));
  out3.release();
}

TEST(BatchNorm, ShapeCheckNeedsAValuePerChannel) {
  const Stats s = random_stats(3, 40);
  const BatchNorm2dParams p = s.params();
  EXPECT_EQ(BatchNorm2d::from_params(p, 3, 1e-5f).check_shapes(), std::nullopt);
  // Three statistics against four declared channels: from_params still returns a layer, and the
  // mismatch shows up in the result of check_shapes.
  EXPECT_TRUE(BatchNorm2d::from_params(p, 4, 1e-5f).check_shapes().has_value());
  EXPECT_TRUE(BatchNorm1d::from_params(p, 4, 1e-5f).check_shapes().has_value());
}

TEST(BatchNormDeathTest, FixedMessages) {
  const Stats s = random_stats(2, 50);
  const BatchNorm2dParams p = s.params();
  const BatchNorm2d bn2 = BatchNorm2d::from_params(p, 2, 1e-5f);
  const BatchNorm1d bn1 = BatchNorm1d::from_params(p, 2, 1e-5f);
  // Sixteen values fill each shape used below exactly, so a stop comes from the rank or the
  // channel count and not from too little data.
  const std::vector<float> xv(16, 1.0f);
  // The 2D layer needs a fourth extent, index 3, and a rank 3 tensor has only indices 0 to 2.
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        bn2.forward(*set, Tensor::borrowed_contiguous(xv.data(), {2, 2, 4}));
      },
      "index 3 is past the end of 3 elements");
  // Ranks 2 and 3 are the ones this layer handles, so one rank below and one above cover both
  // sides.
  for (auto extents : {std::vector<uint64_t>{16}, std::vector<uint64_t>{1, 2, 2, 4}}) {
    EXPECT_FATAL(
        {
          auto set = layer_arenas();
          bn1.forward(*set, Tensor::borrowed_contiguous(xv.data(), extents));
        },
        "internal error: entered unreachable code: input rank is checked above");
  }
  // Statistics shorter than the input's channels.
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        bn2.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 4, 2, 2}));
      },
      "index 2 is past the end of 2 elements");
  // In place: the same stops.
  std::vector<float> yv(16, 1.0f);
  // The in-place call takes a named, writable tensor, hence yv beside the const xv.
  Tensor three = Tensor::borrowed_contiguous(yv.data(), {2, 2, 4});
  EXPECT_FATAL(bn2.forward_in_place(three, zirvo::tensor::ops::activations::Activation::ReLU),
               "index 3 is past the end of 3 elements");
  // Four channels meet statistics for two; channel 2 is the first one without a value.
  Tensor wide = Tensor::borrowed_contiguous(yv.data(), {1, 4, 2, 2});
  EXPECT_FATAL(bn2.forward_in_place(wide, zirvo::tensor::ops::activations::Activation::Linear),
               "index 2 is past the end of 2 elements");
}

TEST(AdaptiveMaxPool2d, WindowsFollowTheFloorCeilRule) {
  // H = 5 to 3 rows: windows [0, 2), [1, 4), [3, 5); one column.
  const std::vector<float> col = {1, 5, 2, 3, 4};
  auto set = layer_arenas();
  // Output i covers inputs from floor(i * H / O) up to, but not including, ceil((i + 1) * H / O).
  // For i = 1 this is floor(5 / 3) = 1 to ceil(10 / 3) = 4, so neighbouring windows may overlap.
  Tensor a = AdaptiveMaxPool2d{3, 1}.forward(*set, heap_tensor(*set, col, {1, 5, 1}));
  EXPECT_EQ(zirvo_test::values_of(a), (std::vector<float>{5, 5, 4}));
  EXPECT_EQ(a.shape, zirvo::tensor::shape::Shape::place({1, 3, 1}));
  zirvo_test::expect_arenas_hold_only(*set, {&a});
  a.release();
  // H = 2 to 4: every input row used twice; W = 3 to 2: columns [0, 2), [1, 3).
  const std::vector<float> m = {1, 9, 2, 7, 3, 8};
  Tensor b = AdaptiveMaxPool2d{4, 2}.forward(*set, heap_tensor(*set, m, {1, 1, 2, 3}));
  EXPECT_EQ(b.shape, zirvo::tensor::shape::Shape::place({1, 1, 4, 2}));
  // The rows are {1, 9, 2} and {7, 3, 8}. The first gives max(1, 9) and max(9, 2), the second
  // max(7, 3) and max(3, 8), and each pair appears twice.
  EXPECT_EQ(zirvo_test::values_of(b), (std::vector<float>{9, 9, 9, 9, 7, 8, 7, 8}));
  b.release();
}

TEST(AdaptiveMaxPool2d, NaNAnywhereInTheWindowWins) {
  // A maximum built on plain comparisons keeps or loses NaN depending on which operand holds it,
  // so each position is tried.
  for (int at = 0; at < 4; ++at) {
    std::vector<float> x = {1, 2, 3, 4};
    x[at] = kNaN;
    auto set = layer_arenas();
    Tensor out = AdaptiveMaxPool2d{1, 1}.forward(*set, heap_tensor(*set, x, {1, 2, 2}));
    EXPECT_TRUE(std::isnan(out.data[0])) << at;
    out.release();
  }
}

// Ranks 3 and 4 are accepted by the tests above; rank 2 reaches the branch that stops.
TEST(AdaptiveMaxPool2dDeathTest, OtherRanksStop) {
  const std::vector<float> xv(4, 1.0f);
  const AdaptiveMaxPool2d pool{1, 1};
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        pool.forward(*set, Tensor::borrowed_contiguous(xv.data(), {2, 2}));
      },
      "internal error: entered unreachable code: input dimensionality was checked above");
}

TEST(MaxPool2d, OutputLengthRule) {
  struct Case {
    bool ceil;
    int64_t l, k, s, p, d, want;
  };
  // The length is (l + 2p - d(k - 1) - 1) / s + 1, rounded down or up. For l = 10, k = 3, s = 2
  // that is 7 / 2 + 1, so 4 or 5. The third case would round up to 4, but its last window would
  // start at 6 = l + p, past the input, and is dropped. A negative numerator rounds towards minus
  // infinity, as in -1 / 2 + 1 = 0. With s = -2, 3 / -2 counts as -1 rounding down and 0 rounding
  // up.
  const Case cases[] = {
      {false, 10, 3, 2, 0, 1, 4}, {true, 10, 3, 2, 0, 1, 5},  {true, 5, 2, 2, 1, 1, 3},
      {false, 1, 2, 2, 0, 1, 0},  {false, 8, 2, 2, 0, 1, 4},  {false, 7, 2, 2, 0, 1, 3},
      {false, 10, 3, 1, 0, 2, 6}, {false, 0, 3, 2, 0, 1, -1}, {false, 6, 3, -2, 0, 1, 0},
      {true, 6, 3, -2, 0, 1, 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(output_len(c.ceil, c.l, c.k, c.s, c.p, c.d), c.want)
        << c.l << " " << c.k << " " << c.s << " " << c.ceil;
  }
}

TEST(MaxPool2dDeathTest, DivisionMessages) {
  EXPECT_FATAL(output_len(false, 10, 3, 0, 0, 1), "attempt to divide by zero");
  // e = L - 1 - 1 is the smallest 64-bit value, divided by s = -1.
  EXPECT_FATAL(output_len(false, std::numeric_limits<int64_t>::min() + 2, 2, -1, 0, 1),
               "attempt to divide with overflow");
  // Here l + 2p exceeds the 64-bit range in the addition.
  EXPECT_FATAL(output_len(false, std::numeric_limits<int64_t>::max(), 1, 1, 1, 1),
               "attempt to add with overflow");
  // The padding is 2^62, so doubling it overflows before anything is added.
  EXPECT_FATAL(output_len(false, 1, 1, 1, std::numeric_limits<int64_t>::max() / 2 + 1, 1),
               "attempt to multiply with overflow");
}

// The pool against its definition: taps in the padding never count, windows of padding only
// give negative infinity, NaN wins wherever it lies.
TEST(MaxPool2d, PaddingNeverContributes) {
  // The inputs are negative on purpose: if padding counted as 0, it would win in every window.
  const MaxPool2d pool{{2, 2}, {2, 2}, {1, 1}, {1, 1}, 0};
  const std::vector<float> x = {-5, -6, -7, -8};  // 2 x 2, all negative
  auto set = layer_arenas();
  Tensor out = pool.forward(*set, heap_tensor(*set, x, {1, 2, 2}));
  // OH = (2 + 2 - 1 - 1) / 2 + 1 = 2: each window holds exactly one input value.
  EXPECT_EQ(zirvo_test::values_of(out), (std::vector<float>{-5, -6, -7, -8}));
  out.release();

  const MaxPool2d far{{1, 1}, {3, 3}, {2, 2}, {1, 1}, 0};  // first window lies in the padding
  Tensor pad_only = far.forward(*set, heap_tensor(*set, x, {1, 2, 2}));
  // Each axis has (2 + 4 - 0 - 1) / 3 + 1 = 2 windows; the first taps position -2, outside the
  // input.
  EXPECT_EQ(pad_only.data[0], -kInf);
  pad_only.release();

  // With a kernel height of 0 no window has a tap, so the output keeps the starting value of the
  // maximum throughout.
  const MaxPool2d zero{{0, 2}, {1, 1}, {0, 0}, {1, 1}, 0};
  EXPECT_EQ(output_len(false, 2, 0, 1, 0, 1), 3);  // a zero kernel reaches one step back
  Tensor empty_kernel = zero.forward(*set, heap_tensor(*set, x, {1, 2, 2}));
  for (float v : zirvo_test::values_of(empty_kernel)) EXPECT_EQ(v, -kInf);
  empty_kernel.release();

  const MaxPool2d halve{{2, 2}, {2, 2}, {0, 0}, {1, 1}, 0};
  for (int at = 0; at < 4; ++at) {
    std::vector<float> y = {1, 2, 3, 4};
    y[at] = kNaN;
    Tensor o = halve.forward(*set, heap_tensor(*set, y, {1, 1, 2, 2}));
    EXPECT_TRUE(std::isnan(o.data[0])) << at;
    o.release();
  }
  // A kernel of 2 over a length of 1 gives length 0, which is a valid empty result and not a stop.
  Tensor tiny = halve.forward(*set, heap_tensor(*set, {1.0f}, {1, 1, 1, 1}));
  EXPECT_EQ(tiny.element_count(), 0u);
  tiny.release();
}

TEST(MaxPool2dDeathTest, FixedMessages) {
  const MaxPool2d pool{{2, 2}, {2, 2}, {0, 0}, {1, 1}, 0};
  const std::vector<float> xv(16, 1.0f);
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        pool.forward(*set, Tensor::borrowed_contiguous(xv.data(), {4, 4}));
      },
      "internal error: entered unreachable code: input dimensionality was checked above");
  // The length would be (2 - 4 - 1) / 1 + 1 = -2. Below zero the layer stops, whereas exactly zero
  // is accepted.
  const MaxPool2d wide{{5, 5}, {1, 1}, {0, 0}, {1, 1}, 0};
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        wide.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 2, 2}));
      },
      "max pool window does not fit the padded input");
}

}  // namespace
