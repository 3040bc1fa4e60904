/*
 * Runs the small depthwise kernels at each level the machine supports and holds them to two
 * standards: the exact float result of an emulated rounding sequence, and closeness to a
 * double-precision evaluation of the definition. A Geometry supplies the sizes, from which input
 * and weights are drawn once and shared by the emulation, the reference and the kernels. Further
 * tests cover outputs the weight does not reach, the entry point without a level, reads past the
 * end of a row, and the messages for inconsistent sizes.
 */
#include "zirvo/src/layers/depthwise.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <ostream>
#include <vector>

#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/tests/kernel_test_util.h"

namespace {

using zirvo::layers::conv2d::DepthwiseArgs;
using zirvo_test::runnable_levels;
using zirvo_test::same_value;

// Outputs start out as NaN, so an element that a kernel forgets to write fails the comparison
// instead of passing as a plausible number.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// mult is the number of outputs per input channel, so there are c * mult output channels. The
// kernel sizes are signed because they take part in index arithmetic that can go below zero.
struct Geometry {
  int kh, kw;
  uint64_t c, mult, h, w, stride_h, stride_w, pad_h, pad_w;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe the
// parameter; without it a failing case would be shown as raw bytes.
void PrintTo(const Geometry& g, std::ostream* os) {
  *os << g.kh << "x" << g.kw << " C" << g.c << " M" << g.mult << " " << g.h << "x" << g.w
      << " stride " << g.stride_h << "," << g.stride_w << " pad " << g.pad_h << "," << g.pad_w;
}

// There is no dilation here, and the padded input must be at least k long or the unsigned
// difference wraps. For 40 columns, padding 1, 3 taps and stride 2 it gives 39 / 2 + 1 = 20.
uint64_t out_size(uint64_t in, uint64_t pad, uint64_t k, uint64_t stride) {
  return (in + 2 * pad - k) / stride + 1;
}

// A size other than these three calls nothing, so the output keeps its NaN fill and the comparison
// fails.
void run_at(uint8_t level, int kh, int kw, const DepthwiseArgs& a) {
  using namespace zirvo::layers::conv2d;
  if (kh == 1 && kw == 1) depthwise_1x1_at(level, a);
  if (kh == 1 && kw == 3) depthwise_1x3_at(level, a);
  if (kh == 3 && kw == 3) depthwise_3x3_at(level, a);
}

// The direct definition in double precision: zero padding, any stride, multiplier M.
std::vector<double> reference(const Geometry& g, const std::vector<float>& in,
                              const std::vector<float>& wt, uint64_t oh, uint64_t ow) {
  const uint64_t o = g.c * g.mult;
  std::vector<double> out(o * oh * ow, 0.0);
  for (uint64_t oc = 0; oc < o; ++oc) {
    // With a multiplier of 2, outputs 0 and 1 read input 0 and outputs 2 and 3 read input 1.
    const uint64_t ic = oc / g.mult;
    for (uint64_t oy = 0; oy < oh; ++oy)
      for (uint64_t ox = 0; ox < ow; ++ox) {
        double s = 0.0;
        for (int ky = 0; ky < g.kh; ++ky)
          for (int kx = 0; kx < g.kw; ++kx) {
            const int64_t iy = int64_t(oy * g.stride_h) - int64_t(g.pad_h) + ky;
            const int64_t ix = int64_t(ox * g.stride_w) - int64_t(g.pad_w) + kx;
            if (iy < 0 || ix < 0 || iy >= int64_t(g.h) || ix >= int64_t(g.w)) continue;
            // Both factors are widened before the multiplication, so the product of two floats is
            // exact and only the additions round.
            s += double(wt[oc * g.kh * g.kw + ky * g.kw + kx]) *
                 double(in[(ic * g.h + iy) * g.w + ix]);
          }
        out[(oc * oh + oy) * ow + ox] = s;
      }
  }
  return out;
}

// The kernel's rounding sequence, emulated one value at a time: columns of whole 4-column
// blocks accumulate tap by tap (fused or product-then-sum), all other columns sum their valid
// taps first. The wide blocks of levels 2 and 3 cover the same columns as 4-column blocks.
std::vector<float> emulate(const Geometry& g, const std::vector<float>& in,
                           const std::vector<float>& wt, uint64_t oh, uint64_t ow, bool fused) {
  const uint64_t o = g.c * g.mult;
  // Signed copies, because ox * sw - pw is negative at the left border and would wrap in the
  // unsigned types of Geometry.
  const int64_t W = g.w, sw = g.stride_w, pw = g.pad_w, KW = g.kw;
  std::vector<float> out(o * oh * ow, kNaN);
  for (uint64_t oc = 0; oc < o; ++oc) {
    const float* plane = in.data() + (oc / g.mult) * g.h * g.w;
    for (uint64_t oy = 0; oy < oh; ++oy) {
      float* row = out.data() + (oc * oh + oy) * ow;
      // Tells whether a kernel row has contributed to this output row yet. The first one to land
      // inside the plane stores its result and later ones add to it, so the NaN fill never enters
      // a sum.
      bool used = false;
      for (int ky = 0; ky < g.kh; ++ky) {
        const int64_t iy = int64_t(oy * g.stride_h) - int64_t(g.pad_h) + ky;
        if (iy < 0 || iy >= int64_t(g.h)) continue;
        const float* x = plane + iy * W;
        const float* w = wt.data() + oc * g.kh * g.kw + ky * g.kw;
        const bool first = !used;
        used = true;
        // The order of additions is part of the expected result: the taps of this kernel row are
        // summed on their own, and only then is the earlier value of the output added. Starting
        // from row[ox] could round differently.
        auto scalar = [&](int64_t ox) {
          float s = 0.0f;
          for (int64_t k = 0; k < KW; ++k) {
            const int64_t ix = ox * sw - pw + k;
            if (ix >= 0 && ix < W) s = s + w[k] * x[ix];
          }
          row[ox] = first ? s : s + row[ox];
        };
        int64_t ox = 0;
        // Columns whose first tap lies left of the input go one at a time; with padding 1 and
        // stride 1 that is column 0 alone.
        for (; ox < int64_t(ow) && ox * sw < pw; ++ox) scalar(ox);
        if (sw == 1 || sw == 2) {
          // A block needs 4 * sw + KW - 1 input values from its first tap on. With W = 45, 3 taps,
          // stride 1 and padding 1, blocks start at columns 1, 5 and so on up to 37, and columns
          // 41 to 44 are left to the scalar loop. At stride 2 the span includes one value beyond
          // the last tap used.
          while (ox + 4 <= int64_t(ow) && ox * sw - pw + 4 * sw + KW - 1 <= W) {
            for (int64_t j = ox; j < ox + 4; ++j) {
              float acc = first ? 0.0f : row[j];
              for (int64_t k = 0; k < KW; ++k) {
                const float xv = x[j * sw - pw + k];
                // The fused form rounds once per tap, the other once for the product and again for
                // the sum. A single tap added to 0 gives the same value either way.
                acc = fused ? std::fma(w[k], xv, acc) : acc + w[k] * xv;
              }
              row[j] = acc;
            }
            ox += 4;
          }
        }
        for (; ox < int64_t(ow); ++ox) scalar(ox);
      }
      // No kernel row met the input, so the whole output row is padding. A 1 x 3 kernel over 3
      // rows with vertical padding 1 has 5 output rows, and the first and last end up here.
      if (!used)
        for (uint64_t ox = 0; ox < ow; ++ox) row[ox] = 0.0f;
    }
  }
  return out;
}

class DepthwiseGeometry : public testing::TestWithParam<Geometry> {};

TEST_P(DepthwiseGeometry, EveryLevelMatchesItsRoundingSequenceAndTheDefinition) {
  const Geometry g = GetParam();
  const uint64_t oh = out_size(g.h, g.pad_h, g.kh, g.stride_h);
  const uint64_t ow = out_size(g.w, g.pad_w, g.kw, g.stride_w);
  const uint64_t o = g.c * g.mult;
  const auto in = zirvo_test::random_values(g.c * g.h * g.w, 11);
  const auto wt = zirvo_test::random_values(o * g.kh * g.kw, 12);
  const auto ref = reference(g, in, wt, oh, ow);
  const auto plain = emulate(g, in, wt, oh, ow, false);
  const auto fused = emulate(g, in, wt, oh, ow, true);
  // Where vector blocks run with more than one tap, the two rounding sequences must differ
  // somewhere, or comparing against them would not tell the levels apart.
  size_t differ = 0;
  // Counts the elements where fusing changes the result, as a check on the test data itself.
  for (size_t i = 0; i < plain.size(); ++i) differ += same_value(plain[i], fused[i]) ? 0 : 1;
  // A 3-tap block spans 4 * stride_w + 2 inputs, so a narrower plane such as the 4 x 4 case never
  // enters the block loop and its two sequences have no reason to differ.
  const bool blocks = (g.stride_w == 1 || g.stride_w == 2) && g.w >= 4 * g.stride_w + 2;
  if (g.kw == 3 && blocks) {
    EXPECT_GT(differ, 0u);
  }
  if (g.kh == 1 && g.kw == 1) {
    EXPECT_EQ(differ, 0u);
  }

  for (uint8_t level : runnable_levels()) {
    SCOPED_TRACE(testing::Message() << "level " << int(level));
    std::vector<float> out(o * oh * ow, kNaN);
    const DepthwiseArgs a{.input = {in.data(), in.size()},
                          .weight = {wt.data(), wt.size()},
                          .output = {out.data(), out.size()},
                          .in = {g.c, g.h, g.w},
                          .out = {o, oh, ow},
                          .stride = {g.stride_h, g.stride_w},
                          .padding = {g.pad_h, g.pad_w}};
    run_at(level, g.kh, g.kw, a);
    // Levels 2 and 3 are held to the fused sequence and the other levels to product-then-sum, so a
    // kernel that switches between the two forms needs a change here as well.
    const auto& expected = (level == 2 || level == 3) ? fused : plain;
    for (size_t i = 0; i < out.size(); ++i) {
      ASSERT_TRUE(same_value(out[i], expected[i]))
          << "element " << i << ": " << out[i] << " vs " << expected[i];
      // The emulation follows the kernel's own structure and could share a mistake with it; the
      // independent reference guards against that.
      ASSERT_NEAR(out[i], ref[i], 1e-5) << "element " << i;
    }
    if (g.kh == 1 && g.kw == 1) {
      // One product per value: every level gives the plain result.
      for (size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(same_value(out[i], plain[i]));
    }
  }
}

// The numbers are kernel, channels, multiplier, plane, stride and padding. The row with stride 1,
// 3 and padding 0, 1 on 37 columns, for example, has (37 + 2 - 3) / 3 + 1 = 13 output columns.
INSTANTIATE_TEST_SUITE_P(
    Shapes, DepthwiseGeometry,
    testing::Values(
        // 3x3 with padding on a 4 x 4 plane: border outputs sum only their valid taps.
        Geometry{3, 3, 2, 1, 4, 4, 1, 1, 1, 1},
        Geometry{3, 3, 3, 1, 7, 45, 1, 1, 1, 1},  // 45 columns: wide, 4-wide and scalar
        Geometry{3, 3, 2, 2, 5, 40, 2, 2, 1, 1},  // stride 2 with multiplier 2
        Geometry{3, 3, 2, 1, 5, 37, 1, 3, 0, 1},  // stride 3: scalar path only
        Geometry{1, 3, 4, 1, 3, 96, 1, 1, 1, 1},  // padding_h 1: the padded rows are zero
        Geometry{1, 3, 2, 1, 2, 96, 1, 2, 0, 1},  // stride_w 2 reaching the row end
        Geometry{1, 3, 2, 1, 2, 35, 1, 2, 0, 0},
        Geometry{1, 3, 2, 2, 1, 21, 1, 1, 0, 3},  // padding wider than a tap
        Geometry{1, 1, 3, 1, 2, 50, 1, 1, 0, 0}, Geometry{1, 1, 3, 2, 2, 51, 2, 2, 0, 0},
        Geometry{1, 1, 2, 1, 3, 9, 1, 3, 0, 0}));

TEST(Depthwise, OnlyChannelsTheWeightCoversAreWritten) {
  // O = 4 but the weight holds 2 * 9 values: channels 2 and 3 stay untouched.
  const auto in = zirvo_test::random_values(4 * 16, 3);
  const auto wt = zirvo_test::random_values(2 * 9, 4);
  for (uint8_t level : runnable_levels()) {
    std::vector<float> out(4 * 16, kNaN);
    const DepthwiseArgs a{.input = {in.data(), in.size()},
                          .weight = {wt.data(), wt.size()},
                          .output = {out.data(), out.size()},
                          .in = {4, 4, 4},
                          .out = {4, 4, 4},
                          .stride = {1, 1},
                          .padding = {1, 1}};
    zirvo::layers::conv2d::depthwise_3x3_at(level, a);
    // Two covered channels of 16 values make 32. The equality checks both halves: elements below
    // 32 must have been written, and those from 32 on must still hold the NaN.
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(std::isnan(out[i]), i >= 32) << i;
  }
}

TEST(Depthwise, ProcessLevelIsOneOfTheLevelResults) {
  const auto in = zirvo_test::random_values(2 * 3 * 30, 5);
  const auto wt = zirvo_test::random_values(2 * 3, 6);
  std::vector<float> now(2 * 3 * 30), at(2 * 3 * 30);
  DepthwiseArgs a{.input = {in.data(), in.size()},
                  .weight = {wt.data(), wt.size()},
                  .output = {now.data(), now.size()},
                  .in = {2, 3, 30},
                  .out = {2, 3, 30},
                  .stride = {1, 1},
                  .padding = {0, 1}};
  zirvo::layers::conv2d::depthwise_1x3(a);
  // Only the destination changes, so both calls see identical sizes, input and weights, and any
  // difference comes from the level chosen.
  a.output.data = at.data();
  zirvo::layers::conv2d::depthwise_1x3_at(zirvo::kernels::level_runnable(3) ? 3 : 0, a);
  for (size_t i = 0; i < now.size(); ++i) ASSERT_TRUE(same_value(now[i], at[i]));
}

// An input whose last row ends at a page the process may not read: a load past the row faults.
TEST(Depthwise, NoLoadReadsPastTheInputRow) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // Two adjacent pages are mapped and the second then loses all access, so the first ends at a
  // hard border.
  void* mem = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ASSERT_EQ(mprotect(static_cast<char*>(mem) + page, page, PROT_NONE), 0);
  const auto wt = zirvo_test::random_values(9, 7);
  // The widths mix multiples of 8 with values just above them, so rows end both at and shortly
  // after a round number of elements.
  for (uint64_t w : {9u, 16u, 17u, 33u, 40u, 41u, 96u}) {
    for (uint64_t stride : {1u, 2u}) {
      for (uint64_t pad : {0u, 1u}) {
        // The row is placed so that in[w] would be the first float of the forbidden page. An
        // overread of even one element crashes the process, which is why no result is compared.
        float* in = reinterpret_cast<float*>(static_cast<char*>(mem) + page) - w;  // one row
        for (uint64_t i = 0; i < w; ++i) in[i] = float(i);
        for (uint8_t level : runnable_levels()) {
          const uint64_t ow3 = out_size(w, pad, 3, stride);
          // Three times the 3-tap width leaves room for the 1 x 1 call below, whose output is
          // wider: 9 columns against 7 for w = 9 at stride 1 without padding.
          std::vector<float> out(ow3 * 3);
          // One output plane, so that only this one input plane is read.
          DepthwiseArgs a{.input = {in, w},
                          .weight = {wt.data(), wt.size()},
                          .output = {out.data(), ow3},
                          .in = {1, 1, w},
                          .out = {1, 1, ow3},
                          .stride = {1, stride},
                          .padding = {0, pad}};
          zirvo::layers::conv2d::depthwise_1x3_at(level, a);
          a.padding.h = 1;  // the 3x3 kernel over one row: only its middle kernel row is used
          zirvo::layers::conv2d::depthwise_3x3_at(level, a);
          // The same record is reused, so the padding has to be cleared and the output width and
          // count enlarged together before the 1 x 1 kernel sees them.
          a.padding = {0, 0};
          a.out.width = a.output.count = out_size(w, 0, 1, stride);
          zirvo::layers::conv2d::depthwise_1x1_at(level, a);
        }
      }
    }
  }
  munmap(mem, 2 * page);
}

TEST(DepthwiseDeath, InconsistentSizesStopWithAMessage) {
  std::vector<float> in(16), wt(9), out(16);
  // A consistent record from which each case starts afresh, so only the field it changes can cause
  // the stop.
  const DepthwiseArgs ok{.input = {in.data(), in.size()},
                         .weight = {wt.data(), wt.size()},
                         .output = {out.data(), out.size()},
                         .in = {1, 4, 4},
                         .out = {1, 4, 4},
                         .stride = {1, 1},
                         .padding = {1, 1}};
  DepthwiseArgs a = ok;
  a.in.channels = 0;
  EXPECT_FATAL(zirvo::layers::conv2d::depthwise_3x3(a), "attempt to divide by zero");
  a = ok;
  a.out.width = 0;
  EXPECT_FATAL(zirvo::layers::conv2d::depthwise_3x3(a), "empty plane size");
  a = ok;
  // One output over two inputs gives a multiplier of 1 / 2 = 0, and it is the division by that
  // multiplier that stops.
  a.in.channels = 2;  // O < C
  EXPECT_FATAL(zirvo::layers::conv2d::depthwise_3x3(a), "attempt to divide by zero");
  a = ok;
  a.input.count = 15;  // the plane does not fit the input
  EXPECT_FATAL(zirvo::layers::conv2d::depthwise_3x3(a),
               "depthwise convolution input plane out of range");
  a = ok;
  // The shift is done on a 64-bit value because shifting a plain int by 40 is undefined.
  a.stride.w = uint64_t{1} << 40;
  EXPECT_FATAL(zirvo::layers::conv2d::depthwise_3x3(a), "depthwise convolution sizes out of range");
}

}  // namespace
