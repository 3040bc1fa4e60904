/*
 * Compares the attention pooling head with a plain double-precision reference, then pins down its
 * exact cases, its allocation behaviour, its shape checks and its fatal messages. Head draws
 * random weights from a seed, fills the config and params that a pool is built from, and computes
 * the expected output from the same weights. The params are views into the vectors that Head and
 * its Dense members own, so a Head has to stay alive while a pool built from it is in use. Input
 * frames are laid out [B, T, d] and the output is [B, n_out]. One further test runs the softmax on
 * its own, on edge-case rows.
 */
#include "zirvo/src/custom_layers/observability_unet/attention_pool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "tests/support/cpp/alloc_counter.h"
#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/tensor/ops/softmax.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

using zirvo::custom_layers::observability_unet::attention_pool::Activation;
using zirvo::custom_layers::observability_unet::attention_pool::AttentionPool;
using zirvo::custom_layers::observability_unet::attention_pool::AttentionPoolConfig;
using zirvo::custom_layers::observability_unet::attention_pool::AttentionPoolParams;
using zirvo::layers::linear::LinearParams;
using zirvo::tensor::Tensor;
using zirvo_test::heap_tensor;
using zirvo_test::layer_arenas;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

double activate(double v, Activation kind) {
  switch (kind) {
    case Activation::ReLU: return v > 0 ? v : 0;
    case Activation::Sigmoid: return 1 / (1 + std::exp(-v));
    case Activation::Tanh: return std::tanh(v);
    case Activation::Linear: return v;
    // ADD_FAILURE marks the test failed without leaving it, so a value still has to be returned.
    // An activation added to the enum needs its own case here before a test can use it.
    default: ADD_FAILURE() << "activation without a reference"; return v;
  }
}

// A dense layer [in, out] with a bias, kept alive with its values.
struct Dense {
  uint64_t in, out;
  std::vector<float> w, b;
  // The weights use seed and the bias uses seed + 1, so layers built in a row need seeds two apart
  // to draw from separate ones.
  Dense(uint64_t in, uint64_t out, uint32_t seed)
      : in(in), out(out), w(zirvo_test::random_values(in * out, seed, -0.7f, 0.7f)),
        b(zirvo_test::random_values(out, seed + 1)) {}
  // The result borrows w and b, so it is valid only while this Dense lives and neither vector is
  // resized. Without a bias the optional stays empty, and apply must then be called with with_bias
  // false to match.
  LinearParams params(bool with_bias = true) const {
    LinearParams p{Tensor::borrowed_contiguous(w.data(), {in, out}), std::nullopt};
    if (with_bias) p.bias = Tensor::borrowed_contiguous(b.data(), {out});
    return p;
  }
  std::vector<double> apply(const std::vector<double>& x, bool with_bias = true) const {
    std::vector<double> y(out, 0.0);
    for (uint64_t o = 0; o < out; ++o) {
      // Weights are stored input by input: with in = 6 and out = 8, the weight from input 2 to
      // output 3 is w[2 * 8 + 3] = w[19].
      for (uint64_t i = 0; i < in; ++i) y[o] += x[i] * w[i * out + o];
      if (with_bias) y[o] += b[o];
    }
    return y;
  }
};

// Random weights for a whole head, together with the config and params that describe them and the
// reference computed from them. Copying a Head copies the views as they are, still pointing at the
// source's vectors.
struct Head {
  uint64_t d, n_out;
  std::vector<uint64_t> widths;
  bool norm_affine;
  std::vector<float> norm_w, norm_b;
  Dense attention;
  std::vector<Dense> hidden;
  Dense output;
  AttentionPoolConfig config;
  // Views into norm_w, norm_b and the Dense members. A test may replace single entries to build a
  // special or inconsistent head, but reference() keeps using the owned values.
  AttentionPoolParams params;

  Head(uint64_t d, uint64_t n_out, std::vector<uint64_t> widths, bool norm_affine,
       float temperature, uint32_t seed)
      : d(d), n_out(n_out), widths(widths), norm_affine(norm_affine),
        norm_w(zirvo_test::random_values(d, seed, 0.5f, 1.5f)),
        norm_b(zirvo_test::random_values(d, seed + 1)), attention(d, 1, seed + 2),
        output(widths.empty() ? d : widths.back(), n_out, seed + 3) {
    // Each layer takes the width of the one before it. With d = 6, widths {8, 4} and n_out = 3,
    // the hidden layers are 6 x 8 and 8 x 4 and the output layer is 4 x 3.
    uint64_t in = d;
    for (size_t k = 0; k < widths.size(); ++k) {
      // A Dense uses two seeds, so stepping by 2 keeps the hidden layers' values distinct.
      hidden.emplace_back(in, widths[k], seed + 10 + uint32_t(k) * 2);
      config.hidden_sizes[k] = widths[k];
      in = widths[k];
    }
    config.hidden_activation = Activation::ReLU;
    config.output_activation = Activation::Sigmoid;
    config.temperature = temperature;
    // Without the affine step both norm tensors stay unset, and normalise() skips the scale and
    // shift in the same way.
    if (norm_affine) {
      params.norm_weight = Tensor::borrowed_contiguous(norm_w.data(), {d});
      params.norm_bias = Tensor::borrowed_contiguous(norm_b.data(), {d});
    }
    params.attention = attention.params();
    for (size_t k = 0; k < hidden.size(); ++k) params.hidden[k] = hidden[k].params();
    params.output = output.params();
  }

  // Layer normalisation of one frame of d values. The variance divides by d, not d - 1, and 1e-5
  // is added under the root, so a constant frame gives zeros instead of dividing by zero.
  std::vector<double> normalise(const float* frame) const {
    double mean = 0, var = 0;
    for (uint64_t i = 0; i < d; ++i) mean += frame[i];
    mean /= double(d);
    for (uint64_t i = 0; i < d; ++i) var += (frame[i] - mean) * (frame[i] - mean);
    var /= double(d);
    std::vector<double> y(d);
    for (uint64_t i = 0; i < d; ++i) {
      y[i] = (frame[i] - mean) / std::sqrt(var + 1e-5);
      if (norm_affine) y[i] = y[i] * norm_w[i] + norm_b[i];
    }
    return y;
  }

  // x is [B][T][d].
  std::vector<double> reference(const std::vector<float>& x, uint64_t b_count,
                                uint64_t t_count) const {
    std::vector<double> result;
    for (uint64_t b = 0; b < b_count; ++b) {
      std::vector<std::vector<double>> frames;
      std::vector<double> scores;
      for (uint64_t t = 0; t < t_count; ++t) {
        // Frame t of batch b starts at (b * t_count + t) * d: for b = 1, t = 2, T = 5 and d = 6
        // that is value 42. The score and the pooled sum both use the normalised frame, not the
        // raw one.
        frames.push_back(normalise(&x[(b * t_count + t) * d]));
        scores.push_back(attention.apply(frames.back())[0] / config.temperature);
      }
      // Subtracting the largest score first makes the largest exponential exactly 1, so nothing
      // overflows and the sum is at least 1. Reading scores[0] requires at least one frame.
      double m = scores[0], sum = 0;
      for (double s : scores) m = std::max(m, s);
      // Replaces each score by its exponential while summing. The division by the sum is left to
      // the pooling loop below.
      for (double& s : scores) sum += (s = std::exp(s - m));
      std::vector<double> pooled(d, 0.0);
      for (uint64_t t = 0; t < t_count; ++t)
        for (uint64_t i = 0; i < d; ++i) pooled[i] += frames[t][i] * scores[t] / sum;
      // With no hidden layers the pooled frame goes straight to the output layer.
      for (const Dense& layer : hidden) {
        pooled = layer.apply(pooled);
        for (double& v : pooled) v = activate(v, config.hidden_activation);
      }
      for (double v : output.apply(pooled)) result.push_back(activate(v, config.output_activation));
    }
    return result;
  }
};

TEST(AttentionPool, MatchesTheDefinition) {
  const uint64_t b_count = 2, t_count = 5, d = 6, n_out = 3;
  const std::vector<std::vector<uint64_t>> widths = {{}, {8}, {8, 4}, {7, 6, 5}};
  uint32_t seed = 1;
  for (const auto& wd : widths)
    for (bool affine : {true, false})
      for (float temperature : {1.0f, 2.5f}) {
        const Head head(d, n_out, wd, affine, temperature, seed);
        // One head uses seeds up to seed + 15 at three hidden layers, so a step of 40 keeps
        // successive heads on separate seeds.
        seed += 40;
        const AttentionPool pool(head.config, d, n_out, head.params);
        ASSERT_EQ(pool.check_shapes(), std::nullopt);
        EXPECT_EQ(pool.hidden_count, wd.size());
        const auto x = zirvo_test::random_values(b_count * t_count * d, seed++, -3.0f, 3.0f);
        const auto want = head.reference(x, b_count, t_count);
        const std::string label = std::to_string(wd.size()) + " hidden, affine " +
                                  std::to_string(affine) + ", temperature " +
                                  std::to_string(temperature);

        auto set = layer_arenas();
        Tensor out = pool.forward(*set, heap_tensor(*set, x, {b_count, t_count, d}));
        EXPECT_EQ(out.shape, zirvo::tensor::shape::Shape::place({b_count, n_out}));
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out.data[i], want[i], 1e-5) << label;
        zirvo_test::expect_arenas_hold_only(*set, {&out});
        out.release();

        // The same frames through a non-contiguous view ([B, d, T] storage) give the same scores.
        std::vector<float> x_dt(x.size());
        // Value (b, t, i) moves to (b * d + i) * T + t. For b = 1, t = 2, i = 3 it goes from x[45]
        // to x_dt[47], and the strides below find it again: 1 * 30 + 2 * 1 + 3 * 5 = 47.
        for (uint64_t b = 0; b < b_count; ++b)
          for (uint64_t t = 0; t < t_count; ++t)
            for (uint64_t i = 0; i < d; ++i)
              x_dt[(b * d + i) * t_count + t] = x[(b * t_count + t) * d + i];
        // The three dimensions use entries 1 to 3, in the order batch, frame, feature.
        zirvo::tensor::strides::Strides st;
        st[1] = int64_t(d * t_count);
        st[2] = 1;
        st[3] = int64_t(t_count);
        const auto btd = zirvo::tensor::shape::Shape::place({b_count, t_count, d});
        Tensor strided = Tensor::borrowed(x_dt.data(), x_dt.size(), 3, btd, st);
        Tensor out2 = pool.forward(*set, std::move(strided));
        for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(out2.data[i], want[i], 1e-5) << label;
        zirvo_test::expect_arenas_hold_only(*set, {&out2});
        out2.release();
      }
}

// One frame gets weight 1: with an identity output layer the result is the normalised frame,
// and a constant frame normalises to the layer-norm bias.
TEST(AttentionPool, SingleFramePoolsToTheNormalisedFrame) {
  const uint64_t d = 4;
  // No hidden layers and n_out = d make the output layer square, so it can be replaced by an
  // identity. The temperature of 3 has no effect, because the softmax of a single score is 1
  // whatever its value.
  Head head(d, d, {}, true, 3.0f, 900);
  std::vector<float> identity(d * d, 0.0f);
  for (uint64_t i = 0; i < d; ++i) identity[i * d + i] = 1.0f;
  head.params.output =
      LinearParams{Tensor::borrowed_contiguous(identity.data(), {d, d}), std::nullopt};
  head.config.output_activation = Activation::Linear;
  const AttentionPool pool(head.config, d, d, head.params);
  auto set = layer_arenas();
  // The mean is 0.875 and the variance 4.546875, so before the affine step the frame becomes about
  // 0.059, -1.348, -0.176 and 1.466.
  const std::vector<float> frame = {1.0f, -2.0f, 0.5f, 4.0f};
  Tensor out = pool.forward(*set, heap_tensor(*set, frame, {1, 1, d}));
  const auto want = head.normalise(frame.data());
  for (uint64_t i = 0; i < d; ++i) EXPECT_NEAR(out.data[i], want[i], 1e-6);
  out.release();
  // The mean of four sevens is exactly 7, so every deviation is exactly 0 and only the bias
  // remains. That is why this comparison can be exact while the one above needs a tolerance.
  Tensor flat = pool.forward(*set, heap_tensor(*set, std::vector<float>(d, 7.0f), {1, 1, d}));
  for (uint64_t i = 0; i < d; ++i) EXPECT_EQ(flat.data[i], head.norm_b[i]);
  flat.release();
}

// A head at the sizes of a streaming network's frame block takes all its memory from the arenas
// and no lock, whether its input is contiguous or a strided view that must be copied first.
TEST(AttentionPool, ForwardAllocatesNothingAndTakesNoLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  const uint64_t t_count = 100, d = 64, n_out = 4;
  const Head head(d, n_out, {128, 32}, true, 1.5f, 900);
  const AttentionPool pool(head.config, d, n_out, head.params);
  ASSERT_EQ(pool.check_shapes(), std::nullopt);
  const auto x = zirvo_test::random_values(t_count * d, 901);
  const auto want = head.reference(x, 1, t_count);
  auto set = layer_arenas();
  // This view reads the same x as if it were stored [d, T], so its frames differ from those behind
  // want. Only its allocation and lock counts are checked, not its values.
  zirvo::tensor::strides::Strides transposed;  // [1, T, d] over [d, T] storage
  transposed[1] = int64_t(d * t_count);
  transposed[2] = 1;
  transposed[3] = int64_t(t_count);
  const auto btd = zirvo::tensor::shape::Shape::place({1, t_count, d});
  // A first pass outside the counting scope keeps one-time setup costs out of the counts.
  pool.forward(*set, heap_tensor(*set, x, {1, t_count, d})).release();
  qor_testing::CountingScope scope;
  Tensor out = pool.forward(*set, heap_tensor(*set, x, {1, t_count, d}));
  pool.forward(*set, Tensor::borrowed(x.data(), x.size(), 3, btd, transposed)).release();
  // The counts are read before any expectation runs, so the test framework's own allocations
  // cannot enter them. Building the inputs with heap_tensor does fall inside the scope.
  const auto counts = scope.counts();
  EXPECT_EQ(counts.allocations, 0u);
  EXPECT_EQ(counts.locks, 0u);
  for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(out.data[i], want[i], 1e-5);
  out.release();
}

TEST(Softmax, EdgeRows) {
  std::vector<float> scalar = {5.0f};
  // Rank 0 with one value: the softmax treats it as a row of one, and exp(5 - 5) / 1 is exactly 1.
  Tensor s = Tensor::borrowed(scalar.data(), 1, 0, {}, {});
  zirvo::tensor::ops::softmax::softmax(s);
  EXPECT_EQ(scalar[0], 1.0f);

  // Two rows of four, normalised separately in place. The first has maximum 3 and becomes about
  // 0.644, 0.087, 0.237 and 0.032; the NaN in the second must not reach it.
  std::vector<float> rows = {3.0f, 1.0f, 2.0f, 0.0f, kNaN, 4.0f, 0.0f, 2.0f};
  Tensor t = Tensor::borrowed_contiguous(rows.data(), {2, 4});
  zirvo::tensor::ops::softmax::softmax(t);
  const double z = std::exp(0.0) + std::exp(-2.0) + std::exp(-1.0) + std::exp(-3.0);
  EXPECT_NEAR(rows[0], 1.0 / z, 1e-7);
  EXPECT_NEAR(rows[1], std::exp(-2.0) / z, 1e-7);
  EXPECT_NEAR(rows[2], std::exp(-1.0) / z, 1e-7);
  EXPECT_NEAR(rows[3], std::exp(-3.0) / z, 1e-7);
  // The maximum skips the NaN, but its exponential spreads over the row.
  for (int i = 4; i < 8; ++i) EXPECT_TRUE(std::isnan(rows[i])) << i;

  std::vector<float> single = {-3.5f};
  Tensor one = Tensor::borrowed_contiguous(single.data(), {1, 1});
  zirvo::tensor::ops::softmax::softmax(one);
  EXPECT_EQ(single[0], 1.0f);
}

TEST(AttentionPool, ShapeCheckRefusesInconsistentWeights) {
  Head head(6, 2, {5}, true, 1.0f, 1000);
  EXPECT_EQ(AttentionPool(head.config, 6, 2, head.params).check_shapes(), std::nullopt);
  // The weights were made for d = 6 and two outputs. This line and the next each change one of
  // those sizes and leave the weights alone.
  EXPECT_TRUE(AttentionPool(head.config, 7, 2, head.params).check_shapes().has_value());
  EXPECT_TRUE(AttentionPool(head.config, 6, 3, head.params).check_shapes().has_value());
  const std::vector<float> short_norm(5, 1.0f);
  head.params.norm_weight = Tensor::borrowed_contiguous(short_norm.data(), {5});
  EXPECT_TRUE(AttentionPool(head.config, 6, 2, head.params).check_shapes().has_value());
}

TEST(AttentionPoolDeathTest, FixedMessages) {
  Head gap(4, 2, {3, 3}, false, 1.0f, 1100);
  // Slot 0 is now empty while slots 1 and 2 hold a width. Two layers are counted, and construction
  // fails on the empty slot.
  gap.config.hidden_sizes[0].reset();
  gap.config.hidden_sizes[2] = 3;  // present, absent, present: two hidden layers counted
  EXPECT_FATAL(AttentionPool(gap.config, 4, 2, gap.params), "Expected layer config");
  Head no_weights(4, 2, {3}, false, 1.0f, 1200);
  // The config still asks for one hidden layer, so the constructor finds a width without weights.
  no_weights.params.hidden[0].reset();
  EXPECT_FATAL(AttentionPool(no_weights.config, 4, 2, no_weights.params), "Expected params");

  Head head(4, 2, {3}, false, 1.0f, 1300);
  AttentionPool emptied(head.config, 4, 2, head.params);
  // Emptied after a successful construction, so the failure has to come from forward.
  emptied.hidden[0].reset();
  // 24 values fill each of the shapes used below: {2, 3, 4}, {6, 4} and {1, 2, 3, 4}.
  const std::vector<float> xv(24, 1.0f);
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        emptied.forward(*set, Tensor::borrowed_contiguous(xv.data(), {2, 3, 4}));
      },
      "Expected hidden layer");
  const AttentionPool pool(head.config, 4, 2, head.params);
  // A rank-2 input stops at the read of its missing third dimension, with the index message,
  // whereas rank 4 gets the message about dimensions.
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        pool.forward(*set, Tensor::borrowed_contiguous(xv.data(), {6, 4}));
      },
      "index 2 is past the end of 2 elements");
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        pool.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 2, 3, 4}));
      },
      "AttentionPool input must have 3 dimensions");
  // Construction with d = 0 must succeed, as it stands outside the fatal check; forward is what
  // refuses the zero width.
  const AttentionPool zero_width(head.config, 0, 2, head.params);
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        zero_width.forward(*set, Tensor::borrowed_contiguous(xv.data(), {2, 3, 4}));
      },
      "chunk size must be non-zero");
}

}  // namespace
