// The banded product: a stored right operand whose columns are nonzero in a few rows each
// (the ERB band matrices) is multiplied over those rows only, with every bit of the whole
// product kept.

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <vector>

#include "zirvo/src/tensor/matmul/matmul.h"
#include "zirvo/tests/kernel_test_util.h"

namespace {

namespace mm = zirvo::tensor::ops::matmul;
using mm::BandPlan;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A k x n row-major matrix in which column j is nonzero (positive weights) on rows
// [lo(j), hi(j)), like the bins-to-bands matrix (rows: bins, columns: bands) or its transpose.
struct BandMatrix {
  uint64_t k, n;
  std::vector<float> v;
};

// Bands of growing width over k bins, n bands, each bin in one band: [k, n].
BandMatrix bins_to_bands(uint64_t k, uint64_t n) {
  BandMatrix m{k, n, std::vector<float>(k * n, 0.0f)};
  uint64_t lo = 0;
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t width = j + 1 == n ? k - lo : 1 + j * j * (k - n) / (n * n * 3);
    for (uint64_t p = lo; p < lo + width && p < k; ++p) {
      m.v[p * n + j] = 1.0f / static_cast<float>(width);
    }
    lo += width;
  }
  return m;
}

BandMatrix transposed(const BandMatrix& m) {
  BandMatrix t{m.n, m.k, std::vector<float>(m.v.size())};
  for (uint64_t p = 0; p < m.k; ++p)
    for (uint64_t j = 0; j < m.n; ++j) t.v[j * m.k + p] = m.v[p * m.n + j];
  return t;
}

BandPlan plan_of(const BandMatrix& b) {
  return mm::plan_bands(
      b.k, b.n, mm::ConstMatrixView(b.v.data(), mm::RowStride{int64_t(b.n)}, mm::ColStride{1}));
}

enum class Path { Whole, Banded };

std::vector<float> product(uint8_t level, Path path, const BandPlan& plan,
                           const std::vector<float>& a, uint64_t m, const BandMatrix& b) {
  std::vector<float> c(m * b.n, 12345.0f);
  const mm::GemmDims dims{m, b.n, b.k};
  const mm::MatrixView dst(c.data(), mm::RowStride{int64_t(b.n)}, mm::ColStride{1});
  const mm::ConstMatrixView lhs(a.data(), mm::RowStride{int64_t(b.k)}, mm::ColStride{1});
  const mm::ConstMatrixView rhs(b.v.data(), mm::RowStride{int64_t(b.n)}, mm::ColStride{1});
  if (path == Path::Whole) {
    mm::sgemm_direct_at(level, dims, dst, lhs, rhs);
  } else {
    mm::sgemm_banded_at(level, plan, dims, dst, lhs, rhs);
  }
  return c;
}

// Bit for bit, NaN payloads included.
void expect_same_bits(const std::vector<float>& got, const std::vector<float>& want,
                      const char* what, uint8_t level) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(std::bit_cast<uint32_t>(got[i]), std::bit_cast<uint32_t>(want[i]))
        << what << ", level " << int(level) << ", value " << i << ": " << got[i] << " against "
        << want[i];
  }
}

TEST(BandedProduct, PlanHoldsEachColumnGroupsNonzeroRows) {
  // 20 x 19: groups of 8 columns [0, 8), [8, 16), [16, 19).
  BandMatrix b{20, 19, std::vector<float>(20 * 19, 0.0f)};
  auto set = [&](uint64_t p, uint64_t j, float v) { b.v[p * 19 + j] = v; };
  set(2, 0, 1.0f);    // group 0: rows 2 .. 5
  set(5, 7, kNaN);    // a NaN counts as nonzero
  set(9, 3, -0.0f);   // -0 counts as zero
  set(3, 8, 1e-45f);  // group 1: rows 3 .. 3 (a subnormal is nonzero)
  // group 2: all zero
  const BandPlan plan = plan_of(b);
  ASSERT_EQ(plan.count, 3u);
  EXPECT_EQ(plan.k, 20u);
  EXPECT_EQ(plan.n, 19u);
  const BandPlan::Run want[] = {{0, 8, 2, 4}, {8, 8, 3, 1}, {16, 3, 0, 0}};
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(plan.runs[r].first_col, want[r].first_col) << "run " << r;
    EXPECT_EQ(plan.runs[r].cols, want[r].cols) << "run " << r;
    EXPECT_EQ(plan.runs[r].first_row, want[r].first_row) << "run " << r;
    EXPECT_EQ(plan.runs[r].rows, want[r].rows) << "run " << r;
  }

  // Neighbouring groups with one span share a run; a dense matrix is one run.
  BandMatrix same{6, 32, std::vector<float>(6 * 32, 0.0f)};
  for (uint64_t j = 0; j < 32; ++j) same.v[1 * 32 + j] = same.v[4 * 32 + j] = 1.0f;
  const BandPlan merged = plan_of(same);
  ASSERT_EQ(merged.count, 1u);
  EXPECT_EQ(merged.runs[0].cols, 32u);
  EXPECT_EQ(merged.runs[0].first_row, 1u);
  EXPECT_EQ(merged.runs[0].rows, 4u);

  // More distinct spans than the table holds: no plan, products run whole.
  const uint64_t n = (BandPlan::kMaxRuns + 1) * BandPlan::kBandColumns;
  BandMatrix diagonal{n, n, std::vector<float>(n * n, 0.0f)};
  for (uint64_t j = 0; j < n; ++j) diagonal.v[j * n + j] = 1.0f;
  EXPECT_EQ(plan_of(diagonal).count, 0u);
}

TEST(BandedProduct, EveryLevelGivesTheWholeProductsBits) {
  const BandMatrix features = bins_to_bands(481, 32);  // ERB features: power [W, F] x [F, E]
  const BandMatrix mask = transposed(features);        // ERB gains: [1, E] x [E, F]
  // Three rows, each group of columns nonzero in row 0 only (weight 1/4).
  BandMatrix first_row{3, 12, std::vector<float>(3 * 12, 0.0f)};
  for (uint64_t j = 0; j < 12; ++j) first_row.v[j] = 0.25f;
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    const char* what;
    BandMatrix b;
    uint64_t m;
    std::vector<std::pair<uint64_t, float>> special;  // (index into a, value)
  };
  const std::vector<Case> cases = {
      {"features, plain", features, 3, {}},
      {"gains, plain", mask, 1, {}},
      {"features, zeros, subnormals and huge values",
       features,
       3,
       {{0, -0.0f}, {1, 0.0f}, {7, tiny}, {300, -tiny}, {480, 3e38f}, {481 + 20, -3e38f}}},
      // An infinity or NaN outside a column's band makes that value NaN (inf x 0).
      {"features, infinity outside the bands of most columns", features, 3, {{400, kInf}}},
      {"gains, NaN", mask, 1, {{5, kNaN}}},
      // -tiny x 1/4 rounds to -0 in a fused multiply-add; the skipped 1 x 0 after it would
      // have made it +0.
      {"a result of -0 inside the band", first_row, 1, {{0, -tiny}, {1, 1.0f}, {2, 1.0f}}},
  };
  for (const Case& c : cases) {
    std::vector<float> a = zirvo_test::random_values(c.m * c.b.k, 7, -2.0f, 2.0f);
    for (const auto& [i, v] : c.special) a[i] = v;
    const BandPlan plan = plan_of(c.b);
    ASSERT_NE(plan.count, 0u) << c.what;
    for (uint8_t level : zirvo_test::runnable_levels()) {
      expect_same_bits(product(level, Path::Banded, plan, a, c.m, c.b),
                       product(level, Path::Whole, plan, a, c.m, c.b), c.what, level);
    }
  }
}

TEST(BandedProduct, RowsOutsideThePlanAreNotRead) {
  // The plan, not the values, decides which rows are read: with values put outside each run's
  // rows after planning, the product is still the band matrix's.
  const BandMatrix features = bins_to_bands(481, 32);
  const BandPlan plan = plan_of(features);
  BandMatrix filled = features;
  uint64_t skipped = 0;
  for (uint64_t r = 0; r < plan.count; ++r) {
    const BandPlan::Run& run = plan.runs[r];
    for (uint64_t p = 0; p < filled.k; ++p) {
      if (p >= run.first_row && p < uint64_t(run.first_row) + run.rows) continue;
      for (uint64_t j = run.first_col; j < uint64_t(run.first_col) + run.cols; ++j) {
        filled.v[p * filled.n + j] = 1000.0f;
        ++skipped;
      }
    }
  }
  ASSERT_GT(skipped, filled.v.size() / 2);  // most of the matrix lies outside the runs
  const std::vector<float> a = zirvo_test::random_values(3 * 481, 9, 0.0f, 1.0f);
  for (uint8_t level : zirvo_test::runnable_levels()) {
    expect_same_bits(product(level, Path::Banded, plan, a, 3, filled),
                     product(level, Path::Whole, plan, a, 3, features), "skipped rows", level);
  }
}

}  // namespace
