/*
 * Checks the linear layer, a product of input and weight plus an optional bias, and the
 * activations, mostly against sums worked out separately in double precision. A typical test fills
 * vectors with seeded values, wraps them as borrowed tensors, runs the layer and compares element
 * by element. Borrowed tensors point into the vectors, so each vector has to outlive the tensors
 * made over it. forward hands back a new tensor, which the test reads and then releases, while
 * linear_into writes into a tensor the caller supplies. The death tests instead expect a fatal
 * stop with a given message.
 */
#include "zirvo/src/layers/linear.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tests/support/cpp/alloc_counter.h"
#include "tests/support/cpp/expect_fatal.h"
#include "zirvo/src/tensor/ops/activation_ops.h"
#include "zirvo/tests/kernel_test_util.h"

namespace {

using zirvo::layers::linear::Linear;
using zirvo::layers::linear::linear_into;
using zirvo::tensor::Tensor;
namespace shape = zirvo::tensor::shape;
namespace strides = zirvo::tensor::strides;

// Marks output elements that must stay untouched and serves as an input that must pass through an
// activation. NaN is unequal even to itself, so the tests look for it with std::isnan, not
// EXPECT_EQ.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Gives a test an arena set of its own, so nothing left by another test can shift the stack
// position it compares.
zirvo::arena::OwnedArenaSet arenas() {
  return zirvo::arena::OwnedArenaSet::create(0, 1 << 16, 1 << 16);
}

// y[r][o] = sum_i x[r][i] * w[i][o] (+ bias), in double.
std::vector<double> reference(const std::vector<float>& x, const std::vector<float>& w,
                              uint64_t rows, uint64_t in, uint64_t out) {
  // Both inputs must be dense and row-major, so a test with a strided view has to unpack it first.
  // A product of two floats fits a double exactly, so only the additions round. The sums start at
  // zero because the loop below adds into them.
  std::vector<double> y(rows * out, 0.0);
  for (uint64_t r = 0; r < rows; ++r)
    for (uint64_t o = 0; o < out; ++o)
      for (uint64_t i = 0; i < in; ++i) y[r * out + o] += double(x[r * in + i]) * w[i * out + o];
  return y;
}

// The two leading dimensions are treated as 2 * 5 = 10 rows of 8 for the product, and the result
// gets them back as [2, 5, 4].
TEST(Linear, Rank3InputKeepsItsLeadingDimensions) {
  auto set = arenas();
  const auto x = zirvo_test::random_values(2 * 5 * 8, 1);
  const auto w = zirvo_test::random_values(8 * 4, 2);
  const std::vector<float> b = {0.5f, -1.0f, 2.0f, 0.25f};
  const Tensor weight = Tensor::borrowed_contiguous(w.data(), {8, 4});
  const Tensor bias = Tensor::borrowed_contiguous(b.data(), {4});
  const Linear layer{weight, 8, 4, &bias};
  Tensor y = layer.forward(*set, Tensor::borrowed_contiguous(x.data(), {2, 5, 8}));
  ASSERT_EQ(y.rank, 3u);
  EXPECT_EQ(y.shape, shape::Shape::place({2, 5, 4}));
  // The flat y.data[i] reads below are valid only because the result is contiguous.
  EXPECT_EQ(y.strides, strides::Strides::contiguous(y.shape));
  EXPECT_EQ(y.storage.kind(), zirvo::tensor::TensorStorage::Kind::HeapBlock);
  const auto ref = reference(x, w, 10, 8, 4);
  // Each output row has 4 elements, so i % 4 picks the bias of the column: element 6 is row 1,
  // column 2, and gets 2.0.
  for (uint64_t i = 0; i < 40; ++i) EXPECT_NEAR(y.data[i], ref[i] + b[i % 4], 1e-5) << i;
  // The result is a heap block, so it is released by hand, after its last read.
  y.release();
}

TEST(Linear, NonContiguousInputIsCopiedFirstAndTheStackComesBack) {
  auto set = arenas();
  // A [2, 3, 4] view whose last two dimensions are transposed in storage.
  const auto x = zirvo_test::random_values(24, 3);
  const auto w = zirvo_test::random_values(4 * 3, 4);
  const Tensor weight = Tensor::borrowed_contiguous(w.data(), {4, 3});
  const Linear layer{weight, 4, 3, nullptr};
  // The first stride slot is unused at rank 3. Element (a, r, c) lies at a * 12 + r * 1 + c * 3,
  // so the last one, (1, 2, 3), is at 12 + 2 + 9 = 23, just inside the 24 elements.
  Tensor input = Tensor::borrowed(x.data(), 24, 3, shape::Shape::place({2, 3, 4}),
                                  strides::Strides{{24, 12, 1, 3}});
  // Unpacks the view into row-major order with the same index formula, because reference knows
  // nothing of strides.
  std::vector<float> dense(24);
  for (uint64_t a = 0; a < 2; ++a)
    for (uint64_t r = 0; r < 3; ++r)
      for (uint64_t c = 0; c < 4; ++c) dense[(a * 3 + r) * 4 + c] = x[a * 12 + c * 3 + r];
  // The dense copy of the input is temporary. An equal top before and after forward shows that it
  // was given back, and that the result itself does not live on the stack.
  const uint64_t top = set->stack.top;
  Tensor y = layer.forward(*set, std::move(input));
  EXPECT_EQ(set->stack.top, top);
  EXPECT_EQ(y.shape, shape::Shape::place({2, 3, 3}));
  const auto ref = reference(dense, w, 6, 4, 3);
  for (uint64_t i = 0; i < 18; ++i) EXPECT_NEAR(y.data[i], ref[i], 1e-5) << i;
  y.release();
}

TEST(Linear, Rank2InputUsesItsOwnStridesAndExtents) {
  auto set = arenas();
  const auto x =
      zirvo_test::random_values(6 * 2, 5);  // stored as [6, 2], used as its [2, 6] transpose
  const auto w = zirvo_test::random_values(6 * 3, 6);
  const Tensor weight = Tensor::borrowed_contiguous(w.data(), {6, 3});
  const Linear layer{weight, 999, 3, nullptr};  // in_features plays no part for rank 2
  // Row r, column c is at r + 2 * c, so (1, 5) is element 11 of 12. Treating the data as
  // contiguous would read element 6 for (1, 0), where the view means element 1.
  Tensor input = Tensor::borrowed(x.data(), 12, 2, shape::Shape::place({2, 6}),
                                  strides::Strides{{12, 12, 1, 2}});
  Tensor y = layer.forward(*set, std::move(input));
  EXPECT_EQ(y.shape, shape::Shape::place({2, 3}));
  std::vector<float> dense(12);
  for (uint64_t r = 0; r < 2; ++r)
    for (uint64_t c = 0; c < 6; ++c) dense[r * 6 + c] = x[c * 2 + r];
  const auto ref = reference(dense, w, 2, 6, 3);
  for (uint64_t i = 0; i < 6; ++i) EXPECT_NEAR(y.data[i], ref[i], 1e-5) << i;
  y.release();
}

// The bias is laid over the flat output again and again, whatever the row length. With 4 values
// over rows of 4 this is the usual bias per column; with 3 values the pattern drifts across the
// rows.
TEST(Linear, BiasIsAddedInChunksOfItsElementCount) {
  auto set = arenas();
  std::vector<float> x(10 * 2, 0.0f), w(2 * 4, 0.0f);  // the product is all zeros
  const Tensor weight = Tensor::borrowed_contiguous(w.data(), {2, 4});
  const std::vector<float> b4 = {1, 2, 3, 4}, b3 = {10, 20, 30};
  const Tensor bias4 = Tensor::borrowed_contiguous(b4.data(), {4});
  const Tensor bias3 = Tensor::borrowed_contiguous(b3.data(), {3});
  Tensor y4 =
      Linear{weight, 2, 4, &bias4}.forward(*set, Tensor::borrowed_contiguous(x.data(), {10, 2}));
  // Exact comparison works here because each output is zero plus one bias value, which does not
  // round.
  for (uint64_t i = 0; i < 40; ++i) EXPECT_EQ(y4.data[i], b4[i % 4]) << i;
  // The 40 outputs hold 13 whole chunks of 3, which cover elements 0 to 38. Row 1 starts at
  // element 4 and so gets b3[1] = 20 first, not 10.
  Tensor y3 =
      Linear{weight, 2, 4, &bias3}.forward(*set, Tensor::borrowed_contiguous(x.data(), {10, 2}));
  for (uint64_t i = 0; i < 39; ++i) EXPECT_EQ(y3.data[i], b3[i % 3]) << i;
  EXPECT_EQ(y3.data[39], 0.0f);  // the trailing partial chunk is left alone
  y3.release();
  y4.release();
}

// Per-frame sizes, up to a product far above the size at which an offline product would go to
// the library: the real-time path is the default whatever the size.
TEST(Linear, PerFrameForwardAllocatesNothingAndTakesNoLock) {
  // Without working counters the zero checks below would prove nothing, so the test is skipped and
  // not passed.
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  struct Size {
    uint64_t rows, in, out;
  };
  for (const Size& s : {Size{1, 256, 64}, Size{64, 576, 128}, Size{96, 1024, 64}}) {
    auto set = zirvo::arena::OwnedArenaSet::create(0, 1 << 16, 1 << 16);
    const auto x = zirvo_test::random_values(s.rows * s.in, 7);
    const auto w = zirvo_test::random_values(s.in * s.out, 8);
    const auto b = zirvo_test::random_values(s.out, 9);
    const Tensor weight = Tensor::borrowed_contiguous(w.data(), {s.in, s.out});
    const Tensor bias = Tensor::borrowed_contiguous(b.data(), {s.out});
    const Linear layer{weight, s.in, s.out, &bias};
    // One uncounted run first, so that anything set up on first use stays out of the counts.
    layer.forward(*set, Tensor::borrowed_contiguous(x.data(), {1, s.rows, s.in})).release();
    qor_testing::CountingScope scope;
    for (int i = 0; i < 3; ++i) {
      layer.forward(*set, Tensor::borrowed_contiguous(x.data(), {1, s.rows, s.in})).release();
    }
    Tensor y = layer.forward(*set, Tensor::borrowed_contiguous(x.data(), {s.rows, s.in}));
    // The counts are read before reference runs, since the vector it returns allocates too.
    const auto counts = scope.counts();
    EXPECT_EQ(counts.allocations, 0u) << s.rows << " x " << s.in << " x " << s.out;
    EXPECT_EQ(counts.locks, 0u) << s.rows << " x " << s.in << " x " << s.out;
    auto want = reference(x, w, s.rows, s.in, s.out);
    for (uint64_t r = 0; r < s.rows; ++r)
      for (uint64_t o = 0; o < s.out; ++o) want[r * s.out + o] += b[o];
    // Sums of `in` products of values in [-2, 2]: a bound of a few single-precision steps of
    // the largest possible sum.
    const double tolerance = 4.0 * double(s.in) * 1e-6;
    // The last call had rank 2 and the earlier ones a leading extent of 1, but the rows are the
    // same, so one flat reference serves.
    for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(y.data[i], want[i], tolerance) << i;
    y.release();
  }
}

// Analysis and enrollment passes opt in to the library for their large products: the same
// results, through the same layer, on request only.
TEST(Linear, OfflineForwardGivesTheSameProducts) {
  const uint64_t rows = 96, in = 1024, out = 64;
  auto set = zirvo::arena::OwnedArenaSet::create(0, 1 << 16, 1 << 16);
  const auto x = zirvo_test::random_values(rows * in, 17);
  const auto w = zirvo_test::random_values(in * out, 18);
  const Tensor weight = Tensor::borrowed_contiguous(w.data(), {in, out});
  const Linear layer{weight, in, out, nullptr};
  // The 96 rows are passed as 2 x 48, so the offline path is also tried with a leading dimension
  // to restore.
  Tensor y = layer.forward(*set, Tensor::borrowed_contiguous(x.data(), {2, rows / 2, in}),
                           zirvo::tensor::ops::matmul::ProductPath::Offline);
  EXPECT_EQ(y.shape, shape::Shape::place({2, rows / 2, out}));
  const auto want = reference(x, w, rows, in, out);
  // For 1024 inputs this allows a difference of about 0.0041. The two paths may add in a different
  // order, so equal bits are not asked for.
  const double tolerance = 4.0 * double(in) * 1e-6;
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(y.data[i], want[i], tolerance) << i;
  y.release();
  std::vector<float> direct(rows * out);
  // The same product again without a layer: the result lands in direct through the borrowed
  // tensor, so there is nothing to release.
  Tensor into = Tensor::borrowed_contiguous(direct.data(), {rows, out});
  linear_into(weight, nullptr, Tensor::borrowed_contiguous(x.data(), {rows, in}), into,
              zirvo::tensor::ops::matmul::ProductPath::Offline);
  for (size_t i = 0; i < want.size(); ++i) ASSERT_NEAR(direct[i], want[i], tolerance) << i;
}

TEST(LinearInto, WritesThroughTheOutputStridesAndTheBiasLastStride) {
  const auto x = zirvo_test::random_values(3 * 5, 10);
  const auto w = zirvo_test::random_values(5 * 2, 11);
  const std::vector<float> b = {100.0f, -7.0f, 200.0f, -9.0f};  // used with stride 2: 100, 200
  const Tensor weight = Tensor::borrowed_contiguous(w.data(), {5, 2});
  // Only the last stride slot counts at rank 1. The bias has 2 elements at indices 0 and 2, and
  // reading it as contiguous would add -7 to the second column.
  const Tensor bias =
      Tensor::borrowed(b.data(), 4, 1, shape::Shape::place({2}), strides::Strides{{2, 2, 2, 2}});
  std::vector<float> out(3 * 4, kNaN);  // [3, 2] inside rows of 4
  // Element (i, j) is at i * 4 + j, so the last one, (2, 1), is at 9 and the tensor spans 10 of
  // the 12 floats. Columns 2 and 3 of each stored row lie outside the view and must keep their
  // NaN.
  Tensor output = Tensor::borrowed(out.data(), 10, 2, shape::Shape::place({3, 2}),
                                   strides::Strides{{12, 12, 4, 1}});
  linear_into(weight, &bias, Tensor::borrowed_contiguous(x.data(), {3, 5}), output);
  const auto ref = reference(x, w, 3, 5, 2);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_NEAR(out[i * 4], ref[i * 2] + 100.0, 1e-4);
    EXPECT_NEAR(out[i * 4 + 1], ref[i * 2 + 1] + 200.0, 1e-4);
    EXPECT_TRUE(std::isnan(out[i * 4 + 2]) && std::isnan(out[i * 4 + 3]));
  }
}

TEST(LinearDeath, BadRanksAndBiases) {
  auto set = arenas();
  std::vector<float> buf(64, 1.0f);
  const Tensor weight = Tensor::borrowed_contiguous(buf.data(), {4, 2});
  Tensor out = Tensor::borrowed_contiguous(buf.data(), {2, 2});
  // Rank 3 is accepted by forward only; linear_into takes its input as it is and stops.
  EXPECT_FATAL(
      linear_into(weight, nullptr, Tensor::borrowed_contiguous(buf.data(), {1, 2, 4}), out),
      "3-dimensional inputs are not supported");
  // A bias with no elements is not the same as a null bias: null means no addition, while this one
  // would give chunks of length zero.
  const Tensor empty_bias = Tensor::borrowed_contiguous(buf.data(), {0});
  const Linear layer{weight, 4, 2, &empty_bias};
  EXPECT_FATAL(layer.forward(*set, Tensor::borrowed_contiguous(buf.data(), {2, 4})).release(),
               "chunk size must be non-zero");
  // in_features larger than the input's rows allow: the product's span check stops it.
  const Linear wide{weight, 4, 2, nullptr};
  // The weight has 4 rows, so the inner dimensions agree and only the span is wrong: the last
  // element of 3 x 4 would be at 2 * 4 + 3 = 11, but the input holds 9.
  EXPECT_FATAL(
      wide.forward(*set, Tensor::borrowed_contiguous(buf.data(), {1, 3, 3})).release(),
      "matmul left operand addresses elements outside its tensor (3 x 4, strides 4 and 1, len 9)");
}

TEST(ActivationOps, StridedViewsAreActivatedThroughTheirStrides) {
  namespace act = zirvo::tensor::ops::activations;
  std::vector<float> buf = {-1, -2, -3, -4, 5, 6};
  // The transposed view of the first two columns of a [2, 3] matrix: elements 0, 3, 1, 4.
  Tensor view = Tensor::borrowed(buf.data(), 5, 2, shape::Shape::place({2, 2}),
                                 strides::Strides{{6, 6, 1, 3}});
  // Elements 0, 1 and 3 are negative and become 0, and 4 stays 5. Element 2 lies between viewed
  // elements but outside the view, so its -3 shows that the gap was not touched.
  act::relu(view);
  EXPECT_EQ(buf, (std::vector<float>{0, 0, -3, 0, 5, 6}));
  std::vector<float> lin = {-1.5f, kNaN};
  Tensor t = Tensor::borrowed_contiguous(lin.data(), {2});
  // Linear has to leave the values as they are, which also means that Tanh below still starts from
  // -1.5.
  act::apply(t, act::Activation::Linear);
  EXPECT_EQ(lin[0], -1.5f);
  act::apply(t, act::Activation::Tanh);
  EXPECT_EQ(lin[0], act::tanh_value(-1.5f));
  EXPECT_TRUE(std::isnan(lin[1]));
}

}  // namespace
