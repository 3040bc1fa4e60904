/*
 * Checks the 1-D convolution against a direct double-precision sum over a table of modes, kernels,
 * strides, paddings, dilations, batch forms and bias forms. Weights are passed as a matrix [out
 * channels, in channels per group * kernel], and inputs as [C, L] or [N, C, L]. The reference also
 * returns the summed magnitude of the terms behind each output, which goes to the comparison along
 * with the values. The remaining tests cover output lengths, the im2col layout, fatal messages and
 * the weight shape check.
 */
#include "zirvo/src/layers/conv1d.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

using zirvo::layers::conv1d::Conv1d;
using zirvo::tensor::Tensor;
using zirvo_test::heap_tensor;
using zirvo_test::layer_arenas;

// For each output, the exact sum and the sum of the absolute values of its terms. Rounding error
// follows the second, which stays large even when the terms cancel to a value near zero.
struct Reference {
  std::vector<double> value, scale;
};

// y[b, oc, t] = bias[oc] + sum over the group's channels ci and taps j of
// w[oc, ci k + j] x[b, first + ci, t s + j d - p], taps outside the signal reading 0.
Reference reference(const std::vector<float>& x, uint64_t n, uint64_t c, uint64_t l,
                    const std::vector<float>& w, uint64_t o, uint64_t groups, uint64_t k,
                    uint64_t s, uint64_t p, uint64_t d, const std::vector<float>& bias) {
  // With l = 11, p = 1, d = 2, k = 3 and s = 2 this is (11 + 2 - 4 - 1) / 2 + 1 = 5. The
  // arithmetic is unsigned, so the padded signal must be at least as long as the dilated kernel or
  // the subtraction wraps around. The table's widest kernel spans 2 * 4 + 1 = 9 of 11 values.
  const uint64_t ol = (l + 2 * p - d * (k - 1) - 1) / s + 1;
  const uint64_t cg = c / groups, og = o / groups;
  Reference r{std::vector<double>(n * o * ol), std::vector<double>(n * o * ol)};
  for (uint64_t b = 0; b < n; ++b)
    for (uint64_t oc = 0; oc < o; ++oc)
      for (uint64_t t = 0; t < ol; ++t) {
        // Channels beyond the end of a short or empty bias get 0.
        double acc = oc < bias.size() ? bias[oc] : 0.0, mag = std::fabs(acc);
        // The division must come first, as it picks the group. With c = 4, o = 6 and two groups,
        // output channel 4 is in group 4 / 3 = 1 and reads from input channel 1 * 2 = 2.
        const uint64_t first = oc / og * cg;
        for (uint64_t ci = 0; ci < cg; ++ci)
          for (uint64_t j = 0; j < k; ++j) {
            // Signed, because taps in the left padding have negative positions: t = 0, j = 0 and p
            // = 2 give -2.
            const int64_t pos = int64_t(t * s + j * d) - int64_t(p);
            if (pos < 0 || pos >= int64_t(l)) continue;
            const double term =
                double(x[(b * c + first + ci) * l + pos]) * w[oc * cg * k + ci * k + j];
            acc += term;
            mag += std::fabs(term);
          }
        r.value[(b * o + oc) * ol + t] = acc;
        r.scale[(b * o + oc) * ol + t] = mag;
      }
  return r;
}

// Runs 3 modes x 3 kernels x 3 strides x 3 paddings x 2 dilations, 162 cases in all.
TEST(Conv1d, MatchesTheDefinitionOverTheParameterTable) {
  const uint64_t kernels[] = {1, 3, 5};
  const uint64_t strides[] = {1, 2, 3};
  const uint64_t paddings[] = {0, 1, 2};
  const uint64_t dilations[] = {1, 2};
  struct ModeCase {
    uint8_t mode;
    uint64_t c, o, groups;
  };
  // One ungrouped case, one with two groups, and one with as many groups as channels.
  const ModeCase modes[] = {{0, 3, 5, 1}, {2, 4, 6, 2}, {2, 4, 4, 4}};
  const int batches[] = {-1, 0, 1, 3};  // -1: rank-2 input
  const uint64_t l = 11;
  uint32_t seed = 100;
  int index = 0;
  for (const auto& m : modes)
    for (uint64_t k : kernels)
      for (uint64_t s : strides)
        for (uint64_t p : paddings)
          for (uint64_t d : dilations) {
            // The batch form changes with every case and the bias form with every fourth, so
            // twelve cases in a row meet all pairs of the two without adding loops.
            const int batch = batches[index % 4];
            const int bias_form = (index / 4) % 3;
            ++index;
            const uint64_t n = batch < 0 ? 1 : uint64_t(batch);
            const uint64_t inner = m.c / m.groups * k;
            const auto x = zirvo_test::random_values(n * m.c * l, seed++);
            const auto wv = zirvo_test::random_values(m.o * inner, seed++);
            std::vector<float> bv = zirvo_test::random_values(m.o, seed++);
            // Form 0 has a bias for each channel, form 1 for the first half only (2 of 5), and
            // form 2 passes no bias at all. Clearing bv in form 2 makes the reference add nothing
            // either.
            if (bias_form == 1) bv.resize(m.o / 2);
            if (bias_form == 2) bv.clear();
            const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {m.o, inner});
            const Tensor bias = Tensor::borrowed_contiguous(bv.data(), {bv.size()});
            const Conv1d layer{
                weight, m.c, m.o, m.groups, p, d, s, k, bias_form == 2 ? nullptr : &bias, m.mode};
            ASSERT_EQ(layer.check_shapes(), std::nullopt);
            auto set = layer_arenas();
            Tensor input =
                batch < 0 ? heap_tensor(*set, x, {m.c, l}) : heap_tensor(*set, x, {n, m.c, l});
            Tensor out = layer.forward(*set, std::move(input));
            const uint64_t ol = (l + 2 * p - d * (k - 1) - 1) / s + 1;
            const std::string label = "case " + std::to_string(index - 1);
            // A rank-2 input must give a rank-2 output, with no batch dimension added. A batch of
            // 0 must still give the full shape, with no values.
            EXPECT_EQ(out.shape, batch < 0 ? zirvo::tensor::shape::Shape::place({m.o, ol})
                                           : zirvo::tensor::shape::Shape::place({n, m.o, ol}))
                << label;
            const Reference ref = reference(x, n, m.c, l, wv, m.o, m.groups, k, s, p, d, bv);
            zirvo_test::expect_near_reference(zirvo_test::values_of(out), ref.value, ref.scale,
                                              label.c_str());
            zirvo_test::expect_arenas_hold_only(*set, {&out});
            out.release();
          }
}

TEST(Conv1d, OutputLengthsAndPaddedColumns) {
  const std::vector<float> wv(3, 1.0f);
  const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {1, 3});
  const Conv1d layer{weight, 1, 1, 1, 1, 1, 1, 3, nullptr, 0};
  // (10 + 2 - 2 - 1) / 1 + 1 = 10: padding of 1 keeps the length under a kernel of 3. At stride 2
  // the same sum is 9 / 2 + 1 = 5.
  EXPECT_EQ(layer.output_length(10), 10u);
  Conv1d strided = layer;
  strided.stride = 2;
  EXPECT_EQ(strided.output_length(10), 5u);
  EXPECT_EQ(layer.output_length(0), std::nullopt);  // padded length 2 under a kernel of 3

  auto set = layer_arenas();
  const std::vector<float> xv = {1, 2, 3, 4};
  Tensor cols = zirvo::layers::conv1d::im2col(*set, heap_tensor(*set, xv, {1, 4}), 3, 1, 1, 1, 4);
  // Row j, column t holds x[t + j - 1]; the first column of row 0 and the last of row 2 are
  // in the padding.
  const std::vector<float> want = {0, 1, 2, 3, 1, 2, 3, 4, 2, 3, 4, 0};
  EXPECT_EQ(zirvo_test::values_of(cols), want);
  cols.release();
}

TEST(Conv1dDeathTest, FixedMessages) {
  const std::vector<float> wv(3, 1.0f), xv(64, 1.0f);
  const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {1, 3});
  // No padding and a kernel of 3, so the input of length 2 below is one value too short.
  const Conv1d layer{weight, 1, 1, 1, 0, 1, 1, 3, nullptr, 0};
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        layer.forward(*set, Tensor::borrowed_contiguous(xv.data(), {2, 2, 2, 8}));
      },
      "Conv1D only works for 2D and 3D inputs");
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        layer.forward(*set, Tensor::borrowed_contiguous(xv.data(), {8}));
      },
      "Conv1D only works for 2D and 3D inputs");
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        layer.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 2}));
      },
      "Conv1D kernel does not fit the padded input");
  Conv1d zero_stride = layer;
  zero_stride.stride = 0;
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        zero_stride.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 8}));
      },
      "attempt to divide by zero");
  Conv1d zero_groups = layer;
  // Mode 2 is the one the other tests use with more than one group, so the group count matters
  // here.
  zero_groups.mode = 2;
  zero_groups.groups = 0;
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        zero_groups.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 8}));
      },
      "attempt to divide by zero");
  // The second sample ends beyond the input's values.
  const auto s = zirvo::tensor::shape::Shape::place({2, 1, 8});
  // The shape [2, 1, 8] needs 16 values but the tensor holds 12. The message names index 15, the
  // last one the shape reaches.
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        layer.forward(*set, Tensor::borrowed(xv.data(), 12, 3, s,
                                             zirvo::tensor::strides::Strides::contiguous(s)));
      },
      "index 15 is past the end of 12 elements");
}

TEST(Conv1d, ShapeCheckRefusesInconsistentWeights) {
  struct Case {
    const char* what;
    uint8_t mode;
    uint64_t c, o, groups, rows, columns, stride, kernel;
    bool fits;
  };
  // The expected column count is c / groups * kernel, for example 4 / 2 * 3 = 6 in the grouped
  // case. Where groups do not divide, 3 / 2 * 3 = 3 still matches the columns, so only the
  // divisibility check can refuse it. The zero kernel likewise has matching zero columns.
  const Case cases[] = {
      {"fits", 0, 2, 3, 1, 3, 6, 1, 3, true},
      {"too few rows", 0, 2, 3, 1, 2, 6, 1, 3, false},
      {"wrong inner width", 0, 2, 3, 1, 3, 5, 1, 3, false},
      {"grouped fits", 2, 4, 6, 2, 6, 6, 1, 3, true},
      {"groups do not divide", 2, 3, 6, 2, 6, 3, 1, 3, false},
      {"zero groups", 2, 4, 6, 0, 6, 6, 1, 3, false},
      {"zero stride", 0, 2, 3, 1, 3, 6, 0, 3, false},
      {"zero kernel", 0, 2, 3, 1, 3, 0, 1, 0, false},
  };
  for (const Case& c : cases) {
    // The extra value keeps the vector non-empty when a case has zero columns.
    const std::vector<float> wv(c.rows * c.columns + 1, 1.0f);
    const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {c.rows, c.columns});
    const Conv1d layer{weight, c.c, c.o, c.groups, 1, 1, c.stride, c.kernel, nullptr, c.mode};
    EXPECT_EQ(!layer.check_shapes().has_value(), c.fits) << c.what;
  }
}

}  // namespace
