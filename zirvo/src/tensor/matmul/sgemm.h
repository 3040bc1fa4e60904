#pragma once
// The engine's single-precision general matrix multiplication: D := L * R for an m x n
// destination D, an m x k left operand L and a k x n right operand R, each given as a matrix
// view (pointer to element (0, 0), row stride, column stride, in elements). Any strides work
// (padded, transposed, zero, negative); the destination's previous contents are never read, and
// k = 0 gives zeros.
//
// Where the product runs decides how it is computed, never its size alone:
//   RealTime  the engine's own kernels at the process's kernel level, which allocate nothing and
//             take no lock. Every product of a per-frame pass runs here, however large.
//   Offline   products above kDirectMaxMacs multiply-adds whose strides suit it go to the BLIS
//             library, which keeps per-thread packing memory and takes locks on every call;
//             the rest run in the engine's kernels. For the analysis and enrollment passes,
//             which run away from the audio thread.
// This file pair is the only place that knows the library.

#include <array>
#include <cstdint>

#include "zirvo/src/tensor/kernels/matrix_view.h"

namespace zirvo::tensor::ops::matmul {

using kernels::ColStride;
using kernels::ConstMatrixView;
using kernels::GemmDims;
using kernels::MatrixView;
using kernels::RowStride;

enum class ProductPath : uint8_t { RealTime, Offline };

inline constexpr uint64_t kDirectMaxMacs = uint64_t{1} << 22;

void sgemm(GemmDims dims, MatrixView dst, ConstMatrixView lhs, ConstMatrixView rhs,
           ProductPath path = ProductPath::RealTime);

// Where the columns of a stored right operand R (k x n) hold anything but zeros: per run of
// columns, the one span of rows outside which all of them are +0 or -0. A multiply-add of a
// finite value by such a zero adds an exact zero, so a product can skip those rows and keep
// every bit (sgemm_banded says when). Planned once per stored matrix; a fixed table, so a plan
// costs no allocation. Columns are planned kBandColumns at a time and neighbouring groups with
// the same span share a run.
struct BandPlan {
  struct Run {
    uint32_t first_col = 0, cols = 0;  // columns [first_col, first_col + cols)
    uint32_t first_row = 0, rows = 0;  // rows [first_row, first_row + rows); none: all zero
  };
  static constexpr uint64_t kBandColumns = 8;
  static constexpr uint64_t kMaxRuns = 128;
  uint64_t k = 0, n = 0;  // the extents planned
  uint64_t count = 0;     // runs in use; 0: no plan, products run whole
  std::array<Run, kMaxRuns> runs{};
};

// The plan of rhs (k x n, every element addressable); no plan when the extents exceed 32 bits
// or the columns need more than kMaxRuns runs.
BandPlan plan_bands(uint64_t k, uint64_t n, ConstMatrixView rhs);

// The RealTime product through a plan of rhs, bit for bit the same as sgemm's: the planned
// spans only when the plan is rhs's extents, rhs and dst have contiguous rows and every value of
// lhs is finite (inf or NaN times zero is NaN); and the whole product again when a result
// comes out -0 (a skipped zero would have turned it into +0).
void sgemm_banded(const BandPlan& plan, GemmDims dims, MatrixView dst, ConstMatrixView lhs,
                  ConstMatrixView rhs);

// Whether an Offline call with these extents and strides goes to the library.
bool sgemm_uses_library(GemmDims dims, MatrixView dst, ConstMatrixView lhs, ConstMatrixView rhs);

// For tests and benchmarks: the library whatever the size (the engine's kernels where the
// library cannot take the strides), and the engine's kernels at a given kernel level.
void sgemm_library(GemmDims dims, MatrixView dst, ConstMatrixView lhs, ConstMatrixView rhs);
void sgemm_direct_at(uint8_t level, GemmDims dims, MatrixView dst, ConstMatrixView lhs,
                     ConstMatrixView rhs);
void sgemm_banded_at(uint8_t level, const BandPlan& plan, GemmDims dims, MatrixView dst,
                     ConstMatrixView lhs, ConstMatrixView rhs);

}  // namespace zirvo::tensor::ops::matmul
