#include "zirvo/src/tensor/matmul/sgemm.h"

#include <blis.h>

#include <bit>

#include "zirvo/src/tensor/kernels/kernel_table.h"

namespace zirvo::tensor::ops::matmul {

namespace {

using kernels::GemmArgs;
using kernels::KernelTable;

// Reference loop for layouts no vector kernel serves (zero or scattered strides).
void gemm_strided(const GemmArgs& g) {
  for (uint64_t i = 0; i < g.dims.m; ++i) {
    for (uint64_t j = 0; j < g.dims.n; ++j) {
      float s = 0.0f;
      for (uint64_t p = 0; p < g.dims.k; ++p) {
        const auto ii = static_cast<int64_t>(i), jj = static_cast<int64_t>(j);
        const auto pp = static_cast<int64_t>(p);
        s = s + g.a.data[ii * g.a.rs + pp * g.a.cs] * g.b.data[pp * g.b.rs + jj * g.b.cs];
      }
      g.c.data[static_cast<int64_t>(i) * g.c.rs + static_cast<int64_t>(j) * g.c.cs] = s;
    }
  }
}

// A view with its two strides exchanged: the transposed matrix.
template <typename T>
kernels::MatrixViewOf<T> transposed(const kernels::MatrixViewOf<T>& v) {
  return kernels::MatrixViewOf<T>(v.data, RowStride{v.cs}, ColStride{v.rs});
}

// The same product seen as its transpose: C^T = B^T * A^T.
GemmArgs transposed(const GemmArgs& g) {
  return GemmArgs{GemmDims{g.dims.n, g.dims.m, g.dims.k}, transposed(g.c), transposed(g.b),
                  transposed(g.a)};
}

void direct(const KernelTable& table, const GemmArgs& g) {
  if (g.dims.m == 0 || g.dims.n == 0) return;
  if (g.dims.k == 0) {
    for (uint64_t i = 0; i < g.dims.m; ++i)
      for (uint64_t j = 0; j < g.dims.n; ++j)
        g.c.data[static_cast<int64_t>(i) * g.c.rs + static_cast<int64_t>(j) * g.c.cs] = 0.0f;
    return;
  }
  const GemmArgs t = transposed(g);
  // Prefer the orientation whose right operand has contiguous rows, and among those the one
  // that stores contiguous destination rows.
  const bool rows_g = g.b.cs == 1;
  const bool rows_t = t.b.cs == 1;
  if (rows_g && (g.c.cs == 1 || !rows_t)) return table.gemm_rows(g);
  if (rows_t) return table.gemm_rows(t);
  // Dot products: contiguous A rows and B columns, in both orientations alike. The kernel runs
  // several columns against one row at a time, so give it the orientation with more columns.
  if (g.a.cs == 1 && g.b.rs == 1) return table.gemm_dots(g.dims.n >= g.dims.m ? g : t);
  gemm_strided(g);
}

// BLIS takes column- or row-stored operands with positive strides whose leading dimension
// covers the other extent.
template <typename T>
bool library_layout(uint64_t rows, uint64_t cols, const kernels::MatrixViewOf<T>& v) {
  if (v.rs <= 0 || v.cs <= 0) return false;
  const auto r = static_cast<uint64_t>(v.rs), c = static_cast<uint64_t>(v.cs);
  return (r == 1 && c >= rows) || (c == 1 && r >= cols);
}

bool library_takes(const GemmArgs& g) {
  const GemmDims d = g.dims;
  return d.m != 0 && d.n != 0 && d.k != 0 && library_layout(d.m, d.n, g.c) &&
         library_layout(d.m, d.k, g.a) && library_layout(d.k, d.n, g.b);
}

bool library_suits(const GemmArgs& g) {
  const unsigned __int128 macs = static_cast<unsigned __int128>(g.dims.m) * g.dims.n *
                                 static_cast<unsigned __int128>(g.dims.k);
  return macs > kDirectMaxMacs && library_takes(g);
}

void library(const GemmArgs& g) {
  float alpha = 1.0f;
  float beta = 0.0f;  // the destination is written, never read
  bli_sgemm(BLIS_NO_TRANSPOSE, BLIS_NO_TRANSPOSE, static_cast<dim_t>(g.dims.m),
            static_cast<dim_t>(g.dims.n), static_cast<dim_t>(g.dims.k), &alpha,
            const_cast<float*>(g.a.data), g.a.rs, g.a.cs, const_cast<float*>(g.b.data), g.b.rs,
            g.b.cs, &beta, g.c.data, g.c.rs, g.c.cs);
}

bool lhs_finite(const GemmArgs& g) {
  for (uint64_t i = 0; i < g.dims.m; ++i) {
    const float* row = g.a.data + static_cast<int64_t>(i) * g.a.rs;
    uint32_t special = 0;  // any value with every exponent bit set: an infinity or a NaN
    for (uint64_t p = 0; p < g.dims.k; ++p) {
      special |=
          static_cast<uint32_t>((std::bit_cast<uint32_t>(row[static_cast<int64_t>(p) * g.a.cs]) &
                                 0x7f800000u) == 0x7f800000u);
    }
    if (special != 0) return false;
  }
  return true;
}

bool dst_has_negative_zero(const GemmArgs& g) {
  for (uint64_t i = 0; i < g.dims.m; ++i) {
    const float* row = g.c.data + static_cast<int64_t>(i) * g.c.rs;
    uint32_t found = 0;
    for (uint64_t j = 0; j < g.dims.n; ++j)
      found |= static_cast<uint32_t>(std::bit_cast<uint32_t>(row[j]) == 0x80000000u);
    if (found != 0) return true;
  }
  return false;
}

// The product by runs of columns over their planned rows. Every run goes through direct() with
// the whole product's strides, so it reaches the same kernel, and each of its values is the
// whole product's chain of multiply-adds without the terms that add an exact zero: the chain
// starts at +0, and adding a zero changes nothing but a -0 (into +0), which the check after
// the runs catches.
void banded(const KernelTable& table, const BandPlan& plan, const GemmArgs& g) {
  const bool planned = plan.count != 0 && plan.k == g.dims.k && plan.n == g.dims.n && g.b.cs == 1 &&
                       g.c.cs == 1 && lhs_finite(g);
  if (!planned) return direct(table, g);
  for (uint64_t r = 0; r < plan.count; ++r) {
    const BandPlan::Run& run = plan.runs[r];
    const auto col = static_cast<int64_t>(run.first_col);
    const auto row = static_cast<int64_t>(run.first_row);
    direct(
        table,
        GemmArgs{GemmDims{g.dims.m, run.cols, run.rows},
                 MatrixView(g.c.data + col, RowStride{g.c.rs}, ColStride{1}),
                 ConstMatrixView(g.a.data + row * g.a.cs, RowStride{g.a.rs}, ColStride{g.a.cs}),
                 ConstMatrixView(g.b.data + row * g.b.rs + col, RowStride{g.b.rs}, ColStride{1})});
  }
  if (dst_has_negative_zero(g)) direct(table, g);
}

}  // namespace

BandPlan plan_bands(uint64_t k, uint64_t n, ConstMatrixView rhs) {
  BandPlan plan;
  if (k == 0 || n == 0 || k > UINT32_MAX || n > UINT32_MAX) return plan;
  for (uint64_t c0 = 0; c0 < n; c0 += BandPlan::kBandColumns) {
    const uint64_t c1 = n - c0 < BandPlan::kBandColumns ? n : c0 + BandPlan::kBandColumns;
    uint64_t first = k, last = 0;
    for (uint64_t p = 0; p < k; ++p) {
      for (uint64_t j = c0; j < c1; ++j) {
        if ((std::bit_cast<uint32_t>(rhs.at(static_cast<int64_t>(p), static_cast<int64_t>(j))) &
             0x7fffffffu) != 0) {
          if (first == k) first = p;
          last = p;
          break;
        }
      }
    }
    const BandPlan::Run span{static_cast<uint32_t>(c0), static_cast<uint32_t>(c1 - c0),
                             static_cast<uint32_t>(first == k ? 0 : first),
                             static_cast<uint32_t>(first == k ? 0 : last - first + 1)};
    if (plan.count != 0) {
      BandPlan::Run& prev = plan.runs[plan.count - 1];
      if (prev.first_row == span.first_row && prev.rows == span.rows) {
        prev.cols += span.cols;
        continue;
      }
    }
    if (plan.count == BandPlan::kMaxRuns) return BandPlan{};
    plan.runs[plan.count++] = span;
  }
  plan.k = k;
  plan.n = n;
  return plan;
}

void sgemm_banded(const BandPlan& plan, GemmDims dims, MatrixView dst, ConstMatrixView lhs,
                  ConstMatrixView rhs) {
  banded(kernels::current_table(), plan, GemmArgs{dims, dst, lhs, rhs});
}

void sgemm(GemmDims dims, MatrixView dst, ConstMatrixView lhs, ConstMatrixView rhs,
           ProductPath path) {
  const GemmArgs g{dims, dst, lhs, rhs};
  if (path == ProductPath::Offline && library_suits(g)) {
    library(g);
  } else {
    direct(kernels::current_table(), g);
  }
}

bool sgemm_uses_library(GemmDims dims, MatrixView dst, ConstMatrixView lhs, ConstMatrixView rhs) {
  return library_suits(GemmArgs{dims, dst, lhs, rhs});
}

void sgemm_library(GemmDims dims, MatrixView dst, ConstMatrixView lhs, ConstMatrixView rhs) {
  const GemmArgs g{dims, dst, lhs, rhs};
  if (library_takes(g)) {
    library(g);
  } else {
    direct(kernels::current_table(), g);
  }
}

void sgemm_direct_at(uint8_t level, GemmDims dims, MatrixView dst, ConstMatrixView lhs,
                     ConstMatrixView rhs) {
  direct(kernels::table_for_level(level), GemmArgs{dims, dst, lhs, rhs});
}

void sgemm_banded_at(uint8_t level, const BandPlan& plan, GemmDims dims, MatrixView dst,
                     ConstMatrixView lhs, ConstMatrixView rhs) {
  banded(kernels::table_for_level(level), plan, GemmArgs{dims, dst, lhs, rhs});
}

}  // namespace zirvo::tensor::ops::matmul
