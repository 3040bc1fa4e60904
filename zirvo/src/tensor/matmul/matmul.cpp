#include "zirvo/src/tensor/matmul/matmul.h"

#include <cinttypes>

#include "zirvo/src/base/fatal_format.h"

namespace zirvo::tensor::ops::matmul {

namespace {

// The first two used dimensions of an operand.
struct Matrix {
  float* data;
  uint64_t rows, cols;
  int64_t rs, cs;
};

Matrix matrix_of(const Tensor& t) {
  check_rank(t.rank);
  if (t.rank < 2) fatal_index(t.rank, t.rank);  // the second used dimension does not exist
  const uint64_t first = 4 - t.rank;
  return Matrix{t.data, t.shape[first], t.shape[first + 1], t.strides[first], t.strides[first + 1]};
}

// Whether every element of m lies at an offset in [0, len), computed in I.
template <typename I>
bool inside(const Matrix& m, uint64_t len) {
  const I r = static_cast<I>(m.rows - 1) * m.rs;
  const I c = static_cast<I>(m.cols - 1) * m.cs;
  const I lowest = (r < 0 ? r : 0) + (c < 0 ? c : 0);
  const I highest = (r > 0 ? r : 0) + (c > 0 ? c : 0);
  return lowest >= 0 && highest < static_cast<I>(len);
}

// Every element the product reads or writes lies at an offset in [0, len).
void check_span(const Matrix& m, uint64_t len, const char* which) {
  if (m.rows == 0 || m.cols == 0) return;
  // Extents and strides below 2^31, the usual case, keep every offset within 64 bits (a len
  // of 2^63 or more fails the narrow form and goes to the wide one).
  const auto magnitude = [](int64_t s) {
    return s < 0 ? 0 - static_cast<uint64_t>(s) : uint64_t(s);
  };
  if (((m.rows | m.cols | magnitude(m.rs) | magnitude(m.cs)) >> 31) == 0 && inside<int64_t>(m, len))
    return;
  if (!inside<__int128>(m, len)) {
    fatal_format("matmul %s operand addresses elements outside its tensor (%" PRIu64 " x %" PRIu64
                 ", strides %" PRId64 " and %" PRId64 ", len %" PRIu64 ")",
                 which, m.rows, m.cols, m.rs, m.cs, len);
  }
}

// The three operands of out := a * b, after the checks every product makes.
struct Operands {
  Matrix a, b, out;
};

Operands checked_operands(const Tensor& a, const Tensor& b, Tensor& out) {
  const Matrix ma = matrix_of(a), mb = matrix_of(b), mo = matrix_of(out);
  const uint64_t M = ma.rows, K = ma.cols, N = mb.cols;
  if (mb.rows != K) {
    fatal_format("matmul inner dimensions differ: the left operand has %" PRIu64
                 " columns, the right one %" PRIu64 " rows",
                 K, mb.rows);
  }
  if (mo.rows != M || mo.cols != N) {
    fatal_format("matmul output is %" PRIu64 " x %" PRIu64 " but the product is %" PRIu64
                 " x %" PRIu64,
                 mo.rows, mo.cols, M, N);
  }
  check_span(ma, a.len, "left");
  check_span(mb, b.len, "right");
  check_span(mo, out.len, "output");
  return Operands{ma, mb, mo};
}

}  // namespace

void matmul(const Tensor& a, const Tensor& b, Tensor& out, ProductPath path) noexcept {
  const auto [ma, mb, mo] = checked_operands(a, b, out);
  const uint64_t M = ma.rows, K = ma.cols, N = mb.cols;

  // The form of the call follows the output's layout: a column-major output is passed as is,
  // every other one (the usual row-major case) as the transposed problem out^T = b^T * a^T.
  uint64_t m, n;
  float* dst = mo.data;
  const float* lhs;
  const float* rhs;
  int64_t dst_cs, dst_rs, lhs_cs, lhs_rs, rhs_cs, rhs_rs;
  const auto magnitude = [](int64_t s) { return s < 0 ? -static_cast<__int128>(s) : __int128{s}; };
  if (magnitude(mo.rs) < magnitude(mo.cs)) {
    m = M, n = N;
    dst_cs = mo.cs, dst_rs = mo.rs;
    lhs = ma.data, lhs_cs = ma.cs, lhs_rs = ma.rs;
    rhs = mb.data, rhs_cs = mb.cs, rhs_rs = mb.rs;
  } else {
    m = N, n = M;
    dst_cs = mo.rs, dst_rs = mo.cs;
    lhs = mb.data, lhs_cs = mb.rs, lhs_rs = mb.cs;
    rhs = ma.data, rhs_cs = ma.rs, rhs_rs = ma.cs;
  }
  // Non-negative destination strides and left column stride for the kernels.
  if (m != 0 && dst_rs < 0) {
    dst += dst_rs * static_cast<int64_t>(m - 1);
    lhs += lhs_rs * static_cast<int64_t>(m - 1);
    dst_rs = -dst_rs, lhs_rs = -lhs_rs;
  }
  if (n != 0 && dst_cs < 0) {
    dst += dst_cs * static_cast<int64_t>(n - 1);
    rhs += rhs_cs * static_cast<int64_t>(n - 1);
    dst_cs = -dst_cs, rhs_cs = -rhs_cs;
  }
  if (K != 0 && lhs_cs < 0) {
    lhs += lhs_cs * static_cast<int64_t>(K - 1);
    rhs += rhs_rs * static_cast<int64_t>(K - 1);
    lhs_cs = -lhs_cs, rhs_rs = -rhs_rs;
  }
  sgemm(GemmDims{m, n, K}, MatrixView(dst, RowStride{dst_rs}, ColStride{dst_cs}),
        ConstMatrixView(lhs, RowStride{lhs_rs}, ColStride{lhs_cs}),
        ConstMatrixView(rhs, RowStride{rhs_rs}, ColStride{rhs_cs}), path);
}

BandPlan plan_bands(const Tensor& b) noexcept {
  if (b.rank < 2 || b.rank > 4) return BandPlan{};
  const Matrix mb = matrix_of(b);
  if (mb.rows == 0 || mb.cols == 0 || mb.rs < 0 || mb.cs < 0) return BandPlan{};
  const __int128 highest =
      static_cast<__int128>(mb.rows - 1) * mb.rs + static_cast<__int128>(mb.cols - 1) * mb.cs;
  if (highest >= static_cast<__int128>(b.len)) return BandPlan{};
  return plan_bands(mb.rows, mb.cols, ConstMatrixView(mb.data, RowStride{mb.rs}, ColStride{mb.cs}));
}

void matmul_banded(const Tensor& a, const Tensor& b, const BandPlan* plan, Tensor& out) noexcept {
  if (plan == nullptr) return matmul(a, b, out);
  const auto [ma, mb, mo] = checked_operands(a, b, out);
  // Rows of out and b stored contiguously, nothing reversed: the case where matmul hands the
  // kernels this same product (as the transposed problem of its transpose).
  const bool rows = mo.cs == 1 && mb.cs == 1 && mo.cols >= 2 &&
                    mo.rs >= static_cast<int64_t>(mo.cols) && ma.rs >= 0 && ma.cs >= 0 &&
                    mb.rs >= 0;
  if (!rows) return matmul(a, b, out);
  sgemm_banded(*plan, GemmDims{ma.rows, mb.cols, ma.cols},
               MatrixView(mo.data, RowStride{mo.rs}, ColStride{1}),
               ConstMatrixView(ma.data, RowStride{ma.rs}, ColStride{ma.cs}),
               ConstMatrixView(mb.data, RowStride{mb.rs}, ColStride{1}));
}

}  // namespace zirvo::tensor::ops::matmul
