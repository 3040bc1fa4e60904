/*
 * Compares matrix products over many memory layouts with sums computed in double. layout sizes a
 * buffer and picks offset and strides, fill_random writes the operands through them, and
 * check_product runs a product and inspects the whole destination buffer, including the gaps. A
 * Runner selects the code under test: the direct kernels at a given level, or the offline path
 * that may use a library. The last test calls the default path and requires that it neither
 * allocates nor locks.
 */
#include "zirvo/src/tensor/matmul/sgemm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <limits>
#include <vector>

#include "tests/support/cpp/alloc_counter.h"
#include "zirvo/tests/kernel_test_util.h"

namespace {

namespace mm = zirvo::tensor::ops::matmul;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A matrix stored somewhere inside a buffer: element (i, j) at offset + i * rs + j * cs.
struct Strided {
  std::vector<float> buf;
  int64_t offset, rs, cs;
  float* at(uint64_t i, uint64_t j) {
    return buf.data() + offset + int64_t(i) * rs + int64_t(j) * cs;
  }
  // The view points into buf, so buf must not be reassigned while the view is in use.
  mm::MatrixView view() { return mm::MatrixView(at(0, 0), mm::RowStride{rs}, mm::ColStride{cs}); }
};

enum class Layout { RowMajor, ColMajor, PaddedRows, PaddedCols, Reversed, ZeroRowStride, Gapped };

// Lays out a rows x cols matrix; the buffer is filled with `fill` outside the addressed elements.
Strided layout(Layout l, uint64_t rows, uint64_t cols, float fill) {
  const int64_t r = int64_t(rows), c = int64_t(cols);
  Strided s{};
  switch (l) {
    case Layout::RowMajor: s = {{}, 0, c, 1}; break;
    case Layout::ColMajor: s = {{}, 0, 1, r}; break;
    case Layout::PaddedRows: s = {{}, 0, c + 3, 1}; break;
    case Layout::PaddedCols: s = {{}, 0, 1, r + 5}; break;
    // Starts at the last element and walks backwards. For 2 x 3 the offset is 5 with strides -3
    // and -1, so (0, 0) is at 5 and (1, 2) at 0.
    case Layout::Reversed: s = {{}, (r > 0 ? r - 1 : 0) * c + (c > 0 ? c - 1 : 0), -c, -1}; break;
    case Layout::ZeroRowStride: s = {{}, 0, 0, 1}; break;  // every row is the same row
    // For 3 columns the strides are 7 and 2: row 0 uses positions 0, 2 and 4, and row 1 starts at
    // 7, so neither direction is contiguous.
    case Layout::Gapped: s = {{}, 0, 2 * c + 1, 2}; break;
  }
  // The extra row, column and 8 elements leave room in which stray writes can be seen, and they
  // keep the buffer non-empty when a dimension is 0.
  const int64_t extent = std::abs(s.rs) * (r + 1) + std::abs(s.cs) * (c + 1) + 8;
  s.buf.assign(size_t(extent), fill);
  return s;
}

void fill_random(Strided& s, uint64_t rows, uint64_t cols, uint32_t seed) {
  const auto v = zirvo_test::random_values(rows * cols, seed);
  for (uint64_t i = 0; i < rows; ++i)
    for (uint64_t j = 0; j < cols; ++j) *s.at(i, j) = v[i * cols + j];
}

using Runner = std::function<void(uint64_t, uint64_t, uint64_t, Strided&, Strided&, Strided&)>;

// Uses ASSERT, which returns from this helper only, so loops that call it check HasFatalFailure to
// stop at the first bad product.
void check_product(const Runner& run, uint64_t m, uint64_t n, uint64_t k, Layout ld, Layout ll,
                   Layout lr, uint32_t seed) {
  Strided a = layout(ll, m, k, 0.0f), b = layout(lr, k, n, 0.0f);
  // A zero row stride repeats one row: fill it once.
  fill_random(a, ll == Layout::ZeroRowStride ? std::min<uint64_t>(m, 1) : m, k, seed);
  fill_random(b, lr == Layout::ZeroRowStride ? std::min<uint64_t>(k, 1) : k, n, seed + 1);
  // A destination cannot have a zero row stride, since all its rows would share one place. The NaN
  // fill shows whether the product overwrites: adding to an old value would stay NaN.
  Strided d = layout(ld == Layout::ZeroRowStride ? Layout::RowMajor : ld, m, n, kNaN);
  run(m, n, k, d, a, b);
  for (uint64_t i = 0; i < m; ++i)
    for (uint64_t j = 0; j < n; ++j) {
      // mag sums the absolute terms. When terms cancel, ref can be near 0 while rounding error
      // still grows with their size, so the tolerance follows mag. For k = 0 both are 0 and the
      // result has to be 0.
      double ref = 0.0, mag = 0.0;
      for (uint64_t p = 0; p < k; ++p) {
        ref += double(*a.at(i, p)) * double(*b.at(p, j));
        mag += std::abs(double(*a.at(i, p)) * double(*b.at(p, j)));
      }
      const float got = *d.at(i, j);
      ASSERT_FALSE(std::isnan(got))
          << "(" << i << ", " << j << ") m" << m << " n" << n << " k" << k;
      ASSERT_NEAR(got, ref, 1e-6 * mag + 1e-30)
          << "(" << i << ", " << j << ") m" << m << " n" << n << " k" << k;
    }
  // Elements of the destination buffer outside the matrix stay untouched.
  size_t touched = 0;
  for (float v : d.buf) touched += std::isnan(v) ? 0 : 1;
  // The loop above found each of the m * n elements to be a number, so a higher count means a
  // write into a gap.
  ASSERT_EQ(touched, m * n);
}

void offline(uint64_t m, uint64_t n, uint64_t k, Strided& d, Strided& a, Strided& b) {
  mm::sgemm({m, n, k}, d.view(), a.view(), b.view(), mm::ProductPath::Offline);
}

// ZeroRowStride is left out because it cannot serve as a destination; it has its own test.
const Layout kLayouts[] = {Layout::RowMajor,   Layout::ColMajor, Layout::PaddedRows,
                           Layout::PaddedCols, Layout::Reversed, Layout::Gapped};

struct Size {
  uint64_t m, n, k;
};
// The first three sizes set one dimension to 0 each. With n or m at 0 nothing may be written; with
// k at 0 the destination must become zeros.
const Size kSizes[] = {{0, 3, 4},   {3, 0, 4},  {3, 4, 0},   {1, 1, 1},
                       {1, 37, 19}, {13, 1, 9}, {7, 29, 33}, {16, 96, 18}};

TEST(Sgemm, DirectPathAtEveryLevelAgainstADoubleReference) {
  for (uint8_t level : zirvo_test::runnable_levels()) {
    // The level is captured by value, which binds the runner to one set of kernels.
    const Runner run = [level](uint64_t m, uint64_t n, uint64_t k, Strided& d, Strided& a,
                               Strided& b) {
      mm::sgemm_direct_at(level, {m, n, k}, d.view(), a.view(), b.view());
    };
    // Restarting the seed gives each level the same inputs, so a failure at one level can be
    // compared with the others.
    uint32_t seed = 1;
    for (const Size& s : kSizes)
      for (Layout ld : kLayouts)
        for (Layout ll : kLayouts)
          for (Layout lr : kLayouts) {
            SCOPED_TRACE(testing::Message()
                         << "level " << int(level) << " layouts " << int(ld) << int(ll) << int(lr));
            check_product(run, s.m, s.n, s.k, ld, ll, lr, seed++);
            // One failure is enough; the layouts alone make 6 * 6 * 6 = 216 products per size.
            if (HasFatalFailure()) return;
          }
  }
}

TEST(Sgemm, DeepProductsRunInSeveralDepthPasses) {
  // Depths beyond one pass of the direct kernels, with contiguous and strided destinations.
  const Size sizes[] = {{13, 40, 600}, {1, 50, 700}, {7, 17, 520}};
  const Layout forms[] = {Layout::RowMajor, Layout::ColMajor};
  for (uint8_t level : zirvo_test::runnable_levels()) {
    const Runner run = [level](uint64_t m, uint64_t n, uint64_t k, Strided& d, Strided& a,
                               Strided& b) {
      mm::sgemm_direct_at(level, {m, n, k}, d.view(), a.view(), b.view());
    };
    uint32_t seed = 200;
    for (const Size& s : sizes)
      for (Layout ld : forms)
        for (Layout ll : forms)
          for (Layout lr : forms) {
            SCOPED_TRACE(testing::Message()
                         << "level " << int(level) << " layouts " << int(ld) << int(ll) << int(lr));
            check_product(run, s.m, s.n, s.k, ld, ll, lr, seed++);
            if (HasFatalFailure()) return;
          }
  }
}

TEST(Sgemm, ZeroStrideOperandsRepeatTheirRow) {
  const Runner run = offline;
  for (Layout other : kLayouts) {
    // Five equal rows in the left operand must give five equal result rows. In the second call the
    // right operand repeats its row over the depth of 7.
    check_product(run, 5, 20, 7, Layout::RowMajor, Layout::ZeroRowStride, other, 3);
    check_product(run, 5, 20, 7, Layout::RowMajor, other, Layout::ZeroRowStride, 4);
  }
}

TEST(Sgemm, OfflineLargeProductsUseTheLibrary) {
  const Runner run = offline;
  const Layout fits[] = {Layout::RowMajor, Layout::ColMajor, Layout::PaddedRows,
                         Layout::PaddedCols};
  for (int i = 0; i < 8; ++i) {
    // The i / 4 term shifts the left layout in the second half; without it rounds 4 to 7 would
    // repeat rounds 0 to 3.
    const Layout ld = fits[i % 4], ll = fits[(i + 1 + i / 4) % 4], lr = fits[(i + 2) % 4];
    Strided d = layout(ld, 130, 190, 0), a = layout(ll, 130, 200, 0), b = layout(lr, 200, 190, 0);
    // Confirms that these sizes and strides qualify for the library; otherwise the comparison
    // below could pass without reaching it. These buffers only supply strides, as check_product
    // builds its own.
    EXPECT_TRUE(mm::sgemm_uses_library({130, 190, 200}, d.view(), a.view(), b.view()));
    check_product(run, 130, 190, 200, ld, ll, lr, 50 + i);
    if (HasFatalFailure()) return;
  }
  // A large product whose strides the library cannot take is served directly.
  check_product(run, 130, 190, 200, Layout::Gapped, Layout::Reversed, Layout::RowMajor, 99);
}

TEST(Sgemm, PerFrameProductsNeitherAllocateNorLock) {
  if (!qor_testing::alloc_counting_available()) GTEST_SKIP() << "no allocation counting here";
  struct Shape {
    uint64_t m, n, k;
    bool weight_transposed;
  };
  // x[1,256]W[256,768], x[1,512]W[512,256] (weights stored both ways), 16x18 18x96, 64x576 576x96,
  // and products above the size where an offline product would go to the library.
  const Shape shapes[] = {{1, 768, 256, false},  {1, 256, 512, false}, {1, 768, 256, true},
                          {16, 96, 18, false},   {64, 96, 576, false}, {64, 128, 576, false},
                          {96, 64, 1024, false}, {1, 4096, 4096, true}};
  for (const Shape& s : shapes) {
    std::vector<float> a(s.m * s.k, 0.5f), b(s.k * s.n, 0.25f), out(s.m * s.n);
    // Row-major output as the matrix product passes it: the transposed problem.
    const int64_t b_rs = s.weight_transposed ? 1 : int64_t(s.n);
    const int64_t b_cs = s.weight_transposed ? int64_t(s.k) : 1;
    auto product = [&] {
      // Since the transpose of AB is B'A', sizes m and n swap, b comes first and each operand has
      // its strides exchanged. Leaving out the path argument selects the default one, unlike in
      // offline.
      mm::sgemm({s.n, s.m, s.k},
                mm::MatrixView(out.data(), mm::RowStride{1}, mm::ColStride{int64_t(s.n)}),
                mm::ConstMatrixView(b.data(), mm::RowStride{b_cs}, mm::ColStride{b_rs}),
                mm::ConstMatrixView(a.data(), mm::RowStride{1}, mm::ColStride{int64_t(s.k)}));
    };
    // Shows that the size would qualify for the library, so the zero counts below say something
    // about the default path.
    if (s.m * s.n * s.k > mm::kDirectMaxMacs) {
      ASSERT_TRUE(mm::sgemm_uses_library(
          {s.n, s.m, s.k},
          mm::MatrixView(out.data(), mm::RowStride{1}, mm::ColStride{int64_t(s.n)}),
          mm::ConstMatrixView(b.data(), mm::RowStride{b_cs}, mm::ColStride{b_rs}),
          mm::ConstMatrixView(a.data(), mm::RowStride{1}, mm::ColStride{int64_t(s.k)})))
          << "an offline product of this size would take the library";
    }
    product();  // warm-up
    // Counting starts after one call, so setup done once on first use is not charged to the
    // repeated calls.
    qor_testing::CountingScope scope;
    for (int i = 0; i < 3; ++i) product();
    const auto counts = scope.counts();
    EXPECT_EQ(counts.allocations, 0u) << s.m << "x" << s.k << "x" << s.n;
    EXPECT_EQ(counts.locks, 0u) << s.m << "x" << s.k << "x" << s.n;
    // Each term is 0.5 * 0.25 = 0.125, so k = 256 gives 32. The partial sums are exact in float,
    // which permits plain equality in whatever order they are added.
    EXPECT_EQ(out[0], 0.125f * float(s.k));
  }
}

}  // namespace
