/*
 * Checks the matrix product over many memory layouts, the banded variant against the plain one,
 * and the fatal stops for operands that do not fit. make builds an operand of a chosen form with
 * its own buffer, and at reads it back through the strides, so one pair of loops can verify every
 * layout. The plain product is compared with a double-precision sum, and the banded one with the
 * plain result.
 */
#include "zirvo/src/tensor/matmul/matmul.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/cpp/alloc_counter.h"
#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/tests/kernel_test_util.h"

namespace {

using zirvo::tensor::Tensor;
using zirvo::tensor::ops::matmul::matmul;
namespace shape = zirvo::tensor::shape;
namespace strides = zirvo::tensor::strides;

// Fills destinations so that an element which is read or left unwritten spoils the comparison.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A rows x cols matrix inside its own buffer, as a tensor of the given rank (leading extents
// 1), with element (i, j) at i * rs + j * cs.
struct Operand {
  std::vector<float> buf;
  Tensor t;
  // Stride slots are aligned to the right, so the row stride is in slot 2 at rank 2 and in slot 0
  // at rank 4. The offset is signed, as strides are.
  float at(uint64_t i, uint64_t j) const {
    const uint64_t f = 4 - t.rank;
    return t.data[int64_t(i) * t.strides[f] + int64_t(j) * t.strides[f + 1]];
  }
};

// The numeric values show up in the trace messages: "forms 140" means a column-major left operand,
// a zero-row-stride right operand and a row-major output.
enum class Form { RowMajor, ColMajor, TransposedView, Padded, ZeroRowStride, Rank4 };

// The returned tensor points into the operand's own buffer. Moving the vector keeps that address
// valid, whereas copying it would leave the tensor on the old buffer.
Operand make(Form form, uint64_t rows, uint64_t cols, uint32_t seed, float fill) {
  Operand o;
  int64_t rs = int64_t(cols), cs = 1;
  uint64_t rank = 2;
  switch (form) {
    case Form::RowMajor: break;
    case Form::ColMajor:
    case Form::TransposedView:
      rs = 1, cs = int64_t(rows);
      break;  // the transpose of a row-major cols x rows
    case Form::Padded: rs = int64_t(cols) + 3; break;
    case Form::ZeroRowStride: rs = 0; break;
    case Form::Rank4: rank = 4; break;
  }
  // The length is the offset of the last element plus one: a padded 3 x 4 has row stride 7, giving
  // 2 * 7 + 3 + 1 = 18. Empty shapes are handled apart because rows - 1 would wrap around. With a
  // zero row stride the length is just cols.
  const uint64_t len = (rows == 0 || cols == 0)
                           ? 0
                           : uint64_t((rows - 1) * uint64_t(rs) + (cols - 1) * uint64_t(cs) + 1);
  // The 7 extra elements lie past the tensor's length and keep the fill value. They also keep the
  // buffer from being empty when len is 0.
  o.buf.assign(len + 7, fill);
  shape::Shape sh = shape::Shape::place({rows, cols});
  strides::Strides st{{int64_t(len), int64_t(len), rs, cs}};
  // At rank 4 the matrix sits in the first two dimensions and the last two have extent 1, so its
  // strides move to the front slots.
  if (rank == 4) {
    sh = shape::Shape::place({rows, cols, 1, 1});
    st = strides::Strides{{rs, cs, 1, 1}};
  }
  o.t = Tensor::borrowed(o.buf.data(), len, rank, sh, st);
  const auto v = zirvo_test::random_values(rows * cols, seed);
  // With a zero row stride all rows share the same storage, so each row writes the values of row
  // 0; otherwise later rows would overwrite earlier ones with other numbers.
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j)
      o.buf[i * uint64_t(rs) + j * uint64_t(cs)] =
          v[(form == Form::ZeroRowStride ? 0 : i) * cols + j];
  return o;
}

// Outputs leave out the zero row stride, because rows sharing storage cannot hold different
// results.
TEST(Matmul, AgainstADoubleReferenceForEveryOperandForm) {
  const Form forms[] = {Form::RowMajor, Form::ColMajor,      Form::TransposedView,
                        Form::Padded,   Form::ZeroRowStride, Form::Rank4};
  struct Size {
    uint64_t m, k, n;
  };
  // A zero inner size must still write the output: the empty sum is 0, so every NaN has to be
  // replaced. A zero m or n leaves no elements to compare.
  const Size sizes[] = {{0, 3, 4},   {2, 0, 3}, {3, 4, 0},   {1, 1, 1},
                        {1, 64, 33}, {5, 7, 1}, {9, 17, 23}, {130, 200, 190}};
  uint32_t seed = 1;
  for (const Size& s : sizes)
    for (Form fa : forms)
      for (Form fb : forms)
        for (Form fo : {Form::RowMajor, Form::ColMajor, Form::Padded, Form::Rank4}) {
          // The large product (served by the library) with the common layouts only.
          const bool common = (fa == Form::RowMajor || fa == Form::TransposedView) &&
                              (fb == Form::RowMajor || fb == Form::TransposedView) &&
                              (fo == Form::RowMajor || fo == Form::ColMajor);
          // Only 130 x 200 x 190, with 4,940,000 steps, passes the limit; the next largest, 9 x 17
          // x 23, has 3,519. It runs with 2 * 2 * 2 = 8 layouts and not 144.
          if (s.m * s.n * s.k > 100000 && !common) continue;
          SCOPED_TRACE(testing::Message() << s.m << "x" << s.k << "x" << s.n << " forms " << int(fa)
                                          << int(fb) << int(fo));
          Operand a = make(fa, s.m, s.k, seed++, 0.0f);
          Operand b = make(fb, s.k, s.n, seed++, 0.0f);
          // make writes random values over its fill, so the elements themselves have to be set to
          // NaN afterwards.
          Operand out = make(fo, s.m, s.n, seed++, kNaN);
          for (float& v : out.buf) v = kNaN;  // the destination is never read
          matmul(a.t, b.t, out.t);
          for (uint64_t i = 0; i < s.m; ++i)
            for (uint64_t j = 0; j < s.n; ++j) {
              // mag adds up the sizes of the terms, so the tolerance stays fair when large terms
              // cancel to a small sum. If it is 0, the result must be exactly 0.
              double ref = 0.0, mag = 0.0;
              for (uint64_t p = 0; p < s.k; ++p) {
                ref += double(a.at(i, p)) * b.at(p, j);
                mag += std::abs(double(a.at(i, p)) * b.at(p, j));
              }
              ASSERT_NEAR(out.at(i, j), ref, 1e-6 * mag) << "(" << i << ", " << j << ")";
            }
        }
}

TEST(Matmul, BandedProductGivesMatmulsBitsForEveryOperandForm) {
  // b is zero outside a band of rows in its first columns, so the plan has runs of its own;
  // where the layouts do not allow the banded way, matmul_banded is matmul.
  const Form forms[] = {Form::RowMajor, Form::ColMajor,      Form::TransposedView,
                        Form::Padded,   Form::ZeroRowStride, Form::Rank4};
  const uint64_t m = 3, k = 40, n = 21;
  uint32_t seed = 100;
  for (Form fa : forms)
    for (Form fb : forms)
      for (Form fo : {Form::RowMajor, Form::ColMajor, Form::Padded, Form::Rank4}) {
        SCOPED_TRACE(testing::Message() << "forms " << int(fa) << int(fb) << int(fo));
        Operand a = make(fa, m, k, seed++, 0.0f);
        Operand b = make(fb, k, n, seed++, 0.0f);
        // Skipped for the zero row stride, where clearing row 0 would clear every row, the band
        // included. Elsewhere columns 0 to 9 stay non-zero only in rows 5 to 12, and columns 10 to
        // 20 are left full.
        if (fb != Form::ZeroRowStride) {
          const uint64_t f = 4 - b.t.rank;
          for (uint64_t p = 0; p < k; ++p)
            for (uint64_t j = 0; j < 10; ++j)
              if (p < 5 || p > 12) {
                b.t.data[int64_t(p) * b.t.strides[f] + int64_t(j) * b.t.strides[f + 1]] = 0.0f;
              }
        }
        // The two outputs use different seeds and so start with different values; an element that
        // neither call wrote would not match.
        Operand want = make(fo, m, n, seed++, kNaN);
        Operand got = make(fo, m, n, seed++, kNaN);
        // The plan is made from b after the zeros are in place, since it has to describe the
        // values that are multiplied.
        const zirvo::tensor::ops::matmul::BandPlan plan =
            zirvo::tensor::ops::matmul::plan_bands(b.t);
        ASSERT_NE(plan.count, 0u);
        matmul(a.t, b.t, want.t);
        zirvo::tensor::ops::matmul::matmul_banded(a.t, b.t, &plan, got.t);
        for (uint64_t i = 0; i < m; ++i)
          for (uint64_t j = 0; j < n; ++j)
            ASSERT_TRUE(zirvo_test::same_value(got.at(i, j), want.at(i, j)))
                << "(" << i << ", " << j << "): " << got.at(i, j) << " against " << want.at(i, j);
      }
}

TEST(Matmul, PerFrameProductAllocatesNothingAndTakesNoLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  Operand x = make(Form::RowMajor, 1, 512, 1, 0.0f);
  Operand w = make(Form::TransposedView, 512, 256, 2, 0.0f);
  Operand out = make(Form::RowMajor, 1, 256, 3, 0.0f);
  // A first run outside the counting scope keeps any one-time setup out of the counts; make has
  // already allocated the buffers.
  matmul(x.t, w.t, out.t);
  qor_testing::CountingScope scope;
  for (int i = 0; i < 5; ++i) matmul(x.t, w.t, out.t);
  EXPECT_EQ(scope.counts().allocations, 0u);
  EXPECT_EQ(scope.counts().locks, 0u);
}

TEST(MatmulDeath, InconsistentShapesStopInsteadOfReadingOutside) {
  std::vector<float> buf(64, 1.0f);
  // The length is passed separately from the shape, so a tensor can claim fewer elements than its
  // shape needs. All of them share one buffer, which is fine as the calls must stop before
  // writing.
  auto t = [&](uint64_t r, uint64_t c, uint64_t len) {
    return Tensor::borrowed(buf.data(), len, 2, shape::Shape::place({r, c}),
                            strides::Strides::contiguous(shape::Shape::place({r, c})));
  };
  Tensor a = t(2, 3, 6), b = t(3, 4, 12), out = t(2, 4, 8);
  // Each of these differs from the valid set in one respect, so one check is hit at a time.
  // b_short needs 2 * 4 + 3 + 1 = 12 elements and has 11.
  Tensor b_wrong = t(4, 4, 16), out_wrong = t(2, 5, 10), b_short = t(3, 4, 11);
  EXPECT_FATAL(
      matmul(a, b_wrong, out),
      "matmul inner dimensions differ: the left operand has 3 columns, the right one 4 rows");
  EXPECT_FATAL(matmul(a, b, out_wrong), "matmul output is 2 x 5 but the product is 2 x 4");
  EXPECT_FATAL(matmul(a, b_short, out),
               "matmul right operand addresses elements outside its tensor (3 x 4, strides 4 and "
               "1, len 11)");
  // Row 1 would start 3 elements before the tensor's data. That is still inside buf, so only the
  // span check can notice it, not a crash.
  Tensor negative = Tensor::borrowed(buf.data() + 10, 6, 2, shape::Shape::place({2, 3}),
                                     strides::Strides{{6, 6, -3, 1}});
  EXPECT_FATAL(
      matmul(negative, b, out),
      "matmul left operand addresses elements outside its tensor (2 x 3, strides -3 and 1, len 6)");
  // 4 rows of 2^62 elements: an offset of 2^64, which wraps to 0 in 64 bits.
  Tensor far = Tensor::borrowed(buf.data(), 6, 2, shape::Shape::place({5, 3}),
                                strides::Strides{{15, 15, int64_t{1} << 62, 1}});
  // The output is 5 x 4 to match the product, which leaves the span of the left operand as the
  // only mismatch. If the offset wrapped to 0, the last element would seem to be at 2, within the
  // 6.
  Tensor out5 = t(5, 4, 20);
  EXPECT_FATAL(matmul(far, b, out5),
               "matmul left operand addresses elements outside its tensor (5 x 3, strides "
               "4611686018427387904 and 1, len 6)");
  Tensor rank1 = Tensor::borrowed(buf.data(), 3, 1, shape::Shape::place({3}),
                                  strides::Strides::contiguous(shape::Shape::place({3})));
  EXPECT_FATAL(matmul(rank1, b, out), "index 1 is past the end of 1 elements");
  // There are only four stride slots, so the tensor is built with rank 2 and its rank field raised
  // afterwards.
  Tensor rank5 = t(2, 3, 6);
  rank5.rank = 5;
  EXPECT_DEATH(matmul(rank5, b, out), "");
}

}  // namespace
