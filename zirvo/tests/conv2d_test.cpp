/*
 * Runs the convolution layer on random inputs and compares the results with a slow
 * double-precision evaluation of the definition, then pins down output sizes, path selection,
 * arena use and the text of fatal stops. In the parameter table one Settings record drives
 * everything: it sizes the weight, input and bias, builds the layer and steers the reference over
 * the same vectors. Weights are borrowed from local vectors, so those vectors have to outlive the
 * layer that reads them. A result that is kept for inspection is released before its arenas go out
 * of scope.
 */
#include "zirvo/src/layers/conv2d.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/tests/layer_test_util.h"

namespace {

using zirvo::layers::conv2d::Conv2d;
using zirvo::layers::conv2d::Conv2dGeometry;
using zirvo::layers::conv2d::Conv2dMode;
using zirvo::layers::conv2d::Conv2dPath;
using zirvo::tensor::Tensor;
using zirvo_test::heap_tensor;
using zirvo_test::layer_arenas;

// Extents come in height, width pairs. The field order matters because the table test fills the
// record positionally, and swapping two neighbours of the same type would still compile.
struct Settings {
  Conv2dMode mode;
  uint64_t c, o, groups;
  uint64_t kh, kw;
  uint64_t sh, sw;
  uint64_t ph, pw;
  uint64_t dh, dw;
};

// The arithmetic is unsigned, so the dilated kernel, d * (k - 1) + 1 long, must fit into n + 2 * p
// or the difference wraps. For n = 6, k = 3, s = 2, p = 1, d = 2 it gives (6 + 2 - 4 - 1) / 2 + 1
// = 2.
uint64_t out_len(uint64_t n, uint64_t k, uint64_t s, uint64_t p, uint64_t d) {
  return (n + 2 * p - d * (k - 1) - 1) / s + 1;
}

// Number of weight values behind one output channel, which is also the column count of the weight
// matrix. With 4 inputs, 2 groups and a 3 x 3 kernel it is 4 / 2 * 9 = 18; a depthwise output
// reads a single channel, so only its taps count.
uint64_t inner_width(const Settings& s) {
  const uint64_t taps = s.kh * s.kw;
  switch (s.mode) {
    case Conv2dMode::Standard: return s.c * taps;
    case Conv2dMode::Grouped: return s.c / s.groups * taps;
    default: return taps;
  }
}

// The convolution written from its definition, in double: output channel oc sees the input
// channels of its group (all of them, its group's share, or channel oc / (O / C)), taps outside
// the input read 0, the bias adds to the channels it has values for.
struct Reference {
  // Both vectors are indexed like the layer's output. scale holds the sum of the magnitudes of the
  // terms, bias included; unlike value it cannot shrink through cancellation, so it shows how
  // large a rounding error may reasonably be.
  std::vector<double> value, scale;
};
Reference reference(const Settings& s, const std::vector<float>& x, uint64_t n, uint64_t h,
                    uint64_t w, const std::vector<float>& weight, const std::vector<float>& bias) {
  const uint64_t oh = out_len(h, s.kh, s.sh, s.ph, s.dh), ow = out_len(w, s.kw, s.sw, s.pw, s.dw);
  const uint64_t inner = inner_width(s);
  // With n = 0 both vectors are empty and the loops below do nothing, which is the expected result
  // for an empty batch.
  Reference r{std::vector<double>(n * s.o * oh * ow), std::vector<double>(n * s.o * oh * ow)};
  for (uint64_t b = 0; b < n; ++b)
    for (uint64_t oc = 0; oc < s.o; ++oc) {
      uint64_t first = 0, count = s.c;
      if (s.mode == Conv2dMode::Grouped) {
        count = s.c / s.groups;
        // Integer division picks the group first and then its first input channel. With 4 inputs,
        // 6 outputs and 2 groups, output 3 gives 3 / 3 * 2 = 2, so it reads inputs 2 and 3.
        first = oc / (s.o / s.groups) * count;
      } else if (s.mode == Conv2dMode::Depthwise) {
        // With 2 inputs and 4 outputs each input feeds two consecutive outputs: outputs 0 and 1
        // read channel 0, outputs 2 and 3 read channel 1.
        first = oc / (s.o / s.c);
        count = 1;
      }
      for (uint64_t y = 0; y < oh; ++y)
        for (uint64_t xo = 0; xo < ow; ++xo) {
          // A bias shorter than the output channel count is legal here: the channels past its end
          // start from 0. An empty vector therefore stands for no bias.
          double acc = oc < bias.size() ? bias[oc] : 0.0, mag = std::fabs(acc);
          for (uint64_t ci = 0; ci < count; ++ci)
            for (uint64_t ky = 0; ky < s.kh; ++ky)
              for (uint64_t kx = 0; kx < s.kw; ++kx) {
                // The conversion to signed comes before the padding is subtracted, so a tap above
                // the input becomes negative instead of wrapping to a huge index. With padding 1,
                // output row 0 and tap 0 give -1.
                const int64_t iy = int64_t(y * s.sh + ky * s.dh) - int64_t(s.ph);
                const int64_t ix = int64_t(xo * s.sw + kx * s.dw) - int64_t(s.pw);
                if (iy < 0 || ix < 0 || iy >= int64_t(h) || ix >= int64_t(w)) continue;
                // The input is laid out as sample, channel, row, column. The skip above guarantees
                // that iy and ix are not negative, so mixing them with unsigned values is
                // harmless.
                const double v = x[((b * s.c + first + ci) * h + iy) * w + ix];
                // One weight row holds its taps as channel within the group, kernel row, kernel
                // column. ci counts from the group's start, not from input channel 0, which is why
                // first does not appear here.
                const double wt = weight[oc * inner + (ci * s.kh + ky) * s.kw + kx];
                acc += v * wt;
                mag += std::fabs(v * wt);
              }
          const uint64_t at = ((b * s.o + oc) * oh + y) * ow + xo;
          r.value[at] = acc;
          r.scale[at] = mag;
        }
    }
  return r;
}

// The initializer is positional: padding, dilation, stride and kernel follow the group count in
// that order, each as height, width. All four are pairs of the same shape, so check the order here
// first when changing it. A null bias means the layer has none.
Conv2d layer_of(const Settings& s, const Tensor& weight, const Tensor* bias) {
  return Conv2d{weight,       s.c,          s.o,          s.groups, {s.ph, s.pw},
                {s.dh, s.dw}, {s.sh, s.sw}, {s.kh, s.kw}, bias,     s.mode};
}

// Every mode, kernel, stride, padding and dilation of the table, with the batch forms (rank 3,
// N = 0, 1, 3) and the bias forms (full, short, absent) cycling through the cases.
TEST(Conv2d, MatchesTheDefinitionOverTheParameterTable) {
  struct ModeCase {
    Conv2dMode mode;
    uint64_t c, o, groups;
  };
  // The two depthwise rows cover one output per input and two outputs per input. The grouped row
  // has unequal shares, 2 inputs and 3 outputs per group, so mixing up the two counts shows in the
  // result.
  const ModeCase modes[] = {{Conv2dMode::Standard, 3, 4, 1},
                            {Conv2dMode::Grouped, 4, 6, 2},
                            {Conv2dMode::Depthwise, 3, 3, 1},
                            {Conv2dMode::Depthwise, 2, 4, 1}};
  const uint64_t kernels[][2] = {{1, 1}, {1, 3}, {3, 3}, {2, 5}};
  const uint64_t strides[][2] = {{1, 1}, {2, 2}, {3, 3}, {1, 2}};
  const uint64_t paddings[][2] = {{0, 0}, {1, 1}, {2, 2}, {0, 1}};
  const uint64_t dilations[][2] = {{1, 1}, {2, 2}, {1, 2}};
  const int batches[] = {-1, 0, 1, 3};  // -1: rank-3 input
  // The input is just large enough for the table: five taps at dilation 2 span 9 of the 10
  // columns, and three taps span 5 of the 6 rows, so out_len stays valid even without padding.
  const uint64_t h = 6, w = 10;
  uint32_t seed = 1;
  int case_index = 0;
  for (const auto& m : modes)
    for (const auto& k : kernels)
      for (const auto& st : strides)
        for (const auto& p : paddings)
          for (const auto& d : dilations) {
            const Settings s{m.mode, m.c,   m.o,  m.groups, k[0], k[1],
                             st[0],  st[1], p[0], p[1],     d[0], d[1]};
            // The batch form changes with every case and the bias form every fourth, so any 12
            // consecutive cases hold each pairing once. The padding and dilation loops make
            // exactly 12 cases, so each kernel and stride pair meets them all. Case 5, for
            // example, has batches[1] = 0 samples and bias form 5 / 4 % 3 = 1, the short one.
            const int batch = batches[case_index % 4];
            const int bias_form = (case_index / 4) % 3;  // 0 full, 1 short, 2 absent
            ++case_index;
            // A rank-3 input is one sample without a batch dimension, so it is sized and compared
            // as n = 1.
            const uint64_t n = batch < 0 ? 1 : uint64_t(batch);
            // The seed advances for every vector, so input, weight and bias never share a sequence
            // within a case, and the data stays the same from run to run.
            const auto x = zirvo_test::random_values(n * s.c * h * w, seed++);
            const auto wv = zirvo_test::random_values(s.o * inner_width(s), seed++);
            std::vector<float> bv = zirvo_test::random_values(s.o, seed++);
            // Leaves a bias for only the first half of the outputs: 3 outputs keep 1 value, 4 keep
            // 2. The same shortened vector goes to the reference.
            if (bias_form == 1) bv.resize(s.o / 2);
            if (bias_form == 2) bv.clear();
            const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {s.o, inner_width(s)});
            const Tensor bias = Tensor::borrowed_contiguous(bv.data(), {bv.size()});
            const Conv2d layer = layer_of(s, weight, bias_form == 2 ? nullptr : &bias);
            // check_shapes reports a problem through its optional, so an empty one means the sizes
            // agree.
            ASSERT_EQ(layer.check_shapes(), std::nullopt);

            auto set = layer_arenas();
            Tensor input = batch < 0 ? heap_tensor(*set, x, {s.c, h, w})
                                     : heap_tensor(*set, x, {n, s.c, h, w});
            Tensor out = layer.forward(*set, std::move(input));
            const uint64_t oh = out_len(h, s.kh, s.sh, s.ph, s.dh);
            const uint64_t ow = out_len(w, s.kw, s.sw, s.pw, s.dw);
            // case_index has already moved on, hence the - 1.
            const std::string label = "case " + std::to_string(case_index - 1);
            if (batch < 0) {
              ASSERT_EQ(out.rank, 3u) << label;
              EXPECT_EQ(out.shape, zirvo::tensor::shape::Shape::place({s.o, oh, ow})) << label;
            } else {
              ASSERT_EQ(out.rank, 4u) << label;
              EXPECT_EQ(out.shape, zirvo::tensor::shape::Shape::place({n, s.o, oh, ow})) << label;
            }
            const Reference ref = reference(s, x, n, h, w, wv, bv);
            zirvo_test::expect_near_reference(zirvo_test::values_of(out), ref.value, ref.scale,
                                              label.c_str());
            // The output is the one block expected to remain, so an input or a working matrix left
            // behind by forward is caught here. This has to come before the release, while out
            // still holds its block.
            zirvo_test::expect_arenas_hold_only(*set, {&out});
            out.release();
          }
}

// Height gives (5 + 2 - 2 - 1) / 2 + 1 = 3 and width (7 + 2 - 2 - 1) / 2 + 1 = 4. The same sizes
// are asked of output_size, so the prediction and the real result cannot drift apart.
TEST(Conv2d, OutputSizeWithStridePaddingAndDilation) {
  const std::vector<float> wv(2 * 9, 1.0f);
  const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {2, 9});
  const Conv2d layer{weight, 1,      2,      1,       {1, 1},
                     {1, 1}, {2, 2}, {3, 3}, nullptr, Conv2dMode::Standard};
  auto set = layer_arenas();
  Tensor out = layer.forward(*set, heap_tensor(*set, std::vector<float>(35, 1.0f), {1, 5, 7}));
  EXPECT_EQ(out.shape, zirvo::tensor::shape::Shape::place({2, 3, 4}));
  EXPECT_EQ(layer.output_size(5, 7), (std::array<uint64_t, 2>{3, 4}));
  // Corner output (0, 0) sees the 2 x 2 inner corner of the all-ones input.
  EXPECT_EQ(out.data[0], 4.0f);
}

// The path each configuration takes. The direct depthwise kernels need no stack memory at all,
// while every column-matrix path builds its matrix in the stack arena, so the stack's peak
// shows which kind of path really ran.
TEST(Conv2d, EachConfigurationTakesItsPath) {
  // d is the dilation of both axes. path is the expected choice, which is compared with
  // conv2d_path and then, through the stack's peak, with what forward did.
  struct Case {
    Conv2dMode mode;
    uint64_t kh, kw, sh, sw, ph, pw, d;
    Conv2dPath path;
  };
  // The depthwise rows mark the borders of the direct kernels: stride does not rule them out, as 3
  // x 3 at stride 3 shows, but padding on a 1 x 1 kernel, dilation 2 on a 3 x 3 one, or another
  // kernel size such as 2 x 5 leads to the per-channel path.
  const Case cases[] = {
      {Conv2dMode::Standard, 1, 1, 1, 1, 0, 0, 1, Conv2dPath::Standard},
      {Conv2dMode::Standard, 1, 1, 2, 2, 0, 0, 1, Conv2dPath::Standard},
      {Conv2dMode::Grouped, 3, 3, 1, 1, 1, 1, 1, Conv2dPath::Grouped},
      {Conv2dMode::Grouped, 1, 1, 1, 1, 0, 0, 1, Conv2dPath::Grouped},
      {Conv2dMode::Grouped, 1, 1, 2, 2, 0, 0, 1, Conv2dPath::Grouped},
      {Conv2dMode::Depthwise, 1, 1, 2, 2, 0, 0, 1, Conv2dPath::Direct1x1},
      {Conv2dMode::Depthwise, 1, 1, 1, 1, 0, 1, 1, Conv2dPath::PerChannel},
      {Conv2dMode::Depthwise, 1, 3, 1, 2, 0, 1, 1, Conv2dPath::Direct1x3},
      {Conv2dMode::Depthwise, 3, 3, 1, 1, 1, 1, 1, Conv2dPath::Direct3x3},
      {Conv2dMode::Depthwise, 3, 3, 3, 3, 2, 2, 1, Conv2dPath::Direct3x3},
      {Conv2dMode::Depthwise, 3, 3, 1, 1, 2, 2, 2, Conv2dPath::PerChannel},
      {Conv2dMode::Depthwise, 2, 5, 1, 1, 0, 0, 1, Conv2dPath::PerChannel},
  };
  for (const Case& c : cases) {
    // Two groups over two channels leave one input channel per group, so a grouped weight row is
    // as long as a depthwise one, kh * kw.
    const uint64_t channels = 2, groups = c.mode == Conv2dMode::Grouped ? 2 : 1;
    const uint64_t inner = c.mode == Conv2dMode::Standard ? channels * c.kh * c.kw : c.kh * c.kw;
    const auto wv = zirvo_test::random_values(channels * inner, 7);
    const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {channels, inner});
    const Conv2d layer{weight,     channels,     channels,     groups,  {c.ph, c.pw},
                       {c.d, c.d}, {c.sh, c.sw}, {c.kh, c.kw}, nullptr, c.mode};
    EXPECT_EQ(zirvo::layers::conv2d::conv2d_path(layer), c.path);
    auto set = layer_arenas();
    Tensor out = layer.forward(
        *set, heap_tensor(*set, zirvo_test::random_values(2 * 6 * 8, 3), {channels, 6, 8}));
    const bool direct = c.path == Conv2dPath::Direct1x1 || c.path == Conv2dPath::Direct1x3 ||
                        c.path == Conv2dPath::Direct3x3;
    // A standard or grouped unpadded 1x1 kernel at unit stride multiplies the input itself (a
    // group's product goes straight into the result): no columns.
    const bool input_is_columns = c.mode != Conv2dMode::Depthwise && c.kh == 1 && c.kw == 1 &&
                                  c.sh == 1 && c.sw == 1 && c.ph == 0 && c.pw == 0 && c.d == 1;
    // The comparison works in both directions: a direct path that touches the stack fails, and so
    // does a column path that leaves it untouched. A standard 1 x 1 kernel at stride 2, for
    // instance, still has to build columns, so its peak must not be 0.
    EXPECT_EQ(set->stack.peak == 0, direct || input_is_columns) << int(c.path);
    out.release();
  }
}

// A batch of one sample has to come back as rank 4 with its leading 1 and with contiguous strides,
// and no second block may stay behind in the arenas. Each output is 0.5 * 1 + 0.5 * 1 = 1.
TEST(Conv2d, SingleSampleKeepsTheKernelsHeapBlock) {
  const std::vector<float> wv(4 * 2, 0.5f);
  const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {4, 2});
  const Conv2d layer{weight, 2,      4,      1,       {0, 0},
                     {1, 1}, {1, 1}, {1, 1}, nullptr, Conv2dMode::Standard};
  auto set = layer_arenas();
  Tensor out =
      layer.forward(*set, heap_tensor(*set, std::vector<float>(2 * 3 * 3, 1.0f), {1, 2, 3, 3}));
  EXPECT_EQ(out.shape, zirvo::tensor::shape::Shape::place({1, 4, 3, 3}));
  EXPECT_EQ(out.strides, zirvo::tensor::strides::Strides::contiguous(out.shape));
  zirvo_test::expect_arenas_hold_only(*set, {&out});
  EXPECT_EQ(out.data[0], 1.0f);
}

// Sample 1 of this input would start inside the tensor but end outside it: the check covers
// the sample's own offset, not only the span of one sample from the input's start.
TEST(Conv2dDeathTest, SampleBeyondTheInputStops) {
  const std::vector<float> wv(1, 1.0f), xv(6, 1.0f);
  const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {1, 1});
  const Conv2d layer{weight, 1,      1,      1,       {0, 0},
                     {1, 1}, {1, 1}, {1, 1}, nullptr, Conv2dMode::Standard};
  // The shape claims 2 * 4 = 8 values while the tensor has 6. Sample 0 covers offsets 0 to 3, and
  // sample 1 covers 4 to 7, so its last offset is the 7 named in the message.
  const auto s = zirvo::tensor::shape::Shape::place({2, 1, 2, 2});
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        layer.forward(*set, Tensor::borrowed(xv.data(), 6, 4, s,
                                             zirvo::tensor::strides::Strides::contiguous(s)));
      },
      "index 7 is past the end of 6 elements");
}

// Each stop is provoked by one wrong property on top of a valid 3 x 3 layer, so the message can be
// tied to that property.
TEST(Conv2dDeathTest, FixedMessages) {
  const std::vector<float> wv(9, 1.0f), xv(64, 1.0f);
  const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {1, 9});
  const Conv2d layer{weight, 1,      1,      1,       {0, 0},
                     {1, 1}, {1, 1}, {3, 3}, nullptr, Conv2dMode::Standard};
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        layer.forward(*set, Tensor::borrowed_contiguous(xv.data(), {8, 8}));
      },
      "Conv2D only works for 3D and 4D inputs");
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        layer.forward(*set, Tensor::borrowed_contiguous(xv.data(), {64}));
      },
      "Conv2D only works for 3D and 4D inputs");
  // Input 2 x 8 under a 3 x 3 kernel without padding: the unsigned size formula would wrap.
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        layer.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 2, 8}));
      },
      "Conv2D kernel does not fit the padded input");
  // Editing a copy after construction leaves the valid layer untouched for the later cases and
  // hands the bad value straight to forward.
  Conv2d zero_stride = layer;
  // Only the width stride is zero. The 8 x 8 input fits the kernel, so the fit check passes and
  // the division by the stride is reached.
  zero_stride.stride = {1, 0};
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        zero_stride.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 8, 8}));
      },
      "attempt to divide by zero");
  Conv2d zero_groups = layer;
  zero_groups.mode = Conv2dMode::Grouped;
  zero_groups.groups = 0;
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        zero_groups.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 8, 8}));
      },
      "attempt to divide by zero");
  Conv2d depthwise = layer;
  depthwise.mode = Conv2dMode::Depthwise;
  // The layer was built for 1 input channel, but the tensor brings 0, and it is the tensor's count
  // that the output channels are divided by.
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        depthwise.forward(*set, Tensor::borrowed_contiguous(xv.data(), {0, 8, 8}));
      },
      "attempt to divide by zero");
  Conv2d unknown = layer;
  unknown.mode = static_cast<Conv2dMode>(3);
  // The same bad mode is refused twice: check_shapes returns a description the caller can handle,
  // while forward stops the process.
  EXPECT_TRUE(unknown.check_shapes().has_value());
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        unknown.forward(*set, Tensor::borrowed_contiguous(xv.data(), {1, 8, 8}));
      },
      "Conv2D mode is not one of standard, grouped and depthwise");
}

// A builder refuses weights that do not fit the layer's sizes before anything runs.
TEST(Conv2d, ShapeCheckRefusesInconsistentWeights) {
  // rows and columns are the weight's dimensions, stride applies to both axes, and fits is the
  // expected verdict.
  struct Case {
    const char* what;
    Conv2dMode mode;
    uint64_t c, o, groups, rows, columns, stride;
    bool fits;
  };
  // The kernel is 3 x 3 throughout, so a row needs 9 values per input channel it sees: 2 * 9 = 18
  // for the standard layer, 4 / 2 * 9 = 18 for the grouped one and 9 for depthwise.
  const Case cases[] = {
      {"standard fits", Conv2dMode::Standard, 2, 4, 1, 4, 18, 1, true},
      {"too few rows", Conv2dMode::Standard, 2, 4, 1, 3, 18, 1, false},
      {"wrong inner width", Conv2dMode::Standard, 2, 4, 1, 4, 9, 1, false},
      {"grouped fits", Conv2dMode::Grouped, 4, 6, 2, 6, 18, 1, true},
      {"groups do not divide inputs", Conv2dMode::Grouped, 3, 6, 2, 6, 9, 1, false},
      {"zero groups", Conv2dMode::Grouped, 4, 6, 0, 6, 18, 1, false},
      {"depthwise fits", Conv2dMode::Depthwise, 2, 4, 1, 4, 9, 1, true},
      {"depthwise fewer outputs than inputs", Conv2dMode::Depthwise, 4, 2, 1, 2, 9, 1, false},
      {"depthwise remainder", Conv2dMode::Depthwise, 2, 3, 1, 3, 9, 1, false},
      {"depthwise short weight", Conv2dMode::Depthwise, 2, 4, 1, 3, 9, 1, false},
      {"zero stride", Conv2dMode::Standard, 2, 4, 1, 4, 18, 0, false},
  };
  for (const Case& c : cases) {
    const std::vector<float> wv(c.rows * c.columns, 1.0f);
    const Tensor weight = Tensor::borrowed_contiguous(wv.data(), {c.rows, c.columns});
    // The kernel size matters for the depthwise rows: with 3 x 3 the record can be built from 4
    // inputs and 2 outputs, and check_shapes gives the verdict. With a 2 x 5 kernel the same
    // counts already stop in the constructor, as the test after this one shows.
    const Conv2d layer{weight, c.c,     c.o,   c.groups, {1, 1}, {1, 1}, {c.stride, c.stride},
                       {3, 3}, nullptr, c.mode};
    EXPECT_EQ(!layer.check_shapes().has_value(), c.fits) << c.what;
  }
  // A weight whose strides reach past its values.
  const std::vector<float> wv(10, 1.0f);
  // Two rows of 9 need 18 values and the vector has 10, so row 1, which covers offsets 9 to 17,
  // runs past the end.
  const auto ws = zirvo::tensor::shape::Shape::place({2, 9});
  const Tensor weight =
      Tensor::borrowed(wv.data(), 10, 2, ws, zirvo::tensor::strides::Strides::contiguous(ws));
  const Conv2d layer{weight, 1,      2,      1,       {0, 0},
                     {1, 1}, {1, 1}, {3, 3}, nullptr, Conv2dMode::Standard};
  EXPECT_TRUE(layer.check_shapes().has_value());
  // Three kernel rows do not fit into 2 input rows without padding. output_size answers with an
  // empty optional, where forward stops with a message.
  EXPECT_EQ(layer.output_size(2, 8), std::nullopt);
}

// Settings under which some output channels would never be written stop when the record is
// built, and again in the forward pass when the record was changed afterwards or the input's
// channel count makes them so.
TEST(Conv2dDeathTest, SettingsThatLeaveOutputsUnwrittenAreRefused) {
  const std::vector<float> wv(64, 1.0f), xv(4 * 36, 1.0f);
  // Five rows of 2 suit 5 outputs that each see 4 / 2 = 2 inputs through a 1 x 1 kernel, so the
  // weight agrees with the layer and only the group rule is broken.
  const Tensor grouped_w = Tensor::borrowed_contiguous(wv.data(), {5, 2});
  const Tensor depthwise_w = Tensor::borrowed_contiguous(wv.data(), {2, 10});
  const Tensor remainder_w = Tensor::borrowed_contiguous(wv.data(), {3, 10});
  // Each group would get 5 / 2 = 2 outputs, so the two groups write channels 0 to 3 and channel 4
  // is left over.
  EXPECT_FATAL(
      Conv2d(grouped_w, 4, 5, 2, {0, 0}, {1, 1}, {1, 1}, {1, 1}, nullptr, Conv2dMode::Grouped),
      "Conv2D grouped layer: 5 output channels are not a multiple of 2 groups");
  // A 2 x 5 kernel runs on the per-channel path.
  EXPECT_FATAL(
      Conv2d(depthwise_w, 4, 2, 1, {0, 0}, {1, 1}, {1, 1}, {2, 5}, nullptr, Conv2dMode::Depthwise),
      "Conv2D depthwise layer: 2 output channels are not a positive multiple of 4 "
      "input channels");
  // Here 3 / 2 = 1 output per input covers two channels and leaves the third. In the case above, 2
  // / 4 = 0 would leave them all.
  EXPECT_FATAL(
      Conv2d(remainder_w, 2, 3, 1, {0, 0}, {1, 1}, {1, 1}, {2, 5}, nullptr, Conv2dMode::Depthwise),
      "Conv2D depthwise layer: 3 output channels are not a positive multiple of 2 "
      "input channels");

  // Built valid, then changed.
  Conv2d grouped{grouped_w, 4, 4, 2, {0, 0}, {1, 1}, {1, 1}, {1, 1}, nullptr, Conv2dMode::Grouped};
  // The weight already has 5 rows, so after this change the remainder of 5 outputs over 2 groups
  // is the only thing wrong.
  grouped.out_channels = 5;
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        grouped.forward(*set, Tensor::borrowed_contiguous(xv.data(), {4, 6, 6}));
      },
      "Conv2D grouped layer: 5 output channels are not a multiple of 2 groups");
  // Built for 2 input channels, given 4: the input decides.
  const Conv2d depthwise{depthwise_w, 2,      2,      1,       {0, 0},
                         {1, 1},      {1, 1}, {2, 5}, nullptr, Conv2dMode::Depthwise};
  // The record's own 2 inputs and 2 outputs are consistent. It is the 4 channels of the tensor
  // that bring the outputs per input down to 2 / 4 = 0.
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        depthwise.forward(*set, Tensor::borrowed_contiguous(xv.data(), {4, 6, 6}));
      },
      "Conv2D depthwise layer: 2 output channels are not a positive multiple of 4 input "
      "channels");
}

// Column offsets are computed without wrapping and each one is checked: a row stride chosen so
// that row 1 starts at 2^64 - 1 (one element before the input) has its first column refused,
// although its last column wraps back to offset 0.
TEST(Conv2dDeathTest, Im2colRefusesAWrappedRowOffset) {
  const std::vector<float> xv(3, 1.0f);
  constexpr uint64_t kWrap = 0x5555555555555555u;  // 3 * kWrap = 2^64 - 1
  using namespace zirvo::layers::conv2d;
  // The input is a single row of 3 values, so output row 1 starts at 1 * kWrap * 3.
  const Conv2dGeometry wrapped{KernelExtent{1, 2}, ConvStride{kWrap, 1}, ConvPadding{0, 0},
                               ConvDilation{1, 1}, OutputExtent{2, 2}};
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        im2col(*set, Tensor::borrowed_contiguous(xv.data(), {1, 1, 3}), wrapped).release();
      },
      "index 18446744073709551615 is past the end of 3 elements");
  // The 1x3 path as well.
  const Conv2dGeometry wrapped_1x3{KernelExtent{1, 3}, ConvStride{kWrap, 1}, ConvPadding{0, 0},
                                   ConvDilation{1, 1}, OutputExtent{2, 2}};
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        im2col(*set, Tensor::borrowed_contiguous(xv.data(), {1, 1, 3}), wrapped_1x3).release();
      },
      "index 18446744073709551615 is past the end of 3 elements");
  // A row that starts inside and leaves part-way (offsets 0, 2, 4, 6, 8 of 5 values) stops at
  // its first offset outside, not its last.
  const Conv2dGeometry leaving{KernelExtent{1, 2}, ConvStride{1, 2}, ConvPadding{0, 0},
                               ConvDilation{1, 1}, OutputExtent{1, 5}};
  const std::vector<float> five(5, 1.0f);
  // The reported index also fixes the walking order. The second tap would reach offset 5 in column
  // 2, before column 3 asks for 6, so the stop at 6 shows that the first tap is gathered across
  // all columns before the second begins.
  EXPECT_FATAL(
      {
        auto set = layer_arenas();
        im2col(*set, Tensor::borrowed_contiguous(five.data(), {1, 1, 5}), leaving).release();
      },
      "index 6 is past the end of 5 elements");
  // The same geometry with an in-range stride gathers the expected columns.
  auto set = layer_arenas();
  const std::vector<float> seq = {1.0f, 2.0f, 3.0f};
  const Conv2dGeometry plain{KernelExtent{1, 2}, ConvStride{1, 1}, ConvPadding{0, 0},
                             ConvDilation{1, 1}, OutputExtent{1, 2}};
  // Two windows of two taps slide over 1, 2, 3 and give (1, 2) and (2, 3), four values in total.
  // The length is asserted first because the next line reads four values through the raw pointer.
  Tensor cols = im2col(*set, Tensor::borrowed_contiguous(seq.data(), {1, 1, 3}), plain);
  ASSERT_EQ(cols.len, 4u);
  EXPECT_EQ(std::vector<float>(cols.data, cols.data + 4), (std::vector<float>{1, 2, 2, 3}));
  cols.release();
}

}  // namespace
