#include "zirvo/src/tensor/matmul/sgemm.h"

#include <blis.h>

#include "zirvo/src/layers/kernel_table.h"

namespace zirvo::tensor::ops::matmul {

namespace {

using layers::kernels::GemmArgs;
using layers::kernels::KernelTable;

// Reference loop for layouts no vector kernel serves (zero or scattered strides).
void gemm_strided(const GemmArgs& g) {
  for (uint64_t i = 0; i < g.m; ++i) {
    for (uint64_t j = 0; j < g.n; ++j) {
      float s = 0.0f;
      for (uint64_t p = 0; p < g.k; ++p) {
        s = s + g.a[static_cast<int64_t>(i) * g.rsa + static_cast<int64_t>(p) * g.csa] *
                    g.b[static_cast<int64_t>(p) * g.rsb + static_cast<int64_t>(j) * g.csb];
      }
      g.c[static_cast<int64_t>(i) * g.rsc + static_cast<int64_t>(j) * g.csc] = s;
    }
  }
}

// The same product seen as its transpose: C^T = B^T * A^T.
GemmArgs transposed(const GemmArgs& g) {
  return GemmArgs{g.n, g.m, g.k, g.c, g.csc, g.rsc, g.b, g.csb, g.rsb, g.a, g.csa, g.rsa};
}

void direct(const KernelTable& table, const GemmArgs& g) {
  if (g.m == 0 || g.n == 0) return;
  if (g.k == 0) {
    for (uint64_t i = 0; i < g.m; ++i)
      for (uint64_t j = 0; j < g.n; ++j)
        g.c[static_cast<int64_t>(i) * g.rsc + static_cast<int64_t>(j) * g.csc] = 0.0f;
    return;
  }
  const GemmArgs t = transposed(g);
  // Prefer the orientation whose right operand has contiguous rows, and among those the one
  // that stores contiguous destination rows.
  const bool rows_g = g.csb == 1;
  const bool rows_t = t.csb == 1;
  if (rows_g && (g.csc == 1 || !rows_t)) return table.gemm_rows(g);
  if (rows_t) return table.gemm_rows(t);
  // Dot products: contiguous A rows and B columns, in both orientations alike. The kernel runs
  // several columns against one row at a time, so give it the orientation with more columns.
  if (g.csa == 1 && g.rsb == 1) return table.gemm_dots(g.n >= g.m ? g : t);
  gemm_strided(g);
}

// BLIS takes column- or row-stored operands with positive strides whose leading dimension
// covers the other extent.
bool library_layout(uint64_t rows, uint64_t cols, int64_t rs, int64_t cs) {
  if (rs <= 0 || cs <= 0) return false;
  const auto r = static_cast<uint64_t>(rs), c = static_cast<uint64_t>(cs);
  return (r == 1 && c >= rows) || (c == 1 && r >= cols);
}

bool library_suits(const GemmArgs& g) {
  if (g.m == 0 || g.n == 0 || g.k == 0) return false;
  const unsigned __int128 macs =
      static_cast<unsigned __int128>(g.m) * g.n * static_cast<unsigned __int128>(g.k);
  if (macs <= kDirectMaxMacs) return false;
  return library_layout(g.m, g.n, g.rsc, g.csc) && library_layout(g.m, g.k, g.rsa, g.csa) &&
         library_layout(g.k, g.n, g.rsb, g.csb);
}

void library(const GemmArgs& g) {
  float alpha = 1.0f;
  float beta = 0.0f;  // the destination is written, never read
  bli_sgemm(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, static_cast<dim_t>(g.m),
            static_cast<dim_t>(g.n), static_cast<dim_t>(g.k), &alpha, const_cast<float*>(g.a),
            g.rsa, g.csa, const_cast<float*>(g.b), g.rsb, g.csb, &beta, g.c, g.rsc, g.csc);
}

GemmArgs args(uint64_t m, uint64_t n, uint64_t k, float* dst, int64_t dst_cs, int64_t dst_rs,
              const float* lhs, int64_t lhs_cs, int64_t lhs_rs, const float* rhs, int64_t rhs_cs,
              int64_t rhs_rs) {
  return GemmArgs{m, n, k, dst, dst_rs, dst_cs, lhs, lhs_rs, lhs_cs, rhs, rhs_rs, rhs_cs};
}

}  // namespace

void sgemm(uint64_t m, uint64_t n, uint64_t k, float* dst, int64_t dst_cs, int64_t dst_rs,
           const float* lhs, int64_t lhs_cs, int64_t lhs_rs, const float* rhs, int64_t rhs_cs,
           int64_t rhs_rs) {
  sgemm_via(GemmPath::Auto, m, n, k, dst, dst_cs, dst_rs, lhs, lhs_cs, lhs_rs, rhs, rhs_cs,
            rhs_rs);
}

void sgemm_via(GemmPath path, uint64_t m, uint64_t n, uint64_t k, float* dst, int64_t dst_cs,
               int64_t dst_rs, const float* lhs, int64_t lhs_cs, int64_t lhs_rs, const float* rhs,
               int64_t rhs_cs, int64_t rhs_rs) {
  const GemmArgs g = args(m, n, k, dst, dst_cs, dst_rs, lhs, lhs_cs, lhs_rs, rhs, rhs_cs, rhs_rs);
  const bool use_library =
      path == GemmPath::Library
          ? (g.m != 0 && g.n != 0 && g.k != 0 && library_layout(g.m, g.n, g.rsc, g.csc) &&
             library_layout(g.m, g.k, g.rsa, g.csa) && library_layout(g.k, g.n, g.rsb, g.csb))
          : path == GemmPath::Auto && library_suits(g);
  if (use_library) {
    library(g);
  } else {
    direct(layers::kernels::current_table(), g);
  }
}

void sgemm_direct_at(uint8_t level, uint64_t m, uint64_t n, uint64_t k, float* dst,
                     int64_t dst_cs, int64_t dst_rs, const float* lhs, int64_t lhs_cs,
                     int64_t lhs_rs, const float* rhs, int64_t rhs_cs, int64_t rhs_rs) {
  direct(layers::kernels::table_for_level(level),
         args(m, n, k, dst, dst_cs, dst_rs, lhs, lhs_cs, lhs_rs, rhs, rhs_cs, rhs_rs));
}

bool sgemm_uses_library(uint64_t m, uint64_t n, uint64_t k, int64_t dst_cs, int64_t dst_rs,
                        int64_t lhs_cs, int64_t lhs_rs, int64_t rhs_cs, int64_t rhs_rs) {
  return library_suits(
      args(m, n, k, nullptr, dst_cs, dst_rs, nullptr, lhs_cs, lhs_rs, nullptr, rhs_cs, rhs_rs));
}

}  // namespace zirvo::tensor::ops::matmul
