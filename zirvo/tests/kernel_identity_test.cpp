// Kernel levels 0 and 1 give bit-identical products, and so do levels 2 and 3, whatever the
// shape: the columns left over by the vectors and the lane sums of the dot products must be
// rounded the same way at both widths of a pair.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "zirvo/src/tensor/matmul/sgemm.h"
#include "zirvo/tests/kernel_test_util.h"

namespace {

namespace mm = zirvo::tensor::ops::matmul;

// Output widths 1..33 cover every split into wide vectors, 4-lane vectors and single columns at
// every level; 96 .. 384 are the gate widths 3H of the streaming GRUs; 125, 128 and 129 sit at
// the edge of single-row products summed in registers (16 wide vectors on the AVX2 levels:
// a full block of 8, a partial one, a 4-lane vector and a single column just below it).
std::vector<uint64_t> widths() {
  std::vector<uint64_t> n;
  for (uint64_t j = 1; j <= 33; ++j) n.push_back(j);
  for (uint64_t h : {32, 40, 64, 96, 128}) n.push_back(3 * h);
  for (uint64_t j : {125, 128, 129}) n.push_back(j);
  return n;
}
const uint64_t kRows[] = {1, 2, 5, 7};
const uint64_t kDepths[] = {1, 3, 8, 17, 64, 260};

// The two operand forms the kernels distinguish: B stored by rows (every weight of a per-frame
// product) and A and B both contiguous along the depth (dot products).
enum class Form { RowsOfB, Dots };

struct Product {
  uint64_t m, n, k;
  Form form;
  std::vector<float> a, b;  // a row-major m x k; b k x n, row-major or column-major by form

  float b_at(uint64_t p, uint64_t j) const {
    return form == Form::RowsOfB ? b[p * n + j] : b[j * k + p];
  }

  std::vector<float> run(uint8_t level) const {
    std::vector<float> c(m * n, std::nanf(""));
    const mm::ConstMatrixView bv =
        form == Form::RowsOfB
            ? mm::ConstMatrixView(b.data(), mm::RowStride{int64_t(n)}, mm::ColStride{1})
            : mm::ConstMatrixView(b.data(), mm::RowStride{1}, mm::ColStride{int64_t(k)});
    mm::sgemm_direct_at(
        level, {m, n, k}, mm::MatrixView(c.data(), mm::RowStride{int64_t(n)}, mm::ColStride{1}),
        mm::ConstMatrixView(a.data(), mm::RowStride{int64_t(k)}, mm::ColStride{1}), bv);
    return c;
  }
};

template <typename F>
void for_each_product(F&& f) {
  uint32_t seed = 7;
  for (Form form : {Form::RowsOfB, Form::Dots})
    for (uint64_t m : kRows)
      for (uint64_t n : widths())
        for (uint64_t k : kDepths) {
          Product p{m,
                    n,
                    k,
                    form,
                    zirvo_test::random_values(m * k, seed),
                    zirvo_test::random_values(k * n, seed + 1)};
          seed += 2;
          f(p);
          if (testing::Test::HasFatalFailure()) return;
        }
}

::testing::AssertionResult same_bits(const std::vector<float>& x, const std::vector<float>& y) {
  for (size_t i = 0; i < x.size(); ++i) {
    if (!zirvo_test::same_value(x[i], y[i])) {
      return ::testing::AssertionFailure() << "element " << i << ": " << x[i] << " vs " << y[i];
    }
  }
  return ::testing::AssertionSuccess();
}

TEST(KernelLevelIdentity, EveryLevelPairGivesTheSameBitsForEveryShape) {
  const uint8_t pairs[2][2] = {{0, 1}, {3, 2}};
  int compared = 0;
  for (const auto& pair : pairs) {
    if (!zirvo::kernels::level_runnable(pair[0]) || !zirvo::kernels::level_runnable(pair[1])) {
      continue;
    }
    ++compared;
    for_each_product([&](const Product& p) {
      ASSERT_TRUE(same_bits(p.run(pair[0]), p.run(pair[1])))
          << "levels " << int(pair[0]) << " and " << int(pair[1]) << ", " << p.m << " x " << p.n
          << " x " << p.k << (p.form == Form::Dots ? " dots" : " rows");
    });
  }
  if (compared == 0) GTEST_SKIP() << "no level pair runs on this processor";
}

// With B stored by rows, every value is one multiply-add chain in depth order from 0: rounded
// after the product and after the sum on levels 0 and 1, once per fused multiply-add on levels 2
// and 3. Checked against that chain written with the C library, so that a level whose partner
// this processor cannot run is still held to the sequence its partner follows.
TEST(KernelLevelIdentity, ProductsWithRowStoredWeightsFollowTheDepthOrderChain) {
  for (uint8_t level : zirvo_test::runnable_levels()) {
    const bool fused = level == 2 || level == 3;
    for_each_product([&](const Product& p) {
      if (p.form != Form::RowsOfB) return;
      std::vector<float> want(p.m * p.n);
      for (uint64_t i = 0; i < p.m; ++i)
        for (uint64_t j = 0; j < p.n; ++j) {
          float s = 0.0f;
          for (uint64_t q = 0; q < p.k; ++q) {
            const float x = p.a[i * p.k + q], w = p.b_at(q, j);
            if (fused) {
              s = std::fmaf(x, w, s);
            } else {
              const volatile float prod = x * w;  // rounded on its own
              s = s + prod;
            }
          }
          want[i * p.n + j] = s;
        }
      ASSERT_TRUE(same_bits(p.run(level), want))
          << "level " << int(level) << ", " << p.m << " x " << p.n << " x " << p.k;
    });
  }
}

}  // namespace
