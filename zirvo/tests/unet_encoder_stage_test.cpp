/*
 * Runs a small encoder stage on random weights and compares it with a plain double-precision
 * calculation. The stage applies convolution, batch norm and leaky ReLU twice, then returns both
 * that map and its 2 x 2 max-pooled form. One fixture owns the weight vectors, and the parameters
 * and the stage point into it, so it has to outlive the stage. The remaining tests cover an input
 * too small to pool and channel counts that do not agree.
 */
#include "zirvo/src/custom_layers/observability_unet/unet_encoder_stage.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "zirvo/tests/layer_test_util.h"

namespace {

using zirvo::custom_layers::observability_unet::unet_encoder_stage::UnetEncoderStage;
using zirvo::custom_layers::observability_unet::unet_encoder_stage::UnetEncoderStageParams;
using zirvo::custom_layers::observability_unet::unet_encoder_stage::UnetStageOutput;
using zirvo::layers::batch_norm_2d::BatchNorm2d;
using zirvo::layers::batch_norm_2d::BatchNorm2dParams;
using zirvo::layers::conv2d::Conv2d;
using zirvo::layers::conv2d::Conv2dMode;
using zirvo::layers::max_pool_2d::MaxPool2d;
using zirvo::tensor::Tensor;
using zirvo_test::heap_tensor;
using zirvo_test::layer_arenas;

// Owns the numbers behind one stage. The tensors in params borrow the vectors' memory, so the
// vectors must not be resized or reassigned once the constructor has run.
struct StageWeights {
  uint64_t c, c1, c2;
  std::vector<float> w1, b1, w2, b2;
  std::vector<std::vector<float>> bn1, bn2;  // weight, bias, mean, var
  UnetEncoderStageParams params;

  // Uses four consecutive seeds, one per vector. Scales and variances are drawn from positive
  // ranges, which keeps the square root in the normalisation well away from zero. The order of the
  // four vectors is relied on by bn_params and by the reference calculation.
  static std::vector<std::vector<float>> stats(uint64_t n, uint32_t seed) {
    return {zirvo_test::random_values(n, seed, 0.5f, 1.5f), zirvo_test::random_values(n, seed + 1),
            zirvo_test::random_values(n, seed + 2),
            zirvo_test::random_values(n, seed + 3, 0.5f, 2.0f)};
  }
  static BatchNorm2dParams bn_params(const std::vector<std::vector<float>>& s) {
    auto t = [](const std::vector<float>& v) {
      return Tensor::borrowed_contiguous(v.data(), {v.size()});
    };
    return BatchNorm2dParams{t(s[0]), t(s[1]), t(s[2]), t(s[3])};
  }

  // The seed offsets do not overlap: the convolutions take 0 to 3, the first norm 4 to 7 and the
  // second 8 to 11. The factor 9 is the 3 x 3 kernel.
  StageWeights(uint64_t c, uint64_t c1, uint64_t c2, uint32_t seed)
      : c(c), c1(c1), c2(c2), w1(zirvo_test::random_values(c1 * c * 9, seed, -0.5f, 0.5f)),
        b1(zirvo_test::random_values(c1, seed + 1)),
        w2(zirvo_test::random_values(c2 * c1 * 9, seed + 2, -0.5f, 0.5f)),
        b2(zirvo_test::random_values(c2, seed + 3)), bn1(stats(c1, seed + 4)),
        bn2(stats(c2, seed + 8)) {
    // Weights are stored as one row per output channel, with the input channels and kernel
    // positions flattened together. With 2 channels in and 3 out the shape is [3, 18].
    params.conv1 = {Tensor::borrowed_contiguous(w1.data(), {c1, c * 9}),
                    Tensor::borrowed_contiguous(b1.data(), {c1})};
    params.bn1 = bn_params(bn1);
    params.conv2 = {Tensor::borrowed_contiguous(w2.data(), {c2, c1 * 9}),
                    Tensor::borrowed_contiguous(b2.data(), {c2})};
    params.bn2 = bn_params(bn2);
  }

  // The convolutions receive pointers to the bias tensors inside params, so the returned stage is
  // usable only while this object lives. The epsilon 1e-5 has to equal the one in conv_bn_act, or
  // the comparison drifts.
  UnetEncoderStage stage() const {
    return UnetEncoderStage{BatchNorm2d::from_params(params.bn1, c1, 1e-5f),
                            BatchNorm2d::from_params(params.bn2, c2, 1e-5f),
                            Conv2d{params.conv1.weight,
                                   c,
                                   c1,
                                   1,
                                   {1, 1},
                                   {1, 1},
                                   {1, 1},
                                   {3, 3},
                                   &*params.conv1.bias,
                                   Conv2dMode::Standard},
                            Conv2d{params.conv2.weight,
                                   c1,
                                   c2,
                                   1,
                                   {1, 1},
                                   {1, 1},
                                   {1, 1},
                                   {3, 3},
                                   &*params.conv2.bias,
                                   Conv2dMode::Standard},
                            MaxPool2d{{2, 2}, {2, 2}, {0, 0}, {1, 1}, 0}};
  }
};

// conv 3x3 padding 1, then batch norm, then LeakyReLU 0.01, in double; x is [C][H][W].
std::vector<double> conv_bn_act(const std::vector<double>& x, uint64_t c, uint64_t o, uint64_t h,
                                uint64_t w, const std::vector<float>& wt,
                                const std::vector<float>& bias,
                                const std::vector<std::vector<float>>& bn) {
  std::vector<double> y(o * h * w);
  for (uint64_t oc = 0; oc < o; ++oc)
    for (uint64_t yy = 0; yy < h; ++yy)
      for (uint64_t xx = 0; xx < w; ++xx) {
        // Accumulating in double keeps the reference's rounding error far below the tolerance used
        // on the float results.
        double acc = bias[oc];
        for (uint64_t ci = 0; ci < c; ++ci)
          for (int ky = 0; ky < 3; ++ky)
            for (int kx = 0; kx < 3; ++kx) {
              // The coordinates are made signed because the padding of 1 reaches -1 at the first
              // row and column, which would wrap to a huge value in unsigned arithmetic.
              const int64_t iy = int64_t(yy) + ky - 1, ix = int64_t(xx) + kx - 1;
              // Skipping a position outside the map is the same as adding a padded zero.
              if (iy < 0 || ix < 0 || iy >= int64_t(h) || ix >= int64_t(w)) continue;
              // The weight index runs over output channel, input channel, kernel row and kernel
              // column. With c = 2, output 1, input 1, row 2, column 0 it is 18 + 9 + 6 = 33.
              acc += x[(ci * h + iy) * w + ix] * wt[oc * c * 9 + ci * 9 + ky * 3 + kx];
            }
        // Normalises with the stored mean and variance, not with those of the batch, then applies
        // scale and shift. This lets each batch item be computed separately.
        double v = (acc - bn[2][oc]) / std::sqrt(double(bn[3][oc]) + 1e-5) * bn[0][oc] + bn[1][oc];
        // Negative values are scaled instead of cut off: -2 becomes -0.02.
        y[(oc * h + yy) * w + xx] = v > 0 ? v : 0.01 * v;
      }
  return y;
}

TEST(UnetEncoderStage, BlockAndPoolMatchTheDefinition) {
  // The height is odd on purpose of the pooling check: windows of 2 with stride 2 cover rows 0 to
  // 3 and leave out row 4, so 5 x 6 pools to 2 x 3.
  const uint64_t n = 2, c = 2, c1 = 3, c2 = 4, h = 5, w = 6;
  const StageWeights weights(c, c1, c2, 1);
  const UnetEncoderStage stage = weights.stage();
  ASSERT_EQ(stage.check_shapes(), std::nullopt);
  const auto x = zirvo_test::random_values(n * c * h * w, 50);

  auto set = layer_arenas();
  UnetStageOutput out = stage.forward(*set, heap_tensor(*set, x, {n, c, h, w}));
  EXPECT_EQ(out.features.shape, zirvo::tensor::shape::Shape::place({n, c2, h, w}));
  EXPECT_EQ(out.pooled.shape, zirvo::tensor::shape::Shape::place({n, c2, 2, 3}));
  // The input and the intermediate maps must be gone by now, with just the two results still held.
  zirvo_test::expect_arenas_hold_only(*set, {&out.features, &out.pooled});
  for (uint64_t b = 0; b < n; ++b) {
    std::vector<double> xb(x.begin() + b * c * h * w, x.begin() + (b + 1) * c * h * w);
    const auto y = conv_bn_act(xb, c, c1, h, w, weights.w1, weights.b1, weights.bn1);
    const auto z = conv_bn_act(y, c1, c2, h, w, weights.w2, weights.b2, weights.bn2);
    for (uint64_t i = 0; i < z.size(); ++i) {
      // The bound is absolute near zero and relative for large values: 1e-4 at 0, but 1.1e-3 at
      // 10.
      ASSERT_NEAR(out.features.data[b * z.size() + i], z[i], 1e-4 * (1 + std::fabs(z[i]))) << i;
    }
    for (uint64_t ch = 0; ch < c2; ++ch)
      for (uint64_t py = 0; py < 2; ++py)
        for (uint64_t px = 0; px < 3; ++px) {
          // The pooled value is the largest of its 2 x 2 window of the block output itself.
          float m = -std::numeric_limits<float>::infinity();
          for (uint64_t dy = 0; dy < 2; ++dy)
            for (uint64_t dx = 0; dx < 2; ++dx)
              m = std::max(m,
                           out.features.data[((b * c2 + ch) * h + 2 * py + dy) * w + 2 * px + dx]);
          // Equality is exact because a maximum picks one of the existing floats and rounds
          // nothing.
          EXPECT_EQ(out.pooled.data[((b * c2 + ch) * 2 + py) * 3 + px], m);
        }
  }
  // The two results are independent: releasing the features leaves the pooled map intact.
  const auto pooled_before = zirvo_test::values_of(out.pooled);
  out.features.release();
  Tensor filler = set->heap.alloc_tensor({n * c2 * h * w});  // reuses the features' bytes
  // If the pooled map shared memory with the features, these writes would change it and the
  // comparison with the saved copy would fail.
  for (uint64_t i = 0; i < filler.len; ++i) filler.data[i] = -1.0f;
  EXPECT_EQ(zirvo_test::values_of(out.pooled), pooled_before);
  filler.release();
  out.pooled.release();
}

// The padded convolutions keep the 1 x 1 size, but no 2 x 2 window fits in it, so the pooled map
// has zero height and width. The stage must return it as an empty tensor that can still be
// released.
TEST(UnetEncoderStage, OnePixelPoolsToNothing) {
  const StageWeights weights(1, 2, 2, 70);
  const UnetEncoderStage stage = weights.stage();
  auto set = layer_arenas();
  UnetStageOutput out = stage.forward(*set, heap_tensor(*set, {0.5f}, {1, 1, 1, 1}));
  EXPECT_EQ(out.pooled.shape, zirvo::tensor::shape::Shape::place({1, 2, 0, 0}));
  EXPECT_EQ(out.pooled.element_count(), 0u);
  out.features.release();
  out.pooled.release();
}

// The output channels of one step must equal what the next step expects: the first convolution,
// its norm, the second convolution and its norm.
TEST(UnetEncoderStage, ShapeCheckFollowsTheChannelChain) {
  const StageWeights weights(2, 3, 4, 80);
  UnetEncoderStage stage = weights.stage();
  EXPECT_EQ(stage.check_shapes(), std::nullopt);
  stage.conv2.in_channels = 4;  // its weight is [4, 27]: reads 3 channels
  EXPECT_TRUE(stage.check_shapes().has_value());
  // Starts from a fresh stage, so the mismatch found here can come only from the norm, which holds
  // 3 values per statistic but now claims 4 features.
  UnetEncoderStage wrong_norm = weights.stage();
  wrong_norm.bn1.num_features = 4;
  EXPECT_TRUE(wrong_norm.check_shapes().has_value());
}

}  // namespace
